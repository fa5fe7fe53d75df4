#include "ConfigUShortValue.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

namespace {

constexpr unsigned long long kMaxUShort = 65535;

} // namespace

ConfigUShortValue::ConfigUShortValue(std::string key, unsigned short defaultValue, int min, int max,
                                     unsigned int flags, unsigned long long componentMask)
    : ConfigValue<unsigned short>(std::move(key), defaultValue, flags, componentMask), m_min(min), m_max(max)
{
}

std::string ConfigUShortValue::defaultValueStr()
{
    return std::to_string(m_default.load());
}

bool ConfigUShortValue::hasRange()
{
    return m_min != NO_BOUND || m_max != NO_BOUND;
}

std::string ConfigUShortValue::value()
{
    return std::to_string(m_value.load());
}

bool ConfigUShortValue::checkNewValue(unsigned short v)
{
    const int number = v;
    const int min = m_min;
    const int max = m_max;
    if (min != NO_BOUND && number < min)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(number) + "' is set too low.");
        return false;
    }
    if (max != NO_BOUND && number > max)
    {
        KivLogger::warning(leafName() + " value '" + std::to_string(number) + "' is set too high.");
        return false;
    }
    if (v != m_value.load() && !isQuiet())
        logChange(std::to_string(number));
    m_isDefault = v == m_default.load();
    return true;
}

bool ConfigUShortValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    Poco::UInt64 number = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(text, number, ','))
    {
        KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + m_key +
                           ".  Keeping value '" + value() + "'");
        return false;
    }
    // Keeping only the low 16 bits would turn 65536 into port 0.
    if (number > kMaxUShort || !checkNewValue(static_cast<unsigned short>(number)))
    {
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Keeping value '" +
                           value() + "'");
        m_invalid = true;
        return false;
    }
    m_value.store(static_cast<unsigned short>(number));
    m_inConfig = true;
    return true;
}

unsigned short ConfigUShortValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const unsigned short fallback = m_default.load();
    Poco::UInt64 number = fallback;
    std::string text = std::to_string(fallback);
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
    {
        const std::string lookup = KivBaseConfig::configLookupKey(m_key);
        try
        {
            text = base->m_config.getString(lookup, text);
            number = base->m_config.getUInt64(lookup, fallback);
        }
        catch (const Poco::SyntaxException&)
        {
            number = kMaxUShort + 1;
        }
    }
    if (number <= kMaxUShort && checkNewValue(static_cast<unsigned short>(number)))
    {
        m_value.store(static_cast<unsigned short>(number));
        m_inConfig = true;
    }
    else
    {
        m_value.store(fallback);
        KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Using default value '" +
                           std::to_string(fallback) + "'");
        m_invalid = true;
    }
    m_loaded = true;
    return m_value.load();
}

bool ConfigUShortValue::set(unsigned short v)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    if (!checkNewValue(v))
        return false;
    m_inConfig = true;
    m_value.store(v);
    return true;
}

} // namespace kiv
