#pragma once
// Floating-point setting with an optional range.

#include "ConfigValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// A floating-point setting; -42.0 on a bound means no bound. Readable from
/// any thread while it changes.
class ConfigDoubleValue : public ConfigValue<double>
{
public:
    ConfigDoubleValue(std::string key, double defaultValue, double min, double max, unsigned int flags,
                      unsigned long long componentMask);
    ~ConfigDoubleValue() = default;

    std::atomic<double> m_min;
    std::atomic<double> m_max;

    std::string configValue() override { return value(); }
    /// Six decimals: 1.5 gives 1.500000.
    std::string defaultValueStr() override;
    int configVarType() override { return 2; }
    bool hasRange() override;
    /// The bound cut toward zero to an integer.
    int getRangeMin() override;
    int getRangeMax() override;
    /// "0" for zero, else six decimals.
    std::string value() override;
    bool setString(std::string text) override;
    double loadConfig() override;
    bool checkNewValue(double value) override;
    bool set(double value) override;
};

} // namespace kiv
