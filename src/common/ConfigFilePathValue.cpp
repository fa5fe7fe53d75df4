/*
 * Keeps a path setting as a resolved path in m_value and its default as the unresolved text in
 * m_rawDefault. Loading trims the configured text and hands it to setString, which resolves it
 * through the virtual baseDir, so a derived class changes the folder by overriding that one
 * method. configValue() goes the other way and strips the folder again.
 */
#include "ConfigFilePathValue.h"

#include "KivBaseRunConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

namespace {

// Exactly the ASCII white space that a file value may carry around it.
std::string trimAscii(const std::string& text)
{
    static const char* const spaces = " \t\n\v\f\r";
    const std::string::size_type first = text.find_first_not_of(spaces);
    if (first == std::string::npos)
        return std::string();
    const std::string::size_type last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

} // namespace

// defaultText is copied twice rather than moved, because the base class and m_rawDefault both need
// it.
ConfigFilePathValue::ConfigFilePathValue(std::string key, std::string defaultText, unsigned int flags,
                                         unsigned long long componentMask)
    : ConfigValue<std::string>(std::move(key), defaultText, flags, componentMask), m_rawDefault(defaultText)
{
    m_showValue = true;
}

std::string ConfigFilePathValue::baseDir(std::string)
{
    return KivBaseRunConfig::binPath();
}

std::string ConfigFilePathValue::resolve(const std::string& text)
{
    bool absolute = false;
    try
    {
        absolute = Poco::Path(text).isAbsolute();
    }
    catch (const Poco::Exception&)
    {
        // A text that Poco cannot parse as a path counts as relative.
        absolute = false;
    }
    // Plain concatenation, so the base folder must bring its own trailing separator: "/srv/" and
    // "a.txt" give "/srv/a.txt".
    return absolute ? text : baseDir(text) + text;
}

std::string ConfigFilePathValue::fileName()
{
    try
    {
        return Poco::Path(m_value.load()).getFileName();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

bool ConfigFilePathValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const std::string resolved = resolve(text);
    // Both sides are resolved, so a relative default and its absolute form count as the same
    // value.
    m_isDefault = resolved == resolve(m_rawDefault.load());
    const std::string current = m_value.load();
    if (resolved != resolve(current) && !isQuiet())
    {
        KIV_COMP_DEBUG(KIV_COMP_CONF,
                       changeWord() + " value '" + m_key + " changed value '" + current + "' => '" + text + "'");
    }
    m_value.store(resolved);
    m_inConfig = true;
    m_loaded = true;
    return true;
}

bool ConfigFilePathValue::checkNewValue(std::string text)
{
    if (text != m_value.load() && !isQuiet())
        logTextChange(text, m_showValue, false);
    m_isDefault = text == m_rawDefault.load();
    return true;
}

std::string ConfigFilePathValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    std::string text = m_rawDefault.load();
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
        text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), text);
    // setString does not trim, so blanks around a configured name have to go here, or they would
    // become part of the path.
    setString(trimAscii(text));
    return m_value.load();
}

std::string ConfigFilePathValue::configValue()
{
    const std::string base = baseDir(fileName());
    if (base.size() == 8192)
        KivLogger::critical("Config path too long: " + base);
    const std::string current = m_value.load();
    // A plain prefix comparison; a path outside the base folder is returned whole.
    if (current.compare(0, base.size(), base) == 0)
        return current.substr(base.size());
    return current;
}

void ConfigFilePathValue::writeToConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_inConfig = true;
    // Turns a still relative default into its full path before value() is stored. An absolute path
    // passes unchanged, and the recursive mutex lets setString lock again.
    setString(m_value.load());
    ConfigEntry::writeToConfig();
}

} // namespace kiv
