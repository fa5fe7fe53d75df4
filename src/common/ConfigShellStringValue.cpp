/*
 * Keeps a text with environment references beside its cleaned expansion. Loading and setting both
 * pass through the virtual setAndValidate under m_changeMutex, so a subclass changes what is
 * stored by overriding that one method. Readers take the cells without that mutex, and value()
 * fills in an expansion that is still missing.
 */
#include "ConfigShellStringValue.h"

#include "KivBaseRunConfig.h"

#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

namespace {

std::string cleanExpansion(const std::string& text)
{
    return KivBaseRunConfig::cleanPath(KivBaseRunConfig::expandEnvironmentString(text));
}

} // namespace

ConfigShellStringValue::ConfigShellStringValue(std::string key, std::string defaultText, unsigned int flags,
                                               unsigned long long componentMask)
    : ConfigValue<std::string>(std::move(key), defaultText, flags, componentMask), m_rawDefault(defaultText)
{
}

std::string ConfigShellStringValue::value()
{
    std::string expanded = m_expanded.load();
    // Empty means not expanded yet; the result is kept, so later calls skip the expansion.
    if (expanded.empty())
    {
        expanded = cleanExpansion(m_value.load());
        m_expanded.store(expanded);
    }
    return expanded;
}

bool ConfigShellStringValue::checkNewValue(std::string text)
{
    // The expansions are compared, not the raw texts: with HOME set to /home/a, "${HOME}/x" and
    // "/home/a/x" would both count as the default.
    const std::string candidate = cleanExpansion(text);
    std::string expandedDefault = m_expandedDefault.load();
    if (expandedDefault.empty())
    {
        expandedDefault = cleanExpansion(m_rawDefault.load());
        m_expandedDefault.store(expandedDefault);
    }
    if (candidate != expandedDefault && !isQuiet())
        logTextChange(text, m_showValue, false);
    m_isDefault = candidate == expandedDefault;
    return true;
}

bool ConfigShellStringValue::setAndValidate(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    // An unchanged raw text keeps the expansion it has, even if the environment has changed since.
    if (text == m_value.load())
        return true;
    checkNewValue(text);
    m_expanded.store(cleanExpansion(text));
    m_value.store(text);
    return true;
}

bool ConfigShellStringValue::setString(std::string text)
{
    // The mutex is recursive because setAndValidate locks it again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const bool result = setAndValidate(std::move(text));
    if (result)
        m_inConfig = true;
    return result;
}

std::string ConfigShellStringValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    // The raw default stands in when there is no base configuration or the key is absent from it.
    std::string text = m_rawDefault.load();
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
        text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), text);
    setAndValidate(text);
    m_loaded = true;
    return m_value.load();
}

bool operator==(const ConfigShellStringValue& entry, const std::string& text)
{
    return entry.m_value.load() == text;
}

bool operator!=(const ConfigShellStringValue& entry, const std::string& text)
{
    return !(entry == text);
}

} // namespace kiv
