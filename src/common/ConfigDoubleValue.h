#pragma once
// Floating-point setting with an optional range.

#include "ConfigRangeValue.h"

#include <string>

namespace kiv {

/// A floating-point setting; -42.0 on a bound means no bound, and the range
/// is offered as the bounds cut toward zero to integers. Readable from any
/// thread while it changes.
class ConfigDoubleValue : public ConfigRangeValue<double, double>
{
public:
    ConfigDoubleValue(std::string key, double defaultValue, double min, double max, unsigned int flags,
                      unsigned long long componentMask);
    ~ConfigDoubleValue() = default;

    /// "0" for zero, else six decimals.
    std::string value() override;

protected:
    /// Six decimals: 1.5 gives 1.500000.
    std::string formatNumber(double number) const override;
    Conversion parseText(const std::string& text, double& number) const override;
    Conversion readFromFile(const Poco::Util::AbstractConfiguration& config, const std::string& lookup, double fallback,
                            double& number, std::string& shown) const override;
};

} // namespace kiv
