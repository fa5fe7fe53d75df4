/*
 * Turns the flat set of registered configuration entries into a tree of sections, on demand and
 * without storing it. Two walks use the same helpers: one writes the tree as nested XML elements,
 * the other finds the entry with a given running number. Both handle a section's own keys first
 * and then descend into its sub-sections, with depth counting the name parts of the current
 * section. initInstance installs the key tables and publishes the single object that the base
 * class holds.
 */
#include "ServerConfig.h"

#include "ConfigEntry.h"
#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kiv {

namespace {

// The null at the end lets a caller count up from 0 until getConfTags returns null, as it also
// does for an index out of range.
const char* const s_confTags[] = {"Server", "openSSL", nullptr};

std::array<std::string, 4> deprecatedRow(const std::string& current, const std::string& old, const std::string& version,
                                         const std::string& log)
{
    return {current, old,
            "Config file property '" + old + "' is deprecated as of " + version + ". Use '" + current + "' instead.",
            log};
}

bool isCredentialUser(const std::string& key)
{
    return key == "Server.Auth.Username" || key == "Server.Broker.Username";
}

bool isCredentialSecret(const std::string& key)
{
    return key == "Server.Auth.ShadowPassword" || key == "Server.Broker.ShadowPassword";
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> sectionKeys(const std::vector<ConfigEntry*>& entries, const std::string& section,
                                     bool (*writable)(ConfigEntry*))
{
    std::vector<std::string> keys;
    for (ConfigEntry* entry : entries)
    {
        // Only entries directly in this section match; those further down are reached through
        // subSections. The caller's predicate decides which entries count, so writing and listing
        // can differ.
        if (entry->m_section == section && writable(entry))
            keys.push_back(entry->m_key);
    }
    // The sort must be stable, because the comparator treats all ".Enabled" keys as equal and
    // their order would otherwise be arbitrary.
    std::stable_sort(keys.begin(), keys.end(), ConfigKeyComparator());
    return keys;
}

std::vector<std::string> subSections(const std::vector<ConfigEntry*>& entries, const std::string& section, int depth)
{
    std::vector<std::string> names;
    for (ConfigEntry* entry : entries)
    {
        // For section "Server" at depth 1, "Server.Video.AvgBitRate" has 3 parts, more than 2, and
        // yields part 1, "Video". "Server.Port" has just 2 parts: it is a key of the section
        // itself and yields nothing.
        if (entry->m_numKeyParts > depth + 1 && startsWith(entry->m_section, section))
        {
            const std::string& name = entry->m_keyParts[static_cast<std::size_t>(depth)];
            // Many entries share a sub-section, and each name may appear once, or the section
            // would be written or counted twice.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool listable(ConfigEntry* entry)
{
    // Levels below 2 are listed in any case, level 2 only once its value is no longer the default,
    // and higher levels not at all.
    const int level = entry->m_writeLevel;
    return level < 2 || (level == 2 && !entry->m_isDefault);
}

void indent(FILE* file, int count)
{
    for (int i = 0; i < count; ++i)
        std::fputc(' ', file);
}

} // namespace

bool ConfigKeyComparator::operator()(const std::string& a, const std::string& b) const
{
    const bool aEnabled = a.find(".Enabled") != std::string::npos;
    const bool bEnabled = b.find(".Enabled") != std::string::npos;
    if (aEnabled != bEnabled)
        return aEnabled;
    // Two ".Enabled" keys must compare false in both directions; sorting needs a strict order, in
    // which no key precedes its equal.
    if (aEnabled)
        return false;
    return a < b;
}

ServerConfig::ServerConfig(Poco::Util::LayeredConfiguration& config) : KivBaseConfig(config) {}

void ServerConfig::initInstance(Poco::Util::LayeredConfiguration& config)
{
    setDeprecatedConfigEntries({
        deprecatedRow("Server.Video.Encoding.H264.AvgBitRate", "Server.Video.AvgBitRate", "v8.2.0", "true"),
        deprecatedRow("Server.Video.Encoding.H264.StartFrameRate", "Server.Video.StartFrameRate", "v8.2.0", "false"),
        deprecatedRow("Server.Video.Encoding.H264.MinFrameRate", "Server.Video.MinFrameRate", "v10.0", "false"),
        deprecatedRow("Server.Video.Encoding.H264.MaxFrameRate", "Server.Video.MaxFrameRate", "v10.0", "false"),
    });
    setAliasedConfigEntries({
        AliasedConfigEntry("Server.Port", "port", "sets the port used by the server", "port", ""),
        AliasedConfigEntry("Server.PathPrefix", "pathPrefix", "sets the URI path prefix used by the server",
                           "pathPrefix", ""),
    });
    // The tables above are installed on each call, even when the object already exists and is
    // kept.
    if (m_baseConfig.load() != nullptr)
        return;
    KivBaseConfig* created = new ServerConfig(config);
    KivBaseConfig* expected = nullptr;
    // Two racing first calls keep one object; the other is never published.
    if (!m_baseConfig.compare_exchange_strong(expected, created))
        delete static_cast<ServerConfig*>(created);
}

const char* ServerConfig::getConfTags(int index)
{
    if (index < 0 || index >= static_cast<int>(sizeof(s_confTags) / sizeof(s_confTags[0])))
        return nullptr;
    return s_confTags[index];
}

void ServerConfig::writeConfigFileEntries(FILE* file, std::string section, int depth)
{
    const std::vector<ConfigEntry*> entries = configEntries();
    for (const std::string& key : sectionKeys(entries, section, &KivBaseConfig::isWritable))
    {
        ConfigEntry* entry = getConfigEntry(key);
        if (entry == nullptr)
            continue;
        indent(file, 2 * (depth + 1));
        // Credentials get both flags only while they still read "not-set"; once set, they are
        // written like other entries. The user name is tested by its current value, the secret by
        // its file value.
        if ((isCredentialUser(key) && entry->configValue() == "not-set") ||
            (isCredentialSecret(key) && entry->configFileValue() == "not-set"))
        {
            entry->writeToFile(file, true, true);
            continue;
        }
        const int level = entry->m_writeLevel;
        if (level == 4)
        {
            std::fputs("<!-- Used only internally/for testing: -->\n", file);
            // The remark ended its own line, so the entry needs its indentation again.
            indent(file, 2 * (depth + 1));
        }
        // At level 0 the first flag stays false even for a default value; at other levels it
        // follows m_isDefault.
        entry->writeToFile(file, entry->m_isDefault && level != 0, false);
    }
    for (const std::string& name : subSections(entries, section, depth))
    {
        const std::string child = section + "." + name;
        // A section that fails this test is left out with everything below it.
        if (!testConfigLevel(child, depth + 1))
            continue;
        indent(file, 2 * depth);
        // The two spaces in the format put the tag in the same column as the keys of this section:
        // 4 at depth 1, while the child's keys start at 6.
        std::fprintf(file, "  <%s>\n", name.c_str());
        writeConfigFileEntries(file, child, depth + 1);
        indent(file, 2 * depth);
        std::fprintf(file, "  </%s>\n", name.c_str());
    }
}

bool ServerConfig::getConfigFileEntry(int index, std::string& key, std::string& value)
{
    // One counter runs through the whole recursion, so numbering continues across sections. If
    // "Server" itself lists 3 entries, index 3 is the first entry of the first sub-section that
    // has any. A negative index or one past the end returns false and leaves key and value
    // untouched.
    int counter = 0;
    return getConfigFileEntryRecursive(index, key, value, counter, "Server", 1);
}

bool ServerConfig::getConfigFileEntryRecursive(int index, std::string& key, std::string& value, int& counter,
                                               std::string section, int depth)
{
    const std::vector<ConfigEntry*> entries = configEntries();
    for (const std::string& entryKey : sectionKeys(entries, section, &listable))
    {
        ConfigEntry* entry = getConfigEntry(entryKey);
        // Skipped before counting, so credentials leave no gap in the numbering that would reveal
        // them or end a caller's loop early.
        if (entry == nullptr || isCredentialUser(entryKey) || isCredentialSecret(entryKey) ||
            entry->m_section.find("TesselAuth") != std::string::npos ||
            entryKey == "openSSL.server.privateKeyPassphraseHandler.options.password")
            continue;
        if (counter == index)
        {
            key = section + "." + entry->leafName();
            value = entry->configFileValue();
            return true;
        }
        ++counter;
    }
    for (const std::string& name : subSections(entries, section, depth))
    {
        const std::string child = section + "." + name;
        if (testConfigLevel(child, depth + 1) &&
            getConfigFileEntryRecursive(index, key, value, counter, child, depth + 1))
            return true;
    }
    return false;
}

bool ServerConfig::updateRequiresRestart(const std::string& key)
{
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr)
    {
        // An unknown key also gives false, so only the log tells it from a key that needs no
        // restart.
        KivLogger::error("Checking restart: can't find config key '" + key + "'");
        return false;
    }
    return entry->m_needsRestart;
}

bool ServerConfig::updateRequiresNewSession(const std::string& key)
{
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr)
    {
        KivLogger::error("Checking session restart: can't find config key '" + key + "'");
        return false;
    }
    return entry->m_needsNewSession;
}

bool hasEnding(const std::string& text, const std::string& ending)
{
    // Without this test the subtraction below would wrap around for a shorter text, and compare
    // would throw std::out_of_range.
    if (text.size() < ending.size())
        return false;
    return text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

} // namespace kiv
