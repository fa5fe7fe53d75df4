/*
 * Supplies the integer conversions for ConfigRangeValue, which does the range checks, locking and
 * marking. A default may also be given as a size text, which is converted once at construction and
 * then handled like a plain number.
 */
#include "ConfigIntValue.h"

#include "KivConversions.h"

#include <Poco/NumberParser.h>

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
    // Both kinds of refusal from setString mark the setting invalid.
    : ConfigRangeValue<int, int>(std::move(key), defaultValue, min, max, flags, componentMask,
                                 INVALID_ON_SYNTAX | INVALID_ON_REFUSAL)
{
}

ConfigIntValue::ConfigIntValue(std::string key, std::string defaultText, int min, int max, unsigned int flags,
                               unsigned long long componentMask)
    : ConfigIntValue(std::move(key), sizeTextToInt(defaultText), min, max, flags, componentMask)
{
}

ConfigIntValue::ConfigIntValue(int value) : ConfigIntValue(std::string(), value, NO_BOUND, NO_BOUND, 1, 0) {}

// Copies through the atomics without a range check or change line; key, flags and marks stay as
// they are. Assigning a plain int goes through a temporary whose bounds are both -42, and those
// are copied too.
ConfigIntValue& ConfigIntValue::operator=(const ConfigIntValue& other)
{
    if (this == &other)
        return *this;
    // Locks only this entry; the other one is read through its atomics.
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_value.store(other.m_value.load());
    m_min = other.m_min.load();
    m_max = other.m_max.load();
    return *this;
}

ConfigIntValue::Conversion ConfigIntValue::parseText(const std::string& text, int& number) const
{
    // Commas are accepted as thousands separators, so "1,000" gives 1000.
    return Poco::NumberParser::tryParse(text, number, ',') ? Conversion::Number : Conversion::NoNumber;
}

ConfigIntValue::Conversion ConfigIntValue::readFromFile(const Poco::Util::AbstractConfiguration& config,
                                                        const std::string& lookup, int fallback, int& number,
                                                        std::string&) const
{
    // A missing key gives fallback. Text that is no number throws, and loadConfig then keeps the
    // default.
    number = config.getInt(lookup, fallback);
    return Conversion::Number;
}

} // namespace kiv
