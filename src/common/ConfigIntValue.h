#pragma once
// Integer setting (32-bit signed) with an optional range.

#include "ConfigValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// A whole-number setting; -42 on a bound means no bound. Readable from any
/// thread while it changes.
class ConfigIntValue : public ConfigValue<int>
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

    std::atomic<int> m_min;
    std::atomic<int> m_max;

    std::string configValue() override { return value(); }
    std::string defaultValueStr() override;
    int configVarType() override { return 1; }
    bool hasRange() override;
    int getRangeMin() override { return m_min; }
    int getRangeMax() override { return m_max; }
    std::string value() override;
    bool setString(std::string text) override;
    int loadConfig() override;
    bool checkNewValue(int value) override;
    bool set(int value) override;
};

} // namespace kiv
