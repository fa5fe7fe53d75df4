/*
 * Reads 16-bit settings through a 64-bit number, so that an oversized value is noticed before it
 * is cut down. Text set at run time and values from the configuration both end in narrow(), which
 * reports the outcome as a Conversion; the bounds go to the base class.
 */
#include "ConfigUShortValue.h"

#include <Poco/NumberParser.h>

namespace kiv {

namespace {

constexpr Poco::UInt64 kMaxUShort = 65535;

} // namespace

ConfigUShortValue::ConfigUShortValue(std::string key, unsigned short defaultValue, int min, int max, unsigned int flags,
                                     unsigned long long componentMask)
    // A text that is no number leaves the setting valid.
    : ConfigRangeValue<unsigned short, int>(std::move(key), defaultValue, min, max, flags, componentMask,
                                            INVALID_ON_REFUSAL)
{
}

// Keeping only the low 16 bits would turn 65536 into port 0.
ConfigUShortValue::Conversion ConfigUShortValue::narrow(Poco::UInt64 wide, unsigned short& number)
{
    if (wide > kMaxUShort)
        return Conversion::TooLarge;
    number = static_cast<unsigned short>(wide);
    return Conversion::Number;
}

ConfigUShortValue::Conversion ConfigUShortValue::parseText(const std::string& text, unsigned short& number) const
{
    Poco::UInt64 wide = 0;
    // The comma is the thousands separator: "8,080" reads as 8080. A refused text leaves number
    // untouched.
    if (!Poco::NumberParser::tryParseUnsigned64(text, wide, ','))
        return Conversion::NoNumber;
    return narrow(wide, number);
}

ConfigUShortValue::Conversion ConfigUShortValue::readFromFile(const Poco::Util::AbstractConfiguration& config,
                                                              const std::string& lookup, unsigned short fallback,
                                                              unsigned short& number, std::string& shown) const
{
    // The text is taken before the number, so 70000 is refused with shown already holding it; a
    // text that is no number makes getUInt64() throw.
    shown = config.getString(lookup, std::to_string(fallback));
    return narrow(config.getUInt64(lookup, fallback), number);
}

} // namespace kiv
