/*
 * Supplies the floating-point conversions that ConfigRangeValue calls while it sets, loads and
 * shows a number; range checks, locking and marks stay in that base class.
 */
#include "ConfigDoubleValue.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

namespace kiv {

ConfigDoubleValue::ConfigDoubleValue(std::string key, double defaultValue, double min, double max, unsigned int flags,
                                     unsigned long long componentMask)
    // Refused texts leave the setting valid; only a refused file value marks it.
    : ConfigRangeValue<double, double>(std::move(key), defaultValue, min, max, flags, componentMask, 0)
{
}

std::string ConfigDoubleValue::value()
{
    // Loaded once, so the zero test and the formatting see the same number even if another thread
    // stores a new one in between.
    const double v = m_value.load();
    return v == 0.0 ? std::string("0") : formatNumber(v);
}

std::string ConfigDoubleValue::formatNumber(double number) const
{
    return Poco::NumberFormatter::format(number, 6);
}

ConfigDoubleValue::Conversion ConfigDoubleValue::parseText(const std::string& text, double& number) const
{
    // The point is the decimal separator and commas group thousands, so "1,234.5" gives 1234.5.
    return Poco::NumberParser::tryParseFloat(text, number, '.', ',') ? Conversion::Number : Conversion::NoNumber;
}

ConfigDoubleValue::Conversion ConfigDoubleValue::readFromFile(const Poco::Util::AbstractConfiguration& config,
                                                              const std::string& lookup, double fallback,
                                                              double& number, std::string&) const
{
    // A bad number throws out of here and is caught in loadConfig.
    number = config.getDouble(lookup, fallback);
    return Conversion::Number;
}

} // namespace kiv
