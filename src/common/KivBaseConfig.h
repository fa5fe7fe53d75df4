#pragma once
// The static core of the server's configuration: the layered configuration
// of the process, the registry of every setting, the key lookup (OS variants,
// deprecated names), key aliases, values kept for keys not yet registered, the
// configuration file names, the run-time change path and the file writer.

#include <Poco/AutoPtr.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace Poco {
namespace Util {
class LayeredConfiguration;
class OptionSet;
} // namespace Util
} // namespace Poco

namespace kiv {

class ConfigEntry;

/// A short name of a full configuration key that doubles as a command-line
/// option. Plain copyable value.
class AliasedConfigEntry
{
public:
    AliasedConfigEntry(std::string configKey, std::string alias, std::string description, std::string argName,
                       std::string optionName);

    /// True when the name is the alias or the option name, also with its
    /// first letter turned to upper case.
    bool matches(const std::string& name) const;

    std::string optionName;
    std::string alias;
    std::string configKey;
    std::string description;
    std::string argName;
};

/// The configuration object of the process (one ServerConfig) and the static
/// registry. All static state is locked: entries register from any thread,
/// and the registry is read while web request threads change settings.
class KivBaseConfig
{
public:
    explicit KivBaseConfig(Poco::Util::LayeredConfiguration& config);
    KivBaseConfig(const KivBaseConfig&) = delete;
    KivBaseConfig& operator=(const KivBaseConfig&) = delete;

    /// The application's layered configuration; every key lookup goes here.
    Poco::Util::LayeredConfiguration& m_config;

    /// The configuration object; null until ServerConfig::initInstance. Never freed.
    static std::atomic<KivBaseConfig*> m_baseConfig;
    /// Write mode: 2 normal, 8 full (setWriteFullConfig).
    static std::atomic<int> m_whatToWrite;

    virtual bool getConfigFileEntry(int index, std::string& key, std::string& value);
    virtual void writeConfigFileEntries(FILE* file, std::string section, int depth) = 0;
    virtual const char* getConfTags(int index) = 0;

    // Registry and lookup.
    /// Adds the entry unless one of its key is registered; applies a value
    /// kept for the key. False when that value was refused.
    static bool registerConfigEntry(ConfigEntry* entry);
    /// The registered entry of exactly this key, or null.
    static ConfigEntry* getConfigEntry(const std::string& key);
    /// A snapshot of the registry in registration order.
    static std::vector<ConfigEntry*> configEntries();
    static bool has(const std::string& key);
    /// "[@OS=MacOS]".
    static const std::string& getOSSelector();
    static std::string getCurrentConfigKeyName(const std::string& key, bool& deprecated);
    static void setDeprecatedConfigEntries(const std::vector<std::array<std::string, 4>>& entries);
    static void setAliasedConfigEntries(const std::vector<AliasedConfigEntry>& entries);
    static bool hasFullConfigKey(const std::string& name);
    static std::string getFullConfigKey(const std::string& name);
    static void setOptions(Poco::Util::OptionSet& options);
    /// The key under which an entry's value is read: the current or
    /// deprecated name, with the OS selector when the configuration holds
    /// that variant, else with "[@OS=]". Empty without configuration object.
    static std::string configLookupKey(const std::string& key);

    // Files, environment and diagnostics.
    static void setConfigFileLoadedStatus(const std::string& path, bool loaded);
    static std::string xmlConfigName();
    static std::string getSystemConfigFileName(Poco::Util::LayeredConfiguration& config, const std::string& name);
    static std::string getUserConfigFileName(Poco::Util::LayeredConfiguration& config, const std::string& name);
    static bool getProgEnvVar(const std::string& name, std::string& value);
    static void logConfigFiles();
    static void logUnusedConfigVars(bool server);
    static void dumpVars();

    // Run-time changes.
    /// One change from the advanced-settings page. With fromWebApi set only
    /// entries shown on that page (flag 2) may change.
    static bool updateConfigValue(const std::string& key, const std::string& value, std::string& message, bool& restart,
                                  bool& newSession, bool fromWebApi = true);
    /// One change from the advanced-settings page together with its save:
    /// check (when given; a non-empty answer refuses with that reason), then
    /// updateConfigValue, then writeConfigFile with a backup. When the file
    /// can't be written or would not read back, the old file stays and the
    /// running value is put back through the same change path, so that a
    /// later save of another key does not write it. One at a time.
    static bool changeAndSave(const std::string& key, const std::string& value, std::string& message, bool& restart,
                              bool& newSession, const std::function<std::string()>& check = {});
    /// Called by a change callback that refuses the change it is running
    /// for: the reason becomes updateConfigValue's message (and its log line),
    /// so that whoever asked for the change learns why.
    static void refuseChange(const std::string& reason);
    static bool updateConfigEntry(const std::string& key, const std::string& value, bool defer);
    static bool updateConfigEntry(ConfigEntry* entry, const std::string& value);
    static bool revokeConfigEntry(const std::string& key);
    static bool refreshEntry(const std::string& key);

    // File writing.
    /// Writes the file beside the old one, reads it back as the start reads
    /// it and renames it over the old one only when every value written as
    /// active reads back unchanged; otherwise the old file stays and error
    /// says which value and why.
    static bool writeConfigFile(std::string path, bool backup, std::string& error);
    /// Called by ConfigEntry::writeToFile for each active value it writes:
    /// the key under which the reader finds it and the text written.
    static void noteActiveValue(const std::string& key, const std::string& text);
    static void setWriteFullConfig();
    static bool testConfigLevel(const std::string& section, int depth);
    static bool backupExistingConfig(const std::string& path, std::string& backup);
    static bool compareBackupConfig(const std::string& path, const std::string& backup);
    /// Whether the writer puts an entry into the file at all, by its write
    /// level, default mark and the write mode.
    static bool isWritable(ConfigEntry* entry);

protected:
    ~KivBaseConfig() = default;

private:
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> m_keepAlive;
};

/// Keeps a value for a key whose entry is not registered yet.
void storeDeferredUpdate(const std::string& key, const std::string& value);
/// Applies the value kept for the entry's key, if any; false when refused.
bool applyDeferredUpdate(ConfigEntry* entry);

/// The text shown for an entry's value in log lines: the value, or "***"
/// for a secret.
std::string loggableConfigText(ConfigEntry* entry, const std::string& text);

} // namespace kiv
