/*
 * Translates the key and code a browser sends into local ones, using mappings from the
 * configuration first and a built-in list second. loadConfigFile rebuilds the user list, parses
 * each entry's modifier condition into a value and a mask, and registers the values as
 * configuration entries. mapGlobalJSSymbolToLocal then searches both lists and passes its input
 * through unchanged when no entry applies. Until loadConfigFile has run, only the built-in
 * mappings take effect.
 */
#include "KivUserKeyMapEntry.h"

#include "ConfigStringValue.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivKeyboardLog.h"
#include "KvlCSCom.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <memory>
#include <vector>

namespace kiv {

std::list<KivUserKeyMapEntry> KivUserKeyMapEntry::m_userKeyMapping;
// The fields follow the constructor's order: key, code, local key, local code, client system,
// modifier value and mask. The codes are empty, so these entries match by key alone, and a mask of
// 0 accepts any modifiers.
const std::list<KivUserKeyMapEntry> KivUserKeyMapEntry::m_defaultOSKeyMapping = {
    {"OSLeft", "", "MetaLeft", "", "all", 0, 0},     {"OSRight", "", "MetaRight", "", "all", 0, 0},
    {"Alphanumeric", "", "Eisu", "", "all", 0, 0},   {"AltGraph", "", "AltRight", "", "all", 0, 0},
    {"ZenkakuHankaku", "", "Eisu", "", "all", 0, 0},
};

namespace {

const char* const kMappings = "Server.Keyboard.Mappings";

struct ModifierName
{
    const char* name;
    int32_t bit;
};

/// The configuration entries of the values read; registered entries are
/// never freed.
std::vector<std::unique_ptr<ConfigStringValue>>& registeredEntries()
{
    static std::vector<std::unique_ptr<ConfigStringValue>> entries;
    return entries;
}

// The configuration gets a raw pointer, so the object must outlive this call. The list takes
// ownership at the end; growing it moves only the owning pointers, and the registered address
// stays valid.
void registerValue(const std::string& key, const std::string& name, const std::string& text)
{
    const bool isOS = name == "ClientOS";
    std::list<std::string> allowed;
    if (isOS)
        allowed = {"Linux", "Windows", "MacOS", "all"};
    auto entry = std::make_unique<ConfigStringValue>(key, isOS ? "all" : "", allowed, 1, KIV_COMP_KB);
    KivBaseConfig::registerConfigEntry(entry.get());
    entry->m_writeLevel = 1;
    entry->m_needsRestart = true;
    entry->m_needsNewSession = false;
    entry->m_changeCallback = nullptr;
    entry->setString(text);
    registeredEntries().push_back(std::move(entry));
}

} // namespace

// The parameters put the key before the code, while the members are declared and initialised code
// first. All five texts have the same type, so the compiler will not notice swapped arguments.
KivUserKeyMapEntry::KivUserKeyMapEntry(std::string key, std::string code, std::string localKey, std::string localCode,
                                       std::string clientOS, int32_t modifierValue, int32_t modifierMask)
    : m_code(std::move(code)), m_key(std::move(key)), m_localCode(std::move(localCode)),
      m_localKey(std::move(localKey)), m_clientOS(std::move(clientOS)), m_modifierValue(modifierValue),
      m_modifierMask(modifierMask)
{
}

bool KivUserKeyMapEntry::loadConfigFile()
{
    KIV_DEBUG("Loading mappings from config file");
    // Cleared before the check for a configuration, so without one the user list ends up empty and
    // old mappings do not linger.
    m_userKeyMapping.clear();
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base == nullptr)
        return true;
    Poco::Util::LayeredConfiguration& config = base->m_config;
    std::vector<std::string> names;
    config.keys(kMappings, names);
    if (!names.empty())
        KIV_DEBUG("Adding user mappings: " + std::to_string(names.size()) + " entries found");
    for (const std::string& name : names)
    {
        if (name.find('[') != std::string::npos)
            continue;
        // A value for this operating system wins over the generic one. The two are not mixed: all
        // six fields are read from the source chosen here, and a name with neither is skipped.
        const std::string specific = std::string(kMappings) + "." + name + KivBaseConfig::getOSSelector();
        const std::string generic = std::string(kMappings) + "." + name + "[@OS=]";
        std::string source;
        std::string registration;
        if (config.has(specific))
        {
            KIV_DEBUG("Using OS specific value of " + specific);
            source = specific;
            registration = specific;
        }
        else if (config.has(generic))
        {
            KIV_DEBUG("Using generic value of " + name);
            source = generic;
            // The generic value is registered without its selector, whereas a specific one keeps
            // it.
            registration = std::string(kMappings) + "." + name;
        }
        else
            continue;
        std::string values[6] = {"", "", "", "", "", "all"};
        static const char* const kValueNames[6] = {"Key", "Code", "LocalKey", "LocalCode", "Modifiers", "ClientOS"};
        for (int i = 0; i < 6; ++i)
        {
            const std::string key = source + "." + kValueNames[i];
            if (config.has(key))
                values[i] = config.getString(key);
            // An empty client system would equal no client's name in the lookup, so it is turned
            // into "all", both for the entry and for the registered value.
            if (i == 5 && values[i].empty())
                values[i] = "all";
            registerValue(registration + "." + kValueNames[i], kValueNames[i], values[i]);
        }
        int32_t value = 0;
        int32_t mask = 0;
        parseMaskValue(values[4], value, mask);
        m_userKeyMapping.emplace_back(values[0], values[1], values[2], values[3], values[5], value, mask);
        KIV_DEBUG("Added user key mapping: " + m_userKeyMapping.back().toString());
    }
    return true;
}

// The mask holds the modifiers that matter and the value those that must be down. "+SHIFT-CTRL"
// puts both bits in the mask but only SHIFT in the value; a modifier not mentioned is ignored
// later. The plus sign is looked for first, so it wins if both signs are given. Names must be in
// capitals, and unknown text is skipped without an error.
bool KivUserKeyMapEntry::parseMaskValue(const std::string& text, int32_t& value, int32_t& mask)
{
    value = 0;
    mask = 0;
    if (text.empty())
        return true;
    KB_DEBUG("Parsing modifiers " + text);
    static const ModifierName kOrder[] = {{"SHIFT", KvlCSCom::KIV_CLNT_KBM_SHIFT},
                                          {"ALT", KvlCSCom::KIV_CLNT_KBM_ALT},
                                          {"CTRL", KvlCSCom::KIV_CLNT_KBM_CTRL},
                                          {"META", KvlCSCom::KIV_CLNT_KBM_META}};
    for (const ModifierName& modifier : kOrder)
    {
        if (text.find(std::string("+") + modifier.name) != std::string::npos)
        {
            value |= modifier.bit;
            mask |= modifier.bit;
        }
        else if (text.find(std::string("-") + modifier.name) != std::string::npos)
            mask |= modifier.bit;
    }
    return true;
}

// Writes the modifiers in alphabetical order, not in the order of the configuration: "+SHIFT-CTRL"
// comes back as "-CTRL+SHIFT", which parses to the same value and mask.
std::string KivUserKeyMapEntry::maskToString() const
{
    static const ModifierName kOrder[] = {{"ALT", KvlCSCom::KIV_CLNT_KBM_ALT},
                                          {"CTRL", KvlCSCom::KIV_CLNT_KBM_CTRL},
                                          {"META", KvlCSCom::KIV_CLNT_KBM_META},
                                          {"SHIFT", KvlCSCom::KIV_CLNT_KBM_SHIFT}};
    std::string text;
    for (const ModifierName& modifier : kOrder)
        if ((m_modifierMask & modifier.bit) != 0)
            text += ((m_modifierValue & modifier.bit) != 0 ? "+" : "-") + std::string(modifier.name);
    return text;
}

std::string KivUserKeyMapEntry::toString() const
{
    std::string text = m_key.empty() ? "*" : m_key;
    text += m_code.empty() ? "/*" : "/" + m_code;
    text += " => ";
    text += m_localKey.empty() ? "*" : m_localKey;
    text += m_localCode.empty() ? "/*" : "/" + m_localCode;
    if (m_modifierMask != 0)
        text += ", modifiers: " + maskToString();
    if (m_clientOS != "all")
        text += ", client os " + m_clientOS;
    return text;
}

bool KivUserKeyMapEntry::mapGlobalJSSymbolToLocal(std::string key, std::string code, std::string& localKey,
                                                  std::string& localCode, int32_t modifierState, std::string clientOS)
{
    // The XOR leaves the bits in which the actual state differs from the wanted one, and the mask
    // drops those that do not matter. If SHIFT must be down and CTRL up, SHIFT with ALT is
    // accepted, but SHIFT with CTRL is refused.
    auto accepts = [&](const KivUserKeyMapEntry& entry) {
        return (entry.m_clientOS == "all" || entry.m_clientOS == clientOS) &&
               ((modifierState ^ entry.m_modifierValue) & entry.m_modifierMask) == 0;
    };
    // An empty field of an entry stands for "not given" and never matches,
    // so a client that sends no code is not caught by every entry without one.
    auto codeMatches = [&](const KivUserKeyMapEntry& entry) { return !entry.m_code.empty() && entry.m_code == code; };
    auto keyMatches = [&](const KivUserKeyMapEntry& entry) { return !entry.m_key.empty() && entry.m_key == key; };
    auto both = [&](const KivUserKeyMapEntry& entry) { return codeMatches(entry) && keyMatches(entry); };
    auto either = [&](const KivUserKeyMapEntry& entry) { return codeMatches(entry) || keyMatches(entry); };
    // The order of the loops sets the priority. Within a list, an entry matching both key and code
    // beats an earlier one matching only one of them, and a loose match in the user list still
    // beats the built-in list. Among equals, the first entry wins.
    const std::list<KivUserKeyMapEntry>* lists[] = {&m_userKeyMapping, &m_defaultOSKeyMapping};
    for (const auto* list : lists)
        for (bool strict : {true, false})
            for (const KivUserKeyMapEntry& entry : *list)
                if (accepts(entry) && (strict ? both(entry) : either(entry)))
                {
                    // Both results are overwritten even when the entry's field is empty: "OSLeft"
                    // yields "MetaLeft" with an empty code, not the client's code.
                    localKey = entry.m_localKey;
                    localCode = entry.m_localCode;
                    return true;
                }
    // key and code are the function's own copies, so a caller may pass the same strings as input
    // and output.
    localKey = key;
    localCode = code;
    return false;
}

} // namespace kiv
