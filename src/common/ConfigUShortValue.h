#pragma once
// 16-bit unsigned setting (port numbers) with an optional range.

#include "ConfigValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// A 16-bit unsigned setting; bounds are 32-bit, -42 means no bound. A
/// number above 65535 is refused rather than wrapped. Readable from any
/// thread while it changes.
class ConfigUShortValue : public ConfigValue<unsigned short>
{
public:
    ConfigUShortValue(std::string key, unsigned short defaultValue, int min, int max, unsigned int flags,
                      unsigned long long componentMask);
    ~ConfigUShortValue() = default;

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
    unsigned short loadConfig() override;
    bool checkNewValue(unsigned short value) override;
    bool set(unsigned short value) override;
};

} // namespace kiv
