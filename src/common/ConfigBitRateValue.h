#pragma once
// Bit-rate setting (bits per second) written with the size suffixes k, m/M
// and g/G.

#include "ConfigValue.h"

#include <string>

namespace kiv {

/// One bit rate as a 64-bit number; the configuration form is the short
/// text of bitrateToString. Readable from any thread while it changes.
class ConfigBitRateValue : public ConfigValue<long long>
{
public:
    ConfigBitRateValue(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigBitRateValue() = default;

    std::string configValue() override;
    std::string defaultValueStr() override;
    std::string value() override { return std::to_string(m_value.load()); }
    bool setString(std::string text) override;
    long long loadConfig() override;
    bool checkNewValue(long long value) override;
    bool set(long long value) override;
};

} // namespace kiv
