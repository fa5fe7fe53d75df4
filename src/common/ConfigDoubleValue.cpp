#include "ConfigDoubleValue.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

namespace {

constexpr double kNoBound = -42.0;

std::string sixDecimals(double v)
{
    return Poco::NumberFormatter::format(v, 6);
}

// A bound outside the int range cannot be cut to an int; such bounds are
// reported as the nearest int.
int cutToInt(double v)
{
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

} // namespace

ConfigDoubleValue::ConfigDoubleValue(std::string key, double defaultValue, double min, double max,
                                     unsigned int flags, unsigned long long componentMask)
    : ConfigValue<double>(std::move(key), defaultValue, flags, componentMask), m_min(min), m_max(max)
{
}

std::string ConfigDoubleValue::defaultValueStr()
{
    return sixDecimals(m_default.load());
}

bool ConfigDoubleValue::hasRange()
{
    return m_min.load() != kNoBound || m_max.load() != kNoBound;
}

int ConfigDoubleValue::getRangeMin()
{
    return cutToInt(m_min.load());
}

int ConfigDoubleValue::getRangeMax()
{
    return cutToInt(m_max.load());
}

std::string ConfigDoubleValue::value()
{
    const double v = m_value.load();
    return v == 0.0 ? std::string("0") : sixDecimals(v);
}

bool ConfigDoubleValue::checkNewValue(double v)
{
    const double min = m_min.load();
    const double max = m_max.load();
    // A NaN is neither below nor above a bound.
    if (min != kNoBound && v < min)
    {
        KivLogger::warning(leafName() + " value '" + sixDecimals(v) + "' is set too low.");
        return false;
    }
    if (max != kNoBound && v > max)
    {
        KivLogger::warning(leafName() + " value '" + sixDecimals(v) + "' is set too high.");
        return false;
    }
    if (v != m_value.load() && !isQuiet())
        logChange(sixDecimals(v));
    m_isDefault = v == m_default.load();
    return true;
}

bool ConfigDoubleValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    double v = 0.0;
    if (!Poco::NumberParser::tryParseFloat(text, v, '.', ','))
    {
        KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + m_key +
                           ".  Keeping value '" + value() + "'");
        return false;
    }
    if (!checkNewValue(v))
    {
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Keeping value '" +
                           value() + "'");
        return false;
    }
    m_value.store(v);
    m_inConfig = true;
    return true;
}

double ConfigDoubleValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const double fallback = m_default.load();
    double v = fallback;
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
    {
        const std::string lookup = KivBaseConfig::configLookupKey(m_key);
        try
        {
            v = base->m_config.getDouble(lookup, fallback);
        }
        catch (const Poco::SyntaxException&)
        {
            KivLogger::warning("Illegal value '" + base->m_config.getString(lookup, "") + "' for config setting " +
                               m_key + ".  Using default value '" + sixDecimals(fallback) + "'");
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
        KivLogger::warning("Illegal value '" + sixDecimals(v) + "' for config setting " + m_key +
                           ".  Using default value '" + sixDecimals(fallback) + "'");
        m_invalid = true;
    }
    m_loaded = true;
    return m_value.load();
}

bool ConfigDoubleValue::set(double v)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    if (!checkNewValue(v))
        return false;
    m_inConfig = true;
    m_value.store(v);
    return true;
}

} // namespace kiv
