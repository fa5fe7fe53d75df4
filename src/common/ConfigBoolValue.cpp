/*
 * Holds a boolean setting that can be read from the configuration or changed at run time.
 * setString, set and loadConfig call checkNewValue before storing, while m_value still has the old
 * state to compare with, and do both under m_changeMutex. Reads go through get, and the conversion
 * operator adds the m_error latch on top.
 */
#include "ConfigBoolValue.h"

#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

ConfigBoolValue::ConfigBoolValue(std::string key, bool defaultValue, unsigned int flags,
                                 unsigned long long componentMask)
    : ConfigValue<bool>(std::move(key), defaultValue, flags, componentMask)
{
}

std::string ConfigBoolValue::defaultValueStr()
{
    return BOOLTOSTD(m_default.load());
}

std::string ConfigBoolValue::value()
{
    return BOOLTOSTD(m_value.load());
}

bool ConfigBoolValue::checkNewValue(bool b)
{
    const bool atDefault = b == m_default.load();
    m_isDefault = atDefault;
    if (b != m_value.load() && !isQuiet())
    {
        KIV_COMP_DEBUG(KIV_COMP_CONF,
                       changeWord() + " value '" + m_key + "' => '" + BOOLTOSTD(b) + (atDefault ? "' (default)" : "'"));
    }
    return true;
}

// Text that is no boolean returns false and leaves value and flags untouched, with no warning.
bool ConfigBoolValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    bool b = false;
    if (!Poco::NumberParser::tryParseBool(text, b))
        return false;
    checkNewValue(b);
    m_value.store(b);
    m_inConfig = true;
    return true;
}

bool ConfigBoolValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const bool fallback = m_default.load();
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base == nullptr)
    {
        // m_loaded stays unset here, so the configuration can still be read once its object
        // exists.
        m_value.store(fallback);
        return fallback;
    }
    const std::string lookup = KivBaseConfig::configLookupKey(m_key);
    bool b = fallback;
    // "default" stands for a missing key, and the same word written in the configuration also
    // selects the default.
    const std::string text = base->m_config.getString(lookup, "default");
    if (text != "default")
    {
        try
        {
            b = base->m_config.getBool(lookup, fallback);
        }
        catch (const Poco::SyntaxException&)
        {
            // An empty element or a word that is no boolean.
            KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Using default value '" +
                               BOOLTOSTD(fallback) + "'");
            m_invalid = true;
            b = fallback;
        }
    }
    checkNewValue(b);
    m_value.store(b);
    m_loaded = true;
    return b;
}

// get runs even while the latch is set; the latch only masks the result, so clearing it brings the
// configured value back.
ConfigBoolValue::operator bool()
{
    const bool v = get();
    return m_error ? false : v;
}

bool ConfigBoolValue::set(bool b)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    checkNewValue(b);
    m_value.store(b);
    m_inConfig = true;
    return true;
}

// The base class is asked as soon as the value is loaded or a configuration object exists.
bool ConfigBoolValue::get()
{
    if (!m_loaded.load() && KivBaseConfig::m_baseConfig.load() == nullptr)
        return loadConfig();
    return ConfigValue<bool>::get();
}

} // namespace kiv
