/*
 * Implements what the settings have in common. The constructor splits a dotted key into its parts
 * and section; later calls store the entry in the layered configuration, log its changes or write
 * it as one XML element. The value itself comes from the virtual value() and configValue() of the
 * derived class. Element text passes through xmlEscapeConfigText, while xmlTextProblem is a
 * separate check that writeToFile does not call.
 */
#include "ConfigEntry.h"

#include "KivBaseConfig.h"
#include "KivCompToken.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <cstdio>

namespace kiv {

namespace {

// Every "." splits, empty parts kept; the empty key has no part at all.
std::vector<std::string> splitKey(const std::string& key)
{
    std::vector<std::string> parts;
    if (key.empty())
        return parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type dot = key.find('.', start);
        if (dot == std::string::npos)
        {
            parts.push_back(key.substr(start));
            break;
        }
        parts.push_back(key.substr(start, dot - start));
        // For a key ending in a dot, start now equals the key's size; substr accepts that and
        // yields the empty last part.
        start = dot + 1;
    }
    return parts;
}

std::string joinSection(const std::vector<std::string>& parts)
{
    std::string section;
    if (parts.size() < 2)
        return section;
    // Joins all parts but the last: "a.b.c" gives "a.b". A key without a dot has an empty section.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    {
        if (i != 0)
            section += ".";
        section += parts[i];
    }
    return section;
}

} // namespace

// Members are initialised in declaration order, so m_keyParts is split from key before m_key moves
// it away, and m_section is built from the finished parts. Keep that order in the header.
ConfigEntry::ConfigEntry(std::string key, unsigned int flags, unsigned long long componentMask)
    : m_keyParts(splitKey(key)), m_numKeyParts(static_cast<int>(m_keyParts.size())), m_componentMask(componentMask),
      m_key(std::move(key)), m_section(joinSection(m_keyParts)), m_flags(flags)
{
}

// Written by hand because atomics and the mutex cannot be copied. The new entry gets a mutex of
// its own, and the marks are loaded one by one without taking the other entry's lock.
ConfigEntry::ConfigEntry(const ConfigEntry& other)
    : m_keyParts(other.m_keyParts), m_numKeyParts(other.m_numKeyParts), m_componentMask(other.m_componentMask),
      m_key(other.m_key), m_section(other.m_section), m_inConfig(other.m_inConfig.load()),
      m_loaded(other.m_loaded.load()), m_isDefault(other.m_isDefault.load()), m_registered(other.m_registered.load()),
      m_writeLevel(other.m_writeLevel.load()), m_flags(other.m_flags), m_changeCallback(other.m_changeCallback.load()),
      m_needsRestart(other.m_needsRestart.load()), m_needsNewSession(other.m_needsNewSession.load())
{
}

void ConfigEntry::writeToConfig()
{
    m_inConfig = true;
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    // Without a base configuration only the mark is set. The stored text is value(), not the file
    // form from configValue().
    if (base != nullptr)
        base->m_config.setString(m_key, value());
}

bool ConfigEntry::inConfigSet()
{
    // The mark alone is not enough, since it starts out true for a new entry.
    return m_inConfig && KivBaseConfig::has(m_key);
}

std::string ConfigEntry::leafName() const
{
    return m_keyParts.empty() ? std::string() : m_keyParts.back();
}

std::string ConfigEntry::elementName() const
{
    const std::string leaf = leafName();
    const std::string::size_type bracket = leaf.find('[');
    // A leaf such as "item[2]" gives "item", so indexed entries share one element name.
    return bracket == std::string::npos ? leaf : leaf.substr(0, bracket);
}

std::string ConfigEntry::changeWord() const
{
    return m_registered ? "Configuration" : "Dynamic";
}

void ConfigEntry::logChange(const std::string& shown) const
{
    KIV_COMP_DEBUG(KIV_COMP_CONF, changeWord() + " value '" + m_key + "' => '" + shown + "'");
}

void ConfigEntry::logTextChange(const std::string& text, bool showValue, bool trace) const
{
    // Both log levels use this one builder, so a hidden value is left out in either case.
    auto line = [&]() {
        return showValue ? changeWord() + " value '" + m_key + "' => '" + text + "'"
                         : changeWord() + " value '" + m_key + "' => set";
    };
    if (trace)
        KIV_COMP_TRACE(KIV_COMP_CONF, line());
    else
        KIV_COMP_DEBUG(KIV_COMP_CONF, line());
}

void ConfigEntry::writeToFile(FILE* file, bool commented, bool empty)
{
    const std::string name = elementName();
    if (empty)
    {
        if (commented)
            std::fprintf(file, "<!-- <%s></%s> -->\n", name.c_str(), name.c_str());
        else
            std::fprintf(file, "<%s></%s>\n", name.c_str(), name.c_str());
        // An empty element is not reported to noteActiveValue, commented or not.
        return;
    }
    // Escaped so that a value can neither break the file nor smuggle in
    // elements of its own; the reader decodes the entities.
    const std::string value = configValue();
    const std::string text = xmlEscapeConfigText(value, commented);
    if (commented)
        std::fprintf(file, "<!-- <%s>%s</%s> -->\n", name.c_str(), text.c_str(), name.c_str());
    else
    {
        std::fprintf(file, "<%s>%s</%s>\n", name.c_str(), text.c_str(), name.c_str());
        // Only an active element with a value is noted, with the unescaped text and the key
        // without the leaf's index: "a.item[2]" is noted as "a.item".
        KivBaseConfig::noteActiveValue(m_section.empty() ? name : m_section + "." + name, value);
    }
}

bool ConfigEntry::refresh()
{
    if (!m_registered)
        return false;
    return KivBaseConfig::refreshEntry(m_key);
}

std::string xmlEscapeConfigText(const std::string& text, bool inComment)
{
    std::string out;
    out.reserve(text.size());
    char previous = '\0';
    for (char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '-':
            // "--" may not appear inside a comment.
            if (inComment && previous == '-')
                out += "&#45;";
            else
                out += c;
            break;
        default:
            out += c;
            break;
        }
        // Remembers the input character, not the escaped output, so in a comment "---" becomes
        // "-&#45;&#45;" and two raw hyphens never meet.
        previous = c;
    }
    return out;
}

namespace {

std::string codePointName(unsigned long point)
{
    // Large enough for "U+", sixteen hex digits and the terminator, the most a 64-bit unsigned
    // long needs.
    char text[24];
    std::snprintf(text, sizeof(text), "U+%04lX", point);
    return text;
}

std::string byteName(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned int>(byte));
    return text;
}

} // namespace

// Decodes one UTF-8 sequence per round and returns the first problem found, with byte positions
// counted from 1. The check for blanks only runs after the whole text has passed.
std::string xmlTextProblem(const std::string& text)
{
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size)
    {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::string where = " at byte " + std::to_string(i + 1);
        unsigned long point = 0;
        std::size_t length = 1;
        if (lead < 0x80)
            point = lead;
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
            // Keeps the payload bits of the lead byte; the loop below appends six bits per
            // following byte. C3 A9 starts as 3 and becomes 0xE9.
            point = lead & 0x1Fu;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            point = lead & 0x0Fu;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            point = lead & 0x07u;
        }
        else if (lead == 0xC0 || lead == 0xC1)
            return "it holds an overlong UTF-8 form" + where;
        else
            return "it holds the byte " + byteName(lead) + where + ", which is not UTF-8";
        // Must come before the loop, which reads text[i + k] without a bounds check of its own.
        if (i + length > size)
            return "it ends inside a UTF-8 sequence" + where;
        for (std::size_t k = 1; k < length; ++k)
        {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            // Each following byte must have the bit form 10xxxxxx.
            if ((next & 0xC0u) != 0x80u)
                return "it holds the byte " + byteName(lead) + where + " without the bytes UTF-8 needs after it";
            point = (point << 6) | (next & 0x3Fu);
        }
        // E0 80 AF decodes to 0x2F, which fits in one byte, so it is refused here. Two-byte
        // overlong forms were already caught by their lead bytes C0 and C1.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000))
            return "it holds an overlong UTF-8 form" + where;
        // For example ED A0 80 decodes to U+D800.
        if (point >= 0xD800 && point <= 0xDFFF)
            return "it holds the encoded surrogate " + codePointName(point) + where;
        // Still reachable with lead byte F4: F4 90 80 80 decodes to U+110000.
        if (point > 0x10FFFF)
            return "it holds " + codePointName(point) + where + ", beyond the last code point";
        if (point == 0xFFFE || point == 0xFFFF)
            return "it holds the non-character " + codePointName(point) + where;
        if (point < 0x20 && point != '\t' && point != '\n' && point != '\r')
            return "it holds the control character " + codePointName(point) + where;
        i += length;
    }
    // An empty text is no problem, as it reads back as itself; only a text that would lose its
    // blanks is reported.
    if (!text.empty() && text.find_first_not_of(" \t\n\r") == std::string::npos)
        return "it holds only blanks, which the file reads back as an empty value";
    return std::string();
}

} // namespace kiv
