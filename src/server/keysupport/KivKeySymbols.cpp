/*
 * Turns key codes and characters into readable names and builds the symbol entries that the
 * mapper's tables hold. The code classes get their text from charName, and the symbol classes
 * combine it with the key listing of their KivKeyContainer base. The constructors pass the key
 * data down to that base and keep the browser code or character beside it. A composite entry
 * differs in ownership: it adds two keys that belong to other entries, so it has to be freed
 * through destroy.
 */
#include "KivKeySymbols.h"

#include "KivKeyboardLog.h"
#include "KivOSKey.h"

#include <Poco/UnicodeConverter.h>

#include <cstdio>
#include <map>

namespace kiv {

// Gives lower-case digits without a prefix, so callers write '0x' themselves: 233 becomes 'e9'.
// The buffer has ample room for the eight digits of a 32-bit value.
std::string toHex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

namespace {

// Serves both cases, because small Latin-1 letters lie 32 above the capitals: 201 - 192 and 233 -
// 224 both give index 9, 'EACUTE'. The null at index 23 is the place of the multiplication sign
// (215) and division sign (247). charName must keep those two codes away from the table, since a
// null pointer cannot be appended to a string.
const char* const kLatinSuffixes[] = {
    "AGRAVE", "AACUTE", "ACIRCUMFLEX", "ATILDE",      "ADIAERESIS",  "ARING",  "AE",          "CCEDILLA",
    "EGRAVE", "EACUTE", "ECIRCUMFLEX", "EDIAERESIS",  "IGRAVE",      "IACUTE", "ICIRCUMFLEX", "IDIAERESIS",
    "ETH",    "NTILDE", "OGRAVE",      "OACUTE",      "OCIRCUMFLEX", "OTILDE", "ODIAERESIS",  nullptr,
    "OSLASH", "UGRAVE", "UACUTE",      "UCIRCUMFLEX", "UDIAERESIS",  "YACUTE", "THORN",
};

// Names for codes outside the digit and letter ranges of charName. Codes 128 to 159 follow the
// Windows-1252 layout, which is why the euro sign is listed both as 128 and under its Unicode
// value 8364. The map is built on the first call and shared afterwards.
const std::map<int, const char*>& namedCodes()
{
    static const std::map<int, const char*> names = {
        {32, "SPACE"},
        {33, "EXCLAM"},
        {34, "QUOTEDBL"},
        {35, "NUMBERSIGN"},
        {36, "DOLLAR"},
        {37, "PERCENT"},
        {38, "AMPERSAND"},
        {39, "APOSTROPHE/QUOTERIGHT"},
        {40, "PARENLEFT"},
        {41, "PARENRIGHT"},
        {42, "ASTERISK"},
        {43, "PLUS"},
        {44, "COMMA"},
        {45, "MINUS"},
        {46, "PERIOD"},
        {47, "SLASH"},
        {58, "COLON"},
        {59, "SEMICOLON"},
        {60, "LESS"},
        {61, "EQUAL"},
        {62, "GREATER"},
        {63, "QUESTION"},
        {64, "AT"},
        {91, "BRACKETLEFT"},
        {92, "BACKSLASH"},
        {93, "BRACKETRIGHT"},
        {94, "ASCIICIRCUM"},
        {95, "UNDERSCORE"},
        {96, "GRAVE/QUOTELEFT"},
        {123, "BRACELEFT"},
        {124, "BAR"},
        {125, "BRACERIGHT"},
        {126, "ASCIITILDE"},
        {128, "EUROSIGN"},
        {130, "SINGLELOWQUOTEMARK"},
        {131, "FUNCTION"},
        {132, "DOUBLELOWQUOTEMARK"},
        {133, "ELLIPSIS"},
        {134, "DAGGER"},
        {135, "DOUBLEDAGGER"},
        {137, "PERMILLE"},
        {138, "CAPTIAL_SCARON"},
        {139, "SINGLELEFTPOINTANGLE"},
        {140, "CAPTIAL_OE"},
        {142, "CAPTIAL_ZCARON"},
        {145, "LEFTSINGLEQUOTEMARK"},
        {146, "RIGHTSINGLEQUOTEMARK"},
        {147, "LEFTDOUBLEQUOTEMARK"},
        {148, "RIGHTDOUBLEQUOTEMARK"},
        {149, "BULLET"},
        {150, "ENDASH"},
        {151, "EMDASH"},
        {153, "TRADEMARK"},
        {154, "SMALL_SCARON"},
        {155, "SINGLERIGHTPOINTANGLE"},
        {156, "SMALL_OE"},
        {158, "SMALL_ZCARON"},
        {159, "CAPITAL_YDIAERESIS"},
        {160, "NOBREAKSPACE"},
        {161, "EXCLAMDOWN"},
        {162, "CENT"},
        {163, "STERLING"},
        {164, "CURRENCY"},
        {165, "YEN"},
        {166, "BROKENBAR"},
        {167, "SECTION"},
        {168, "DIAERESIS"},
        {169, "COPYRIGHT"},
        {170, "ORDFEMININE"},
        {171, "GUILLEMOTLEFT"},
        {172, "NOTSIGN"},
        {173, "HYPHEN"},
        {174, "REGISTERED"},
        {175, "MACRON"},
        {176, "DEGREE"},
        {177, "PLUSMINUS"},
        {178, "TWOSUPERIOR"},
        {179, "THREESUPERIOR"},
        {180, "ACUTE"},
        {181, "MU"},
        {182, "PARAGRAPH"},
        {183, "PERIODCENTERED"},
        {184, "CEDILLA"},
        {185, "ONESUPERIOR"},
        {186, "MASCULINE"},
        {187, "GUILLEMOTRIGHT"},
        {188, "ONEQUARTER"},
        {189, "ONEHALF"},
        {190, "THREEQUARTERS"},
        {191, "QUESTIONDOWN"},
        {215, "MULTIPLICATION_SIGN"},
        {223, "SSHARP"},
        {247, "DIVISION_SIGN"},
        {255, "SMALL_YDIAERESIS"},
        {8364, "EUROSIGN"},
    };
    return names;
}

// Decimal and hexadecimal together: 233 gives '233/0xe9'.
std::string shortCode(int code)
{
    return std::to_string(code) + "/0x" + toHex(static_cast<unsigned>(code));
}

// Tries the computed ranges first and the table of names last. For small letters the code is
// lowered by 32 to show the capital, so 'e' (101) becomes 'SMALL_E'. At debug level the number is
// added, which tells apart codes that share a name: 'EUROSIGN (8364/0x20ac)'.
std::string charName(int code)
{
    std::string name;
    if (code >= '0' && code <= '9')
        name = std::string(1, static_cast<char>(code));
    else if (code >= 'A' && code <= 'Z')
        name = "CAPTIAL_" + std::string(1, static_cast<char>(code));
    else if (code >= 'a' && code <= 'z')
        name = "SMALL_" + std::string(1, static_cast<char>(code - 32));
    else if (code >= 192 && code <= 222 && code != 215)
        name = std::string("CAPTIAL_") + kLatinSuffixes[code - 192];
    else if (code >= 224 && code <= 254 && code != 247)
        name = std::string("SMALL_") + kLatinSuffixes[code - 224];
    else
    {
        auto it = namedCodes().find(code);
        // Returns early because the result already is the number; going on would add it a second
        // time at debug level.
        if (it == namedCodes().end())
            return shortCode(code);
        name = it->second;
    }
    if (KivLogger::debugOn(kbLogger()))
        name += " (" + shortCode(code) + ")";
    return name;
}

} // namespace

// Poco uses a 16-bit character type of its own, so the cast changes only the pointer type. The
// length is passed along, so the units need no terminator.
std::string utf16ToUtf8(const std::u16string& units)
{
    std::string text;
    Poco::UnicodeConverter::convert(reinterpret_cast<const Poco::UTF16Char*>(units.data()), units.size(), text);
    return text;
}

// Kinds 0 and 1 are named like characters; for another kind the number is shown, since its code
// may not be a character.
std::string KivSymbolCode::toString() const
{
    if (m_kind == 0 || m_kind == 1)
        return charName(m_code);
    return "UNKNOWN KivSymbolCode type (" + shortCode(m_code) + ")";
}

std::string KivCharCode::toString() const
{
    return charName(m_code);
}

std::string KivDeadKeyCode::toString() const
{
    return charName(m_code);
}

// Without a level the key is entered for All, meaning that it does not depend on the modifiers.
KivKeySymbol::KivKeySymbol(KivJSCode jsCode, int osKeySymbol, int osKeyCode, std::string name)
    : KivKeySymbol(std::move(jsCode), osKeySymbol, osKeyCode, All, std::move(name))
{
}

// KIV_KEYCODE_CONTROL_KEY is handed to the base for these keys only; the character and dead-key
// constructors leave that argument at its default.
KivKeySymbol::KivKeySymbol(KivJSCode jsCode, int osKeySymbol, int osKeyCode, KivModLevel level, std::string name)
    : KivKeyContainer(osKeySymbol, osKeyCode, level, std::move(name), KIV_KEYCODE_CONTROL_KEY),
      m_jsCode(std::move(jsCode))
{
}

std::string KivKeySymbol::toString() const
{
    const std::string code = m_jsCode.toString();
    return code + KivKeyContainer::toString(All, static_cast<int>(code.size()) + 7);
}

// One supported OS key is enough. An entry without OS keys counts as unsupported.
bool KivKeySymbol::isSupported() const
{
    for (KivOSKey* key : m_osKeys)
        if (key->m_osKeySymbol != KIV_KEYCODE_NOT_SUPPORTED)
            return true;
    return false;
}

KivCharSymbol::KivCharSymbol(int osKeySymbol, int keyCode, KivModLevel level, std::string name, unsigned utf16)
    : KivKeyContainer(osKeySymbol, keyCode, level, std::move(name)), m_charCode(static_cast<int>(utf16)), m_utf16(utf16)
{
}

std::string KivCharSymbol::toString(KivModLevel level) const
{
    return m_charCode.toString() + ", utf16 0x" + toHex(m_utf16) + KivKeyContainer::toString(level, 16);
}

// Short form without the key listing, for example 'SMALL_A (0x61)' when debug logging is off.
std::string KivCharSymbol::nameToString() const
{
    return m_charCode.toString() + " (0x" + toHex(m_utf16) + ")";
}

// Yields the first UTF-16 unit and ignores the rest, with 0 for empty text. A character beyond the
// 16-bit range therefore gives its high surrogate: U+1F600 becomes 0xd83d.
unsigned KivCharSymbol::toUFT16Value(const std::string& text)
{
    if (text.empty())
        return 0;
    Poco::UTF16String units;
    Poco::UnicodeConverter::convert(text, units);
    return units.empty() ? 0 : units[0];
}

KivDeadKeySymbol::KivDeadKeySymbol(int osKeySymbol, int keyCode, KivModLevel level, std::string name, unsigned utf16)
    : KivKeyContainer(osKeySymbol, keyCode, level, std::move(name)), m_deadKeyCode(static_cast<int>(utf16))
{
}

std::string KivDeadKeySymbol::toString() const
{
    return m_deadKeyCode.toString() + " " + KivKeyContainer::toString(All, 16);
}

// The base supplies a placeholder key at the front of m_osKeys, and the real keys follow it. If no
// character text is given, the name is made from the UTF-16 unit.
KivCompositeCharSymbol::KivCompositeCharSymbol(unsigned utf16, const std::string& character, KivOSKey* deadKey,
                                               KivModLevel deadLevel, KivOSKey* baseKey, KivModLevel baseLevel)
    : KivKeyContainer(
          0, 0, Base,
          "Composition '" +
              (character.empty() ? utf16ToUtf8(std::u16string(1, static_cast<char16_t>(utf16))) : character) + "'"),
      m_charCode(static_cast<int>(utf16)), m_utf16(utf16)
{
    // Dead key before base key, the order in which they have to be pressed.
    // convertJSKeyCodeToCharList skips the front key and returns the rest in this order. The
    // levels are appended in the same order as the keys.
    m_osKeys.push_back(deadKey);
    m_osKeys.push_back(baseKey);
    m_levels.push_back(deadLevel);
    m_levels.push_back(baseLevel);
}

// Frees the entry and its placeholder, the front key, but not the dead and base keys, which the
// other maps still list. Null is accepted.
void KivCompositeCharSymbol::destroy(KivCompositeCharSymbol* entry)
{
    if (entry == nullptr)
        return;
    if (!entry->m_osKeys.empty())
        delete entry->m_osKeys.front();
    delete entry;
}

// The numbering starts at the front of m_osKeys, so the placeholder is counted as well.
std::string KivCompositeCharSymbol::toString() const
{
    std::string text = m_charCode.toString() + " (0x" + toHex(m_utf16) + ")";
    int number = 1;
    for (KivOSKey* key : m_osKeys)
        text += "\n     Key " + std::to_string(number++) + " " + key->toString();
    return text;
}

} // namespace kiv
