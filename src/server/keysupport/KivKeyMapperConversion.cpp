// Browser key to OS key conversion: key table, layout characters, fallback.

#include "KivKeyMapper.h"

#include "KivKeyboardLog.h"
#include "KivOSKey.h"

namespace kiv {

namespace {

/// Code → name of the character key at that place, for keys whose
/// character the layout does not produce.
const std::map<std::string, std::string>& jsCodeToKeyMap()
{
    static const std::map<std::string, std::string> map = [] {
        std::map<std::string, std::string> m;
        // Every letter, W and Z included.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            m[std::string("Key") + letter] = std::string("Key ") + static_cast<char>(letter + 32);
        for (char digit = '0'; digit <= '9'; ++digit)
            m[std::string("Digit") + digit] = std::string("Key ") + digit;
        m["Period"] = "Key .";
        m["Semicolon"] = "Key ;";
        m["Backquote"] = "Key `";
        m["Equal"] = "Key =";
        m["Minus"] = "Key -";
        m["BracketLeft"] = "Key [";
        m["BracketRight"] = "Key ]";
        m["Backslash"] = "Key \\";
        m["Quote"] = "Key '";
        m["Comma"] = "Key ,";
        m["IntlRo"] = "Key /";
        m["IntlYen"] = "Key \u00A5";
        m["IntlBackslash"] = "Key \\";
        m["Slash"] = "Key /";
        return m;
    }();
    return map;
}

} // namespace

unsigned KivKeyMapper::oneCharacter(const std::string& key)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    const size_t size = key.size();
    if (size == 1 && bytes[0] >= 0x20 && bytes[0] < 0x7F)
        return bytes[0];
    if (size == 2 && (bytes[0] & 0xE0) == 0xC0 && (bytes[1] & 0xC0) == 0x80)
    {
        const unsigned value = ((bytes[0] & 0x1Fu) << 6) | (bytes[1] & 0x3Fu);
        return value >= 0x80 ? value : 0;
    }
    if (size == 3 && (bytes[0] & 0xF0) == 0xE0 && (bytes[1] & 0xC0) == 0x80 && (bytes[2] & 0xC0) == 0x80)
    {
        const unsigned value = ((bytes[0] & 0x0Fu) << 12) | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
        return value >= 0x800 && (value < 0xD800 || value > 0xDFFF) ? value : 0;
    }
    return 0;
}

namespace {

/// Keypad keys whose character is the same in every layout (digits and
/// operators) keep their keypad key; the decimal and comma keys, which
/// differ between layouts, do not.
bool keypadKeepsItsKey(const std::string& code)
{
    return code.rfind("Numpad", 0) == 0 && code != "NumpadDecimal" && code != "NumpadComma";
}

} // namespace

bool KivKeyMapper::layoutTypes(unsigned utf16) const
{
    auto character = m_charMap.find(KivCharCode(static_cast<int>(utf16)));
    if (character != m_charMap.end())
        for (const KivOSKey* osKey : character->second->m_osKeys)
            if (osKey->isMapped())
                return true;
    auto composite = m_compositeKeyMap.find(KivCharCode(static_cast<int>(utf16)));
    return composite != m_compositeKeyMap.end() && composite->second->m_osKeys.size() >= 2;
}

bool KivKeyMapper::convertJSCodeToKeyList(const std::string& key, const std::string& code, std::list<KivOSKey*>& keys,
                                          KivLookUpStatus& status)
{
    keys.clear();
    status = NotFound;
    // A character of the client's layout is typed as that character in this
    // layout (the character lookup), not as the key at the code's place in
    // this layout; the code serves for characters this layout lacks.
    const unsigned character = oneCharacter(key);
    if (character != 0 && !keypadKeepsItsKey(code) && layoutTypes(character))
        return false;
    KivKeySymbol* entry = nullptr;
    if (code.find("Numpad") != std::string::npos)
    {
        KB_DEBUG("Retrieve numpad key " + code);
        auto it = m_keyMap.find(KivJSCode("Numpad" + key));
        if (it != m_keyMap.end())
            entry = it->second;
        else
            KB_DEBUG("Numpad key not found 'Numpad" + key + "'");
    }
    if (entry == nullptr)
    {
        auto byKey = m_keyMap.find(KivJSCode(key));
        // Alt is Alt on either side (the left Option key); a right Alt key
        // that is AltGr says so with its key value "AltGraph".
        auto byCode = m_keyMap.find(KivJSCode(key == "Alt" ? "AltLeft" : code));
        if (byKey == m_keyMap.end())
        {
            if (byCode == m_keyMap.end())
                return false;
            entry = byCode->second;
        }
        else if (!byKey->second->m_osKeys.empty() && byKey->second->m_osKeys.front()->isMapped())
            entry = byKey->second;
        else
        {
            const KivOSKey* first = byKey->second->m_osKeys.empty() ? nullptr : byKey->second->m_osKeys.front();
            status = first != nullptr && first->m_osKeySymbol == KIV_KEYCODE_NOT_SUPPORTED ? NotSupported : NotMapped;
            if (byCode == m_keyMap.end())
                return false;
            entry = byCode->second;
        }
    }
    for (KivOSKey* osKey : entry->m_osKeys)
        if (osKey->isMapped() || osKey->m_osKeySymbol == KIV_KEYSYMBOL_PRINTSCREEN)
        {
            keys.push_back(osKey);
            status = Found;
            return true;
        }
    bool anySupported = false;
    for (KivOSKey* osKey : entry->m_osKeys)
        anySupported = anySupported || osKey->m_osKeySymbol != KIV_KEYCODE_NOT_SUPPORTED;
    // Warnings name the browser code only: key values are what the user typed.
    if (anySupported)
    {
        status = NotMapped;
        KB_DEBUG("JS key code '" + code + "' not mapped: " + entry->toString());
        KB_TRACE("JS key code '" + keyText(key, code) + "' not mapped");
    }
    else if (!entry->m_osKeys.empty())
    {
        status = NotSupported;
        KB_WARNING("JS key code '" + code + "' not supported: " + entry->toString());
    }
    else
    {
        status = Error;
        KB_WARNING("Error getting JS key code '" + code + "' not supported: " + entry->toString());
    }
    return false;
}

bool KivKeyMapper::convertJSKeyCodeToCharList(const std::string& key, unsigned int utf16, const std::string& code,
                                              std::list<KivOSKey*>& keys, KivLookUpStatus& status)
{
    keys.clear();
    status = NotFound;
    auto character = m_charMap.find(KivCharCode(static_cast<int>(utf16)));
    if (character != m_charMap.end())
        for (KivOSKey* osKey : character->second->m_osKeys)
            if (osKey->isMapped())
            {
                keys.push_back(osKey);
                status = Found;
                return true;
            }
    auto composite = m_compositeKeyMap.find(KivCharCode(static_cast<int>(utf16)));
    if (composite != m_compositeKeyMap.end())
    {
        bool placeholder = true;
        for (KivOSKey* osKey : composite->second->m_osKeys)
        {
            if (!placeholder)
                keys.push_back(osKey);
            placeholder = false;
        }
        status = Found;
        // The composed character is what the user typed: trace level only.
        if (keys.size() >= 2)
        {
            KB_TRACE("JS code '" + keyText(key, code) + "' mapped to comp sym: " + composite->second->toString());
            int position = 1;
            for (KivOSKey* osKey : keys)
                KB_TRACE("  Key " + std::to_string(position++) + ": " + osKey->toString());
        }
        else if (keys.size() == 1)
            KB_TRACE("JS code '" + keyText(key, code) + "' mapped to char: " + keys.front()->toString());
    }
    return !keys.empty();
}

bool KivKeyMapper::defaultJSKeyCodeToKey(const std::string& code, std::list<KivOSKey*>& keys, KivLookUpStatus& status)
{
    keys.clear();
    status = NotFound;
    auto it = jsCodeToKeyMap().find(code);
    if (it == jsCodeToKeyMap().end())
        return false;
    KivOSKey* key = getCharByKeyName(it->second);
    if (key == nullptr)
        return false;
    keys.push_back(key);
    status = Found;
    return true;
}

} // namespace kiv
