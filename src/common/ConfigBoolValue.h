#pragma once
// Boolean setting with the error latch that feature switches use.

#include "ConfigValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// A switch. While m_error is set the switch reads false through its
/// conversion operator, whatever its configured value; get() ignores the
/// latch. Readable from any thread while it changes.
class ConfigBoolValue : public ConfigValue<bool>
{
public:
    ConfigBoolValue(std::string key, bool defaultValue, unsigned int flags, unsigned long long componentMask);
    ~ConfigBoolValue() = default;

    std::atomic<bool> m_error{false};

    std::string configValue() override { return value(); }
    std::string defaultValueStr() override;
    int configVarType() override { return 3; }
    std::string value() override;
    bool setString(std::string text) override;
    bool loadConfig() override;
    bool checkNewValue(bool value) override;
    /// false while the error latch is set.
    operator bool() override;
    bool set(bool value) override;
    /// Without a configuration object the default, left unloaded.
    bool get() override;
};

} // namespace kiv
