/*
 * Keeps the process-wide list of settings and carries a change from its text to the running
 * program and into the XML file. Entries register at first use and pick up values kept for them
 * earlier, such as command line options. A change passes the checks of updateConfigValue() and
 * goes to the entry's callback or its setString(); changeAndSave() then has writeConfigFile()
 * write the file anew and puts the old value back if that fails. Configuration lookups go through
 * m_baseConfig and find nothing while it is null. The lists share one lock; saves are serialised
 * by locks of their own.
 */
#include "KivBaseConfig.h"

#include "ConfigEntry.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>
#include <Poco/Util/XMLConfiguration.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

std::atomic<KivBaseConfig*> KivBaseConfig::m_baseConfig{nullptr};
std::atomic<int> KivBaseConfig::m_whatToWrite{2};

namespace {

// The registry, the file lists, the key tables and the kept values. One lock
// for all: a kept value must not slip between a failed lookup and its
// registration. The lock is never held while an entry's operation runs.
struct RegistryState
{
    // Not recursive, and registerValue() reaches it while holding the entry's own m_changeMutex.
    // Calling into an entry under this lock could therefore deadlock through the opposite order.
    std::mutex mutex;
    // Borrowed pointers: nothing here deletes or removes an entry, so an entry must outlive its
    // use through the registry.
    std::vector<ConfigEntry*> entries;
    std::list<std::string> filesLoaded;
    std::list<std::string> filesNotLoaded;
    std::vector<std::array<std::string, 4>> deprecated;
    std::vector<AliasedConfigEntry> aliases;
    // Parallel lists: the nth key belongs to the nth value. They are extended together, under the
    // lock.
    std::list<std::string> deferredKeys;
    std::list<std::string> deferredValues;
};

// Never destroyed: entries of other files may be registered or read while
// static objects are torn down at exit.
RegistryState& registry()
{
    static RegistryState* state = new RegistryState;
    return *state;
}

Poco::Util::LayeredConfiguration* layered()
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    return base != nullptr ? &base->m_config : nullptr;
}

bool findDeferred(const std::string& key, std::string& value)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto v = state.deferredValues.begin();
    for (auto k = state.deferredKeys.begin(); k != state.deferredKeys.end(); ++k, ++v)
    {
        if (*k == key)
        {
            value = *v;
            return true;
        }
    }
    return false;
}

// The caller holds the lock. A key already kept gets the new value in place, so of two values kept
// for one key the later one wins and the lists hold no key twice.
void storeDeferredLocked(RegistryState& state, const std::string& key, const std::string& value)
{
    auto v = state.deferredValues.begin();
    for (auto k = state.deferredKeys.begin(); k != state.deferredKeys.end(); ++k, ++v)
    {
        if (*k == key)
        {
            *v = value;
            return;
        }
    }
    state.deferredKeys.push_back(key);
    state.deferredValues.push_back(value);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Walks down to the keys without children and judges only those. With Server holding Web and Web
// holding Port, the recursion ends at Server.Web.Port and looks for that name among the registered
// keys.
void checkSubtree(Poco::Util::LayeredConfiguration& config, const std::string& prefix,
                  const std::vector<ConfigEntry*>& entries)
{
    Poco::Util::AbstractConfiguration::Keys children;
    config.keys(prefix, children);
    if (!children.empty())
    {
        for (const std::string& child : children)
            checkSubtree(config, prefix + "." + child, entries);
        return;
    }
    // The keyboard's mapping list is its own format, not settings.
    if (prefix == "Server.Keyboard.Mappings")
        return;
    for (ConfigEntry* entry : entries)
    {
        if (startsWith(entry->m_key, prefix))
            return;
    }
    KivLogger::warning("UNIDENTIFIED CONFIGURATION VALUE: " + prefix);
}

// Whether a text is a number the change path converts itself: a fraction
// without a size suffix (the seconds form of a time value) is left to the
// entry, which reads it exactly.
bool isPlainFraction(const std::string& text)
{
    // So "1.5" is a plain fraction, while "1.5M" and "15" are not and get converted by the caller.
    return text.find('.') != std::string::npos && text.find_first_of("kmMgG") == std::string::npos;
}

bool parseRate(const std::string& text, long long& number)
{
    try
    {
        number = stringToBitrate(text.c_str());
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

// --- AliasedConfigEntry -----------------------------------------------------

AliasedConfigEntry::AliasedConfigEntry(std::string configKey_, std::string alias_, std::string description_,
                                       std::string argName_, std::string optionName_)
    : optionName(std::move(optionName_)), alias(std::move(alias_)), configKey(std::move(configKey_)),
      description(std::move(description_)), argName(std::move(argName_))
{
}

// setOptions() offers a name with its first letter in lower case, so the name is tried again with
// that letter raised: "port" finds the alias "Port", while "pORT" does not.
bool AliasedConfigEntry::matches(const std::string& name) const
{
    if (name == alias || name == optionName)
        return true;
    if (name.empty())
        return false;
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    return upper == alias || upper == optionName;
}

// --- KivBaseConfig ----------------------------------------------------------

KivBaseConfig::KivBaseConfig(Poco::Util::LayeredConfiguration& config) : m_config(config), m_keepAlive(&config, true) {}

bool KivBaseConfig::getConfigFileEntry(int, std::string&, std::string&)
{
    return false;
}

// The first entry with a key stays. A second one with the same key is not stored and gets no kept
// value, yet the call still returns true; false means only that the entry refused the value kept
// for it.
bool KivBaseConfig::registerConfigEntry(ConfigEntry* entry)
{
    {
        RegistryState& state = registry();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (ConfigEntry* known : state.entries)
        {
            if (known->m_key == entry->m_key)
                return true;
        }
        state.entries.push_back(entry);
    }
    // Outside the lock, because findDeferred() takes the same mutex and setString() must not run
    // under it. A value kept between the two steps is still found.
    return applyDeferredUpdate(entry);
}

// Null means that no entry with exactly this key has registered yet, even if the file has a value
// for it. Aliases are not resolved here; getFullConfigKey() does that.
ConfigEntry* KivBaseConfig::getConfigEntry(const std::string& key)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (ConfigEntry* entry : state.entries)
    {
        if (entry->m_key == key)
            return entry;
    }
    return nullptr;
}

std::vector<ConfigEntry*> KivBaseConfig::configEntries()
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A copy, so callers can loop over it and call into the entries without holding the lock.
    return state.entries;
}

bool KivBaseConfig::has(const std::string& key)
{
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr)
        return false;
    try
    {
        return config->has(key);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Yields "[@OS=MacOS]" on every system; configLookupKey() hangs it on a key to prefer the value
// marked for macOS.
const std::string& KivBaseConfig::getOSSelector()
{
    static const std::string selector = std::string("[@OS=") + "MacOS" + "]";
    return selector;
}

// A row holds the present key, the older key, a warning text and "true" when the warning is to be
// logged. The first row for the key whose older key is in the configuration wins; with none the
// key comes back unchanged.
std::string KivBaseConfig::getCurrentConfigKeyName(const std::string& key, bool& deprecated)
{
    deprecated = false;
    std::vector<std::array<std::string, 4>> rows;
    {
        RegistryState& state = registry();
        std::lock_guard<std::mutex> lock(state.mutex);
        rows = state.deprecated;
    }
    for (const auto& row : rows)
    {
        if (row[0] == key && has(row[1]))
        {
            deprecated = true;
            if (row[3] == "true")
                KivLogger::warning(row[2]);
            return row[1];
        }
    }
    return key;
}

// The older name is tried only when the present key is missing. For "Server.Port" the result is
// "Server.Port[@OS=MacOS]" if that is configured, otherwise "Server.Port[@OS=]", without a test
// whether that exists. With no configuration object it is empty.
std::string KivBaseConfig::configLookupKey(const std::string& key)
{
    if (layered() == nullptr)
        return std::string();
    std::string name = key;
    if (!has(key))
    {
        bool deprecated = false;
        name = getCurrentConfigKeyName(key, deprecated);
    }
    const std::string variant = name + getOSSelector();
    if (has(variant))
        return variant;
    return name + "[@OS=]";
}

void KivBaseConfig::setDeprecatedConfigEntries(const std::vector<std::array<std::string, 4>>& entries)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.deprecated = entries;
}

void KivBaseConfig::setAliasedConfigEntries(const std::vector<AliasedConfigEntry>& entries)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.aliases = entries;
}

bool KivBaseConfig::hasFullConfigKey(const std::string& name)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const AliasedConfigEntry& alias : state.aliases)
    {
        if (alias.matches(name))
            return true;
    }
    return false;
}

// An unknown name comes back unchanged, so full keys and aliases can be passed alike. The first
// matching row wins.
std::string KivBaseConfig::getFullConfigKey(const std::string& name)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const AliasedConfigEntry& alias : state.aliases)
    {
        if (alias.matches(name))
            return alias.configKey;
    }
    return name;
}

void KivBaseConfig::setOptions(Poco::Util::OptionSet& options)
{
    std::vector<AliasedConfigEntry> aliases;
    {
        RegistryState& state = registry();
        std::lock_guard<std::mutex> lock(state.mutex);
        aliases = state.aliases;
    }
    for (const AliasedConfigEntry& alias : aliases)
    {
        // Rows without a description or an argument name are not offered as options, though
        // hasFullConfigKey() still knows them.
        if (alias.description.empty() || alias.argName.empty())
            continue;
        std::string name = alias.optionName.empty() ? alias.alias : alias.optionName;
        if (!name.empty())
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        options.addOption(Poco::Util::Option(name, "", alias.description + " (" + alias.configKey + ")", false)
                              .repeatable(false)
                              .argument(alias.argName, true));
    }
}

void KivBaseConfig::setConfigFileLoadedStatus(const std::string& path, bool loaded)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    (loaded ? state.filesLoaded : state.filesNotLoaded).push_back(path);
}

std::string KivBaseConfig::xmlConfigName()
{
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr)
    {
        std::cout << "m_baseConfig is NULL" << std::endl;
        return std::string();
    }
    std::string folder = config->getString("application.configDir", "");
    if (folder.empty() || folder.back() != '/')
        folder += "/";
    return folder + config->getString("application.baseName", "") + ".xml";
}

std::string KivBaseConfig::getSystemConfigFileName(Poco::Util::LayeredConfiguration& config, const std::string& name)
{
    const std::string base = name.empty() ? config.getString("application.baseName", "") : name;
    // No separator is added, so application.configDir has to end with its own. A given name gets
    // ".xml" appended, unlike in getUserConfigFileName().
    return config.getString("application.configDir", "") + base + ".xml";
}

std::string KivBaseConfig::getUserConfigFileName(Poco::Util::LayeredConfiguration& config, const std::string& name)
{
    const std::string file =
        name.empty() ? config.getString("application.baseName", "") + ".xml" : Poco::Path(name).getFileName();
    return Poco::Path::home() + file;
}

// The process environment comes first; the configuration's "system.env." keys are asked only when
// it lacks the name. An exception from the configuration counts as not found.
bool KivBaseConfig::getProgEnvVar(const std::string& name, std::string& value)
{
    if (Poco::Environment::has(name))
    {
        value = Poco::Environment::get(name);
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Environment variable '" + name + "' not found");
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr)
        return false;
    const std::string key = "system.env." + name;
    try
    {
        if (config->has(key))
        {
            value = config->getString(key);
            return true;
        }
    }
    catch (const Poco::Exception&)
    {
    }
    KIV_COMP_TRACE(KIV_COMP_CONF, "Environment variable '" + name + "' not found");
    value.clear();
    return false;
}

void KivBaseConfig::logConfigFiles()
{
    std::list<std::string> loaded;
    std::list<std::string> notLoaded;
    {
        RegistryState& state = registry();
        std::lock_guard<std::mutex> lock(state.mutex);
        loaded = state.filesLoaded;
        notLoaded = state.filesNotLoaded;
    }
    // Once a file was loaded, the missing ones go to the trace level; with none loaded they are
    // reported at the debug level.
    if (!loaded.empty())
    {
        for (const std::string& path : loaded)
            KIV_COMP_DEBUG(KIV_COMP_CONF, "Config file loaded: '" + path + "'");
        for (const std::string& path : notLoaded)
            KIV_COMP_TRACE(KIV_COMP_CONF, "Config file not found '" + path + "'");
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Started without config file");
    for (const std::string& path : notLoaded)
        KIV_COMP_DEBUG(KIV_COMP_CONF, "Config file not found '" + path + "'");
}

// Judges against the entries registered so far. Since settings register at first use, one that has
// not been used yet can be reported as unidentified too, so the moment of the call matters.
void KivBaseConfig::logUnusedConfigVars(bool server)
{
    Poco::Util::LayeredConfiguration* config = layered();
    if (config == nullptr)
        return;
    const std::vector<ConfigEntry*> entries = configEntries();
    checkSubtree(*config, "Server", entries);
    checkSubtree(*config, server ? "openSSL.server" : "openSSL.client", entries);
}

void KivBaseConfig::dumpVars()
{
    for (ConfigEntry* entry : configEntries())
    {
        const bool exposed = (entry->m_flags & ConfigEntry::FLAG_EXPOSED) != 0;
        KIV_COMP_DEBUG(KIV_COMP_CONF, "Got " + entry->m_section + "." + entry->m_key + " " +
                                          loggableConfigText(entry, entry->configValue()) + " " +
                                          loggableConfigText(entry, entry->defaultValueStr()) + " '" +
                                          (exposed ? "exposed" : "not exposed") + "' " +
                                          std::to_string(entry->configVarType()));
        if (entry->isEnumType())
        {
            ConfigEnumValues values = entry->getEnumValues();
            if (values)
            {
                for (const std::string& value : *values)
                    KIV_COMP_DEBUG(KIV_COMP_CONF, "  Allowed value " + value);
            }
        }
        else if (entry->hasRange())
        {
            const int min = entry->getRangeMin();
            const int max = entry->getRangeMax();
            // NO_BOUND is a marker and not a limit, so a side that carries it is left out of the
            // line.
            if (min == ConfigEntry::NO_BOUND)
                KIV_COMP_DEBUG(KIV_COMP_CONF, "  Max.: " + std::to_string(max));
            else if (max == ConfigEntry::NO_BOUND)
                KIV_COMP_DEBUG(KIV_COMP_CONF, "  Min.: " + std::to_string(min));
            else
                KIV_COMP_DEBUG(KIV_COMP_CONF, "  Range [" + std::to_string(min) + " to " + std::to_string(max) + "]");
        }
    }
}

// --- run-time changes -------------------------------------------------------

namespace {

// The reason a change callback gave for refusing, on the thread that runs
// the change; empty while none has.
thread_local std::string t_changeRefusal;

} // namespace

// Meant for a change callback, on the thread that runs it: the reason replaces the general error
// text if the callback then returns false. With a true result it is dropped.
void KivBaseConfig::refuseChange(const std::string& reason)
{
    t_changeRefusal = reason;
}

// Checks first, change last: until the callback or setString() runs, a refusal leaves the setting
// as it was, with the reason in message and in the log. restart and newSession are only handed to
// the callback; without one they keep the caller's values.
bool KivBaseConfig::updateConfigValue(const std::string& key, const std::string& value, std::string& message,
                                      bool& restart, bool& newSession, bool fromWebApi)
{
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr)
    {
        message = "Can't find config key '" + key + "'";
        KivLogger::error("Update config value: " + message);
        return false;
    }
    // The web page may change only what it shows; internal settings, secrets
    // and switches of other subsystems stay with their owners.
    if (fromWebApi && (entry->m_flags & ConfigEntry::FLAG_EXPOSED) == 0)
    {
        message = "Changing config key '" + key + "' is not allowed";
        KivLogger::error("Update config value: " + message);
        return false;
    }
    // What the file can't carry exactly would either stop the next start or
    // come back as another value: refused before anything takes effect.
    const std::string problem = xmlTextProblem(value);
    if (!problem.empty())
    {
        message = "The value for config key '" + key + "' can't be saved in the configuration file: " + problem;
        KivLogger::error("Update config value: " + message);
        return false;
    }
    const std::string shown = loggableConfigText(entry, value);
    const std::string illegalSyntax = "Illegal number syntax in value '" + shown + "' for config setting " + key +
                                      ".  Keeping value '" + loggableConfigText(entry, entry->toString()) + "'";
    if (entry->hasRange())
    {
        long long number = 0;
        if (!parseRate(value, number))
        {
            message = illegalSyntax;
            KivLogger::error("Update config value: " + message);
            return false;
        }
        const int min = entry->getRangeMin();
        const int max = entry->getRangeMax();
        // Both bounds are inclusive: with a maximum of 100, 100 passes and 101 does not. The
        // comparison is made in long long, so a number beyond int is refused by a bound and not
        // wrapped past it.
        if (min != ConfigEntry::NO_BOUND && number < min)
        {
            message =
                "Value '" + value + "' is too low for '" + key + "', min. allowed value is " + std::to_string(min);
            KivLogger::error("Update config value: " + message);
            return false;
        }
        if (max != ConfigEntry::NO_BOUND && number > max)
        {
            message =
                "Value '" + value + "' is too high for '" + key + "', max. allowed value is " + std::to_string(max);
            KivLogger::error("Update config value: " + message);
            return false;
        }
    }
    else if (entry->isEnumType())
    {
        ConfigEnumValues allowed = entry->getEnumValues();
        const bool found = entry->allowsValue(value);
        std::string list;
        if (allowed)
        {
            for (const std::string& candidate : *allowed)
            {
                if (!list.empty())
                    list += ", ";
                list += "'" + candidate + "'";
            }
        }
        if (!found)
        {
            message =
                "Invalid value '" + value + "' for key '" + key + "', only the following values are accepted: " + list;
            KivLogger::error("Update config value: " + message);
            return false;
        }
    }

    std::string newText = value;
    // Such entries receive plain digits, with a size suffix already worked out. A text such as
    // "0.5" goes on as typed.
    if (entry->configVarType() == 1 && !isPlainFraction(value))
    {
        long long number = 0;
        if (!parseRate(value, number))
        {
            message = illegalSyntax;
            KivLogger::error("Update config value: " + message);
            return false;
        }
        newText = std::to_string(number);
    }

    // A callback takes over the whole change: setString() is not called here, so storing the value
    // is up to the callback.
    ConfigChangeCallback callback = entry->m_changeCallback.load();
    if (callback != nullptr)
    {
        // Cleared first so that a reason left by an earlier call on this thread can't be reported
        // for this one.
        t_changeRefusal.clear();
        const bool changed = callback(key, newText, restart, newSession);
        std::string refusal;
        refusal.swap(t_changeRefusal);
        if (!changed)
        {
            message = !refusal.empty() ? refusal
                                       : "Internal error occured changing key '" + key + "' with value '" + shown + "'";
            KivLogger::error("Update config value: " + message);
            return false;
        }
        KIV_COMP_DEBUG(KIV_COMP_CONF, "Successfully configured  '" + key + "' to value '" + shown + "'");
        return true;
    }
    if (!entry->setString(newText))
    {
        message = "Internal error occured setting key '" + key + "' to '" + shown + "'";
        KivLogger::error("Update config value: " + message);
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Successfully modified  '" + key + "' to value '" + shown + "'");
    return true;
}

// Ties a change to its save: the value is live before the file is written, and after a failed
// write the previous one is set again. True means that both succeeded. The lock is not recursive,
// so neither check nor a change callback may call this method again.
bool KivBaseConfig::changeAndSave(const std::string& key, const std::string& value, std::string& message, bool& restart,
                                  bool& newSession, const std::function<std::string()>& check)
{
    // Another change between this one and its save would be written, or put
    // back, with it.
    static std::mutex changeMutex;
    std::lock_guard<std::mutex> changing(changeMutex);
    if (check)
    {
        // Run under the lock, so that no other changeAndSave() comes between the check and the
        // change it allows.
        message = check();
        if (!message.empty())
        {
            KivLogger::error("Update config value: " + message);
            return false;
        }
    }
    ConfigEntry* entry = getConfigEntry(key);
    // Taken before the change, as the entry holds the new value afterwards. With an unknown key it
    // stays empty and updateConfigValue() refuses.
    const std::string previous = entry != nullptr ? entry->configValue() : std::string();
    if (!updateConfigValue(key, value, message, restart, newSession, true))
        return false;
    std::string error;
    if (writeConfigFile(std::string(), true, error))
        return true;
    std::string ignored;
    bool restartIgnored = false;
    bool newSessionIgnored = false;
    // The old value goes the same way, callback included, so that whatever followed the change can
    // follow it back. The web restriction is off for this internal step, and the flags go to
    // throwaway variables to leave the caller's alone.
    if (!updateConfigValue(key, previous, ignored, restartIgnored, newSessionIgnored, false))
        KivLogger::error("Can't put back the value of '" + key + "' after its save failed: " + ignored);
    message = error + ".  The change of '" + key + "' was not made.";
    KivLogger::error("Update config value: " + message);
    return false;
}

// Sets a registered entry by key or alias. For a key nobody registered the answer is false even
// when defer has the value kept for later, so false alone does not mean that the value was lost.
bool KivBaseConfig::updateConfigEntry(const std::string& key, const std::string& value, bool defer)
{
    const std::string fullKey = getFullConfigKey(key);
    ConfigEntry* entry = nullptr;
    {
        RegistryState& state = registry();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (ConfigEntry* known : state.entries)
        {
            if (known->m_key == fullKey)
            {
                entry = known;
                break;
            }
        }
        // Kept under the same lock as the lookup, so that an entry that
        // registers meanwhile still finds the value.
        if (entry == nullptr)
        {
            if (defer)
                storeDeferredLocked(state, fullKey, value);
            return false;
        }
    }
    if (!entry->setString(value))
        return false;
    applyDeferredUpdate(entry);
    return true;
}

// The second call goes by key: should no entry be registered under it, the value is kept and
// reaches the one that registers later.
bool KivBaseConfig::updateConfigEntry(ConfigEntry* entry, const std::string& value)
{
    const bool result = entry->setString(value);
    if (result)
        updateConfigEntry(entry->m_key, value, true);
    return result;
}

bool KivBaseConfig::revokeConfigEntry(const std::string& key)
{
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr)
        return false;
    entry->m_inConfig = false;
    return true;
}

// Reads the setting from the file on disk, not from the loaded configuration. True means that the
// text differed and the entry took it; an unknown key, a missing value and an unchanged one all
// give false. A file that can't be read or parsed throws to the caller.
bool KivBaseConfig::refreshEntry(const std::string& key)
{
    ConfigEntry* entry = getConfigEntry(key);
    if (entry == nullptr)
        return false;
    Poco::AutoPtr<Poco::Util::XMLConfiguration> file(new Poco::Util::XMLConfiguration(xmlConfigName()));
    if (!file->has(key))
        return false;
    const std::string text = Poco::trim(file->getString(key));
    if (text != entry->configValue())
        return entry->setString(text);
    return false;
}

// --- file writing -----------------------------------------------------------

namespace {

// The active values the writer on this thread has written so far; null while
// no write runs on it.
thread_local std::vector<std::pair<std::string, std::string>>* t_activeValues = nullptr;

// Why the file just written would not give the start what was written, or
// empty: it does not parse, or a value reads back otherwise.
std::string readBackProblem(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values)
{
    Poco::AutoPtr<Poco::Util::XMLConfiguration> file;
    try
    {
        file = new Poco::Util::XMLConfiguration(path);
    }
    catch (const Poco::Exception& e)
    {
        return "it would not be readable (" + e.displayText() + ")";
    }
    for (const auto& written : values)
    {
        std::string read;
        try
        {
            // The raw text, because getString() would expand ${...} references and a value holding
            // one would seem changed.
            read = file->getRawString(written.first);
        }
        catch (const Poco::Exception&)
        {
            return "it would not hold '" + written.first + "'";
        }
        if (read != written.second)
        {
            ConfigEntry* entry = KivBaseConfig::getConfigEntry(written.first);
            // The reason ends up in the log and in the caller's message, so a value that must not
            // be shown is left out.
            if (entry != nullptr && !entry->valueLoggable())
                return "'" + written.first + "' would read back as another value";
            return "'" + written.first + "' would read back as '" + read + "' instead of '" + written.second + "'";
        }
    }
    return std::string();
}

} // namespace

// For the code that writes an entry, with the text the reader should return; readBackProblem()
// checks each noted pair. On a thread that is not saving it does nothing.
void KivBaseConfig::noteActiveValue(const std::string& key, const std::string& text)
{
    if (t_activeValues != nullptr)
        t_activeValues->emplace_back(key, text);
}

void KivBaseConfig::setWriteFullConfig()
{
    m_whatToWrite = 8;
}

// Levels below 2 are written in any case, level 2 only when the value is not the default, and
// higher ones only after setWriteFullConfig(), which nothing here takes back.
bool KivBaseConfig::isWritable(ConfigEntry* entry)
{
    const int level = entry->m_writeLevel;
    return level < 2 || (level == 2 && !entry->m_isDefault) || m_whatToWrite == 8;
}

// Tells whether a section or anything below it has something to write, so that the writer can
// leave out empty tags. depth is the number of key parts in section. For an entry with the parts
// Server, Web and Port, the call for Server at depth 1 collects Web and goes on with Server.Web at
// depth 2.
bool KivBaseConfig::testConfigLevel(const std::string& section, int depth)
{
    const std::vector<ConfigEntry*> entries = configEntries();
    for (ConfigEntry* entry : entries)
    {
        // Level 4 does not justify a tag by itself, even when the full configuration is written.
        if (entry->m_section == section && entry->m_writeLevel != 4 && isWritable(entry))
            return true;
    }
    std::vector<std::string> names;
    for (ConfigEntry* entry : entries)
    {
        // Needs a part at index depth and at least one more behind it: at depth 1 a key of two
        // parts lies directly in the section and names no subsection.
        if (entry->m_numKeyParts <= depth + 1)
            continue;
        if (section.size() >= 8193)
        {
            KivLogger::critical("KivBaseConfig path too long: " + section);
            continue;
        }
        if (!startsWith(entry->m_section, section))
            continue;
        const std::string& name = entry->m_keyParts[static_cast<std::size_t>(depth)];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    for (const std::string& name : names)
    {
        if (testConfigLevel(section + "." + name, depth + 1))
            return true;
    }
    return false;
}

// Copies the file to the first free numbered name, such as path.3 beside path.1 and path.2; with
// all 999 taken the last is used again. False covers both nothing to copy and a failed copy, and
// writeConfigFile() goes on without a backup in either case.
bool KivBaseConfig::backupExistingConfig(const std::string& path, std::string& backup)
{
    backup.clear();
    if (checkFileAttributes(path, EXISTS) != 0)
        return false;
    for (int n = 1; n <= 999; ++n)
    {
        backup = path + "." + std::to_string(n);
        struct stat st;
        // lstat() also sees a link that points nowhere, so such a name counts as taken.
        if (lstat(backup.c_str(), &st) != 0)
            break;
    }
    FILE* source = kivOpenFile(path, OPEN_READ, true, false, false);
    if (source == nullptr)
    {
        KivLogger::error("Can't open config '" + path + "'");
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Opened config to backup: '" + path + "'");
    FILE* target = kivOpenFile(backup, OPEN_WRITE, true, false, false);
    if (target == nullptr)
    {
        KivLogger::error("Can't open backup file: '" + backup + "'");
        std::fclose(source);
        return false;
    }
    // The configuration holds password hashes: an overwritten old backup
    // must not keep a wider mode than a new one gets.
    fchmod(fileno(target), 0600);
    KIV_COMP_DEBUG(KIV_COMP_CONF, "Opened backup location: '" + backup + "'");
    char block[512];
    std::size_t count = 0;
    bool copied = true;
    while (copied && (count = std::fread(block, 1, sizeof(block), source)) > 0)
        copied = std::fwrite(block, 1, count, target) == count;
    // fwrite() may only have filled a buffer; a full disk can show up first in the flush or the
    // sync.
    copied = copied && !std::ferror(source) && std::fflush(target) == 0 && fsync(fileno(target)) == 0;
    std::fclose(source);
    // fclose() stands first so that the target is closed even when the copy has already failed.
    copied = std::fclose(target) == 0 && copied;
    if (!copied)
    {
        // A full disk: half a backup is no backup, and must not be kept as one.
        const int err = errno;
        std::remove(backup.c_str());
        KivLogger::error("Can't write backup file: '" + backup + "' '" + std::strerror(err) + "'");
        return false;
    }
    return true;
}

// True only for two files that opened and match byte for byte. writeConfigFile() deletes the
// backup on true, so an unreadable file has to count as different.
bool KivBaseConfig::compareBackupConfig(const std::string& path, const std::string& backup)
{
    if (checkFileAttributes(path, EXISTS) != 0)
    {
        KivLogger::error("Can't open config '" + path + "'");
        return false;
    }
    if (checkFileAttributes(backup, EXISTS) != 0)
    {
        KivLogger::error("Can't open backup config '" + backup + "'");
        return false;
    }
    FILE* file = kivOpenFile(path, OPEN_READ, true, false, false);
    if (file == nullptr)
    {
        KivLogger::error("Can't open config '" + path + "'");
        return false;
    }
    FILE* copy = kivOpenFile(backup, OPEN_READ, true, false, false);
    if (copy == nullptr)
    {
        KivLogger::error("Can't open backup file: '" + backup + "'");
        std::fclose(file);
        return false;
    }
    bool equal = true;
    for (;;)
    {
        const int a = std::fgetc(file);
        const int b = std::fgetc(copy);
        if (a != b)
        {
            equal = false;
            break;
        }
        // Reached only with equal results, so EOF here means that both files ended together; a
        // shorter file has already failed the comparison above.
        if (a == EOF)
            break;
    }
    std::fclose(file);
    std::fclose(copy);
    return equal;
}

// The order matters: back up, write a temporary file, read it back, rename it over the old one,
// then drop the backup if nothing changed. Until the rename the old file is untouched. An empty
// path means xmlConfigName(). Exceptions raised while writing are caught and become false with a
// text in error.
bool KivBaseConfig::writeConfigFile(std::string path, bool backup, std::string& error)
{
    if (path.empty())
        path = xmlConfigName();
    if (path.find("AppData") != std::string::npos)
    {
        Poco::Util::LayeredConfiguration* config = layered();
        path = (config != nullptr ? config->getString("application.baseName", "") : std::string()) + ".xml";
    }
    // One save at a time: two would pick the same backup number, and one
    // could overwrite or delete the backup the other made.
    static std::mutex saveMutex;
    std::lock_guard<std::mutex> saving(saveMutex);
    KivLogger::information("Writing config file '" + path + "'");
    const std::string failure = "Can't open configuration file '" + path + "' for writing";
    std::string temporary;
    std::string backupPath;
    bool backedUp = false;
    try
    {
        KivBaseConfig* base = m_baseConfig.load();
        if (base == nullptr)
            throw Poco::IllegalStateException("no configuration object");
        backedUp = backup && backupExistingConfig(path, backupPath);

        // The new file is written beside the old one and renamed over it, so
        // that a failed write never leaves half a configuration.
        std::vector<char> name(path.begin(), path.end());
        // mkostemp() replaces the six X in place, hence the writable buffer with its own
        // terminator. The temporary lies in the same folder because rename() can't cross file
        // systems, and the mode 0600 it is created with goes over to the configuration.
        const std::string suffix = ".new-XXXXXX";
        name.insert(name.end(), suffix.begin(), suffix.end());
        name.push_back('\0');
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
        {
            error = failure;
            KivLogger::error(error);
            return false;
        }
        // From here on the outer handler deletes the temporary; clearing this name calls that off.
        temporary = name.data();
        FILE* file = fdopen(fd, "w");
        if (file == nullptr)
        {
            close(fd);
            throw Poco::IOException("fdopen");
        }
        std::vector<std::pair<std::string, std::string>> activeValues;
        // noteActiveValue() fills this local list through the thread's pointer. The pointer has to
        // be null again before the list goes out of scope, on the exception path too.
        t_activeValues = &activeValues;
        try
        {
            std::fputs("<config>\n", file);
            for (int index = 0; base->getConfTags(index) != nullptr; ++index)
            {
                const std::string tag = base->getConfTags(index);
                // Depth 1 because a tag is the first key part; a tag with nothing to write gets no
                // element at all.
                if (!testConfigLevel(tag, 1))
                    continue;
                std::fprintf(file, "  <%s>\n", tag.c_str());
                base->writeConfigFileEntries(file, tag, 1);
                std::fprintf(file, "  </%s>\n", tag.c_str());
            }
            std::fputs("</config>\n", file);
        }
        catch (...)
        {
            t_activeValues = nullptr;
            std::fclose(file);
            throw;
        }
        t_activeValues = nullptr;
        // The data must reach the disk before the rename, or a crash could leave the
        // configuration's name on an empty file.
        const bool written = std::fflush(file) == 0 && fsync(fileno(file)) == 0 && !std::ferror(file);
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed)
            throw Poco::IOException("write");
        // The start reads the file with this reader and stops at what it
        // can't read: a file it would not read as written never replaces
        // one it can.
        const std::string problem = readBackProblem(temporary, activeValues);
        if (!problem.empty())
        {
            unlink(temporary.c_str());
            temporary.clear();
            // path is still the old file here, so a good backup equals it and can go.
            if (backedUp && compareBackupConfig(path, backupPath))
                std::remove(backupPath.c_str());
            error = "The configuration file '" + path + "' was kept as it was: as written, " + problem;
            KivLogger::error(error);
            return false;
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw Poco::IOException("write");
        temporary.clear();

        // path is the new file now: equality means that the save changed nothing and the backup
        // would only duplicate it.
        if (backedUp && compareBackupConfig(path, backupPath))
        {
            if (std::remove(backupPath.c_str()) != 0)
                KivLogger::error(std::string("Can't delete backup '") + std::strerror(errno) + "'");
        }
        return true;
    }
    catch (...)
    {
        if (!temporary.empty())
            unlink(temporary.c_str());
        // The old configuration stays, so its fresh copy is not needed.
        if (backedUp && compareBackupConfig(path, backupPath))
            std::remove(backupPath.c_str());
        error = failure;
        KivLogger::error(error);
        return false;
    }
}

// Only keeps the value, even if the entry is already registered; it takes effect at registration
// or with the next applyDeferredUpdate().
void storeDeferredUpdate(const std::string& key, const std::string& value)
{
    RegistryState& state = registry();
    std::lock_guard<std::mutex> lock(state.mutex);
    storeDeferredLocked(state, key, value);
}

// True also when no value was kept. The kept value is not removed, so a later call applies it
// again. After a refusal the warning names the value the entry then holds.
bool applyDeferredUpdate(ConfigEntry* entry)
{
    std::string value;
    if (!findDeferred(entry->m_key, value))
        return true;
    if (entry->setString(value))
    {
        KIV_COMP_DEBUG(KIV_COMP_CONF, entry->m_key + " set by command line option");
        return true;
    }
    KivLogger::warning(entry->m_key + ": invalid command line option, reverting to " +
                       loggableConfigText(entry, entry->toString()));
    return false;
}

// Masks by entry and not by content: the text may be the current, the new or the default value of
// the setting.
std::string loggableConfigText(ConfigEntry* entry, const std::string& text)
{
    return entry->valueLoggable() ? text : std::string("***");
}

} // namespace kiv
