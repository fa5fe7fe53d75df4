#pragma once
// Time interval setting: whole milliseconds, written either as milliseconds
// ("1500") or as seconds with a decimal point ("1.5").

#include "ConfigValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// Milliseconds in an int with bounds of its own (-42: no bound). The bounds
/// are not offered to the advanced-settings page. Readable from any thread
/// while it changes.
class ConfigTimeValue : public ConfigValue<int>
{
public:
    ConfigTimeValue(std::string key, unsigned int flags, unsigned long long componentMask, int defaultMs, int minMs,
                    int maxMs);
    ~ConfigTimeValue() = default;

    const int m_minMs;
    const int m_maxMs;
    /// The declared default; setAndMakeDefault does not change it.
    const int m_defaultMs;

    std::string configValue() override { return value(); }
    std::string defaultValueStr() override { return std::to_string(m_defaultMs); }
    int configVarType() override { return 1; }
    std::string value() override { return std::to_string(m_value.load()); }
    bool setString(std::string text) override;
    int loadConfig() override;
    bool checkNewValue(int ms) override;
    bool set(int ms) override;

    /// Milliseconds of a text ("1.5" seconds, "1500" milliseconds); false
    /// when it is no number or does not fit an int.
    static bool parseMilliseconds(const std::string& text, int& ms);
};

} // namespace kiv
