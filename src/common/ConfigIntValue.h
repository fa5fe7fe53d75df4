#pragma once
// Integer setting (32-bit signed) with an optional range.

#include "ConfigRangeValue.h"

#include <string>

namespace kiv {

/// A whole-number setting; -42 on a bound means no bound. Readable from any
/// thread while it changes.
class ConfigIntValue : public ConfigRangeValue<int, int>
{
public:
    ConfigIntValue(std::string key, int defaultValue, int min, int max, unsigned int flags,
                   unsigned long long componentMask);
    /// The default is a size text such as "10m" (k, m/M, g/G suffixes).
    ConfigIntValue(std::string key, std::string defaultText, int min, int max, unsigned int flags,
                   unsigned long long componentMask);
    /// A keyless value without bounds; what assigning an int goes through.
    ConfigIntValue(int value);
    ~ConfigIntValue() = default;

    /// Copies the current value and the bounds, nothing else.
    ConfigIntValue& operator=(const ConfigIntValue& other);

protected:
    Conversion parseText(const std::string& text, int& number) const override;
    Conversion readFromFile(const Poco::Util::AbstractConfiguration& config, const std::string& lookup, int fallback,
                            int& number, std::string& shown) const override;
};

} // namespace kiv
