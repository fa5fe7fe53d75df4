/*
 * Keeps one bit rate as a number and converts it from and to its short text form. Text from
 * setString or the configuration goes through parseRate, which turns exceptions into a plain
 * result. Every change then runs checkNewValue before the store, under m_changeMutex, because the
 * check compares the new rate with the one still held.
 */
#include "ConfigBitRateValue.h"

#include "KivConversions.h"
#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <stdexcept>

namespace kiv {

namespace {

// On failure rate keeps what the caller put there, since the exception leaves before the
// assignment.
bool parseRate(const std::string& text, long long& rate)
{
    try
    {
        rate = stringToBitrate(text.c_str());
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// A default text that cannot be parsed becomes 0, without a warning.
long long defaultRate(const std::string& text)
{
    long long rate = 0;
    parseRate(text, rate);
    return rate;
}

} // namespace

ConfigBitRateValue::ConfigBitRateValue(std::string key, std::string defaultText, unsigned int flags,
                                       unsigned long long componentMask)
    : ConfigValue<long long>(std::move(key), defaultRate(defaultText), flags, componentMask)
{
}

std::string ConfigBitRateValue::configValue()
{
    return bitrateToString(m_value.load(), false);
}

std::string ConfigBitRateValue::defaultValueStr()
{
    return bitrateToString(m_default.load(), false);
}

// Refuses nothing: it logs a change unless the setting is quiet, and updates m_isDefault in either
// case.
bool ConfigBitRateValue::checkNewValue(long long v)
{
    if (v != m_value.load() && !isQuiet())
        logChange(bitrateToString(v, false) + "',  '" + std::to_string(v));
    m_isDefault = v == m_default.load();
    return true;
}

bool ConfigBitRateValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    long long v = 0;
    if (!parseRate(text, v))
    {
        KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + m_key +
                           ".  Keeping value '" + configValue() + "'");
        // The old rate stays in force; only the flag records the bad text.
        m_invalid = true;
        return false;
    }
    checkNewValue(v);
    m_value.store(v);
    m_inConfig = true;
    return true;
}

bool ConfigBitRateValue::set(long long v)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_inConfig = true;
    checkNewValue(v);
    m_value.store(v);
    return true;
}

// The default also takes the way through text, so a missing key and a missing configuration object
// share the parsing below. Illegal text falls back to the default and sets m_invalid.
long long ConfigBitRateValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const std::string fallback = bitrateToString(m_default.load(), false);
    std::string text = fallback;
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
        text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), fallback);
    long long v = 0;
    if (!parseRate(text, v))
    {
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Using default value '" +
                           fallback + "'");
        m_invalid = true;
        parseRate(fallback, v);
    }
    checkNewValue(v);
    m_value.store(v);
    m_loaded = true;
    return v;
}

} // namespace kiv
