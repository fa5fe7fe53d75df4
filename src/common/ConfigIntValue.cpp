#include "ConfigIntValue.h"

#include "KivConversions.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

namespace {

int sizeTextToInt(const std::string& text)
{
    try
    {
        return static_cast<int>(stringToBitrate(text.c_str()));
    }
    catch (const std::exception&)
    {
        // A declared default that is no size is a programming error; the
        // setting then starts at 0 rather than ending the process.
        return 0;
    }
}

} // namespace

ConfigIntValue::ConfigIntValue(std::string key, int defaultValue, int min, int max, unsigned int flags,
                               unsigned long long componentMask)
    : ConfigValue<int>(std::move(key), defaultValue, flags, componentMask), m_min(min), m_max(max)
{
}

ConfigIntValue::ConfigIntValue(std::string key, std::string defaultText, int min, int max, unsigned int flags,
                               unsigned long long componentMask)
    : ConfigValue<int>(std::move(key), sizeTextToInt(defaultText), flags, componentMask), m_min(min), m_max(max)
{
}

ConfigIntValue::ConfigIntValue(int value)
    : ConfigValue<int>(std::string(), value, 1, 0), m_min(NO_BOUND), m_max(NO_BOUND)
{
}

ConfigIntValue& ConfigIntValue::operator=(const ConfigIntValue& other)
{
    if (this == &other)
        return *this;
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_value.store(other.m_value.load());
    m_min = other.m_min.load();
    m_max = other.m_max.load();
    return *this;
}

std::string ConfigIntValue::defaultValueStr()
{
    return std::to_string(m_default.load());
}

bool ConfigIntValue::hasRange()
{
    return m_min != NO_BOUND || m_max != NO_BOUND;
}

std::string ConfigIntValue::value()
{
    return std::to_string(m_value.load());
}

bool ConfigIntValue::checkNewValue(int v)
{
    const int min = m_min;
    const int max = m_max;
    if (min != NO_BOUND && v < min)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(v) + "' is set too low.");
        return false;
    }
    if (max != NO_BOUND && v > max)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(v) + "' is set too high.");
        return false;
    }
    if (v != m_value.load() && !isQuiet())
        logChange(std::to_string(v));
    m_isDefault = v == m_default.load();
    return true;
}

bool ConfigIntValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    int v = 0;
    if (!Poco::NumberParser::tryParse(text, v, ','))
    {
        KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + m_key +
                           ".  Keeping value '" + value() + "'");
        m_invalid = true;
        return false;
    }
    if (!checkNewValue(v))
    {
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Keeping value '" +
                           value() + "'");
        m_invalid = true;
        return false;
    }
    m_value.store(v);
    m_inConfig = true;
    return true;
}

int ConfigIntValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const int fallback = m_default.load();
    int v = fallback;
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
    {
        const std::string lookup = KivBaseConfig::configLookupKey(m_key);
        try
        {
            v = base->m_config.getInt(lookup, fallback);
        }
        catch (const Poco::SyntaxException&)
        {
            // Letters in a number: the file's text is refused like an
            // out-of-range value, and the default stays.
            KivLogger::warning("Illegal value '" + base->m_config.getString(lookup, "") + "' for config setting " +
                               m_key + ".  Using default value '" + std::to_string(fallback) + "'");
            m_invalid = true;
            m_value.store(fallback);
            m_loaded = true;
            return fallback;
        }
    }
    if (checkNewValue(v))
    {
        m_value.store(v);
        m_inConfig = true;
    }
    else
    {
        m_value.store(fallback);
        KivLogger::warning("Illegal value '" + std::to_string(v) + "' for config setting " + m_key +
                           ".  Using default value '" + std::to_string(fallback) + "'");
        m_invalid = true;
    }
    m_loaded = true;
    return m_value.load();
}

bool ConfigIntValue::set(int v)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    if (!checkNewValue(v))
        return false;
    m_inConfig = true;
    m_value.store(v);
    return true;
}

} // namespace kiv
