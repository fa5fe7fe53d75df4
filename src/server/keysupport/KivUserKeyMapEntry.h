#pragma once
// Translations of a client's browser key and code before the key lookup: the
// administrator's ("Server.Keyboard.Mappings") and five built-in ones.

#include <cstdint>
#include <list>
#include <string>

namespace kiv {

/// One mapping; a plain value. The two lists are statics: the defaults are
/// fixed at start-up, the user list is rebuilt by loadConfigFile, which must
/// not run while a lookup reads it (both run under the key-mapper mutex).
class KivUserKeyMapEntry
{
public:
    KivUserKeyMapEntry(std::string key, std::string code, std::string localKey, std::string localCode,
                       std::string clientOS, int32_t modifierValue, int32_t modifierMask);

    static bool loadConfigFile();
    static bool parseMaskValue(const std::string& text, int32_t& value, int32_t& mask);
    std::string maskToString() const;
    std::string toString() const;
    /// Writes the translated key and code; true when an entry applied. An
    /// empty key or code of an entry never matches.
    static bool mapGlobalJSSymbolToLocal(std::string key, std::string code, std::string& localKey,
                                         std::string& localCode, int32_t modifierState, std::string clientOS);

    std::string m_code;
    std::string m_key;
    std::string m_localCode;
    std::string m_localKey;
    std::string m_clientOS;
    int32_t m_modifierValue;
    int32_t m_modifierMask;

    static std::list<KivUserKeyMapEntry> m_userKeyMapping;
    static const std::list<KivUserKeyMapEntry> m_defaultOSKeyMapping;
};

} // namespace kiv
