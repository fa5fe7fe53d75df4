/*
 * Keeps a time interval as whole milliseconds, read from text in either of two notations. A text
 * is parsed first, then checked against the bounds, and stored only if both succeed; set takes a
 * number and starts at the bounds check. Changes are serialised by m_changeMutex, while the value
 * itself can be read without it.
 */
#include "ConfigTimeValue.h"

#include "KivLogger.h"

#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <climits>
#include <cmath>

namespace kiv {

ConfigTimeValue::ConfigTimeValue(std::string key, unsigned int flags, unsigned long long componentMask, int defaultMs,
                                 int minMs, int maxMs)
    : ConfigValue<int>(std::move(key), defaultMs, flags, componentMask), m_minMs(minMs), m_maxMs(maxMs),
      m_defaultMs(defaultMs)
{
}

// The decimal point alone picks the unit: "1.5" is seconds and gives 1500, "1500" is milliseconds
// already, and "1,500" also gives 1500 because the comma separates thousands. On failure ms is not
// written.
bool ConfigTimeValue::parseMilliseconds(const std::string& text, int& ms)
{
    if (text.find('.') != std::string::npos)
    {
        double seconds = 0.0;
        if (!Poco::NumberParser::tryParseFloat(text, seconds, '.', ','))
            return false;
        // Fractions of a millisecond are cut off, not rounded: "1.2345" gives 1234.
        const double millis = std::trunc(seconds * 1000.0);
        // Outside the int range the cast would be undefined.
        if (!std::isfinite(millis) || millis > INT_MAX || millis < INT_MIN)
            return false;
        ms = static_cast<int>(millis);
        return true;
    }
    unsigned int number = 0;
    if (!Poco::NumberParser::tryParseUnsigned(text, number, ','))
        return false;
    ms = static_cast<int>(number);
    return true;
}

// Both bounds are inclusive: with 100 and 1000, 99 is refused while 100 and 1000 pass. Call it
// before storing, because the change line depends on the value still held.
bool ConfigTimeValue::checkNewValue(int ms)
{
    if (m_minMs != NO_BOUND && ms < m_minMs)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(ms) + "' is set too low.");
        return false;
    }
    if (m_maxMs != NO_BOUND && ms > m_maxMs)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(ms) + "' is set too high.");
        return false;
    }
    if (ms != m_value.load() && !isQuiet())
        logChange(std::to_string(ms));
    m_isDefault = ms == m_defaultMs;
    return true;
}

bool ConfigTimeValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    int ms = 0;
    // A syntax error leaves m_invalid alone; only a number outside the bounds sets it.
    if (!parseMilliseconds(text, ms))
    {
        KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + m_key +
                           ".  Keeping value '" + value() + "'");
        return false;
    }
    if (!checkNewValue(ms))
    {
        // Follows the warning from checkNewValue, which names the bound; this one adds the full
        // key and the value kept.
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Keeping value '" + value() +
                           "'");
        m_invalid = true;
        return false;
    }
    m_value.store(ms);
    m_inConfig = true;
    return true;
}

bool ConfigTimeValue::set(int ms)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    if (!checkNewValue(ms))
        return false;
    m_value.store(ms);
    m_inConfig = true;
    return true;
}

int ConfigTimeValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    // Written without a decimal point, so parsing reads it back as milliseconds.
    std::string text = std::to_string(m_defaultMs);
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
        text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), text);
    // The result is not needed: a refused text leaves the earlier value in place, and that is what
    // gets returned.
    setString(text);
    m_loaded = true;
    return m_value.load();
}

} // namespace kiv
