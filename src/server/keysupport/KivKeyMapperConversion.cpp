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

bool KivKeyMapper::convertJSCodeToKeyList(const std::string& key, const std::string& code, std::list<KivOSKey*>& keys,
                                          KivLookUpStatus& status)
{
    keys.clear();
    status = NotFound;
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
        auto byCode = m_keyMap.find(KivJSCode(code));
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
