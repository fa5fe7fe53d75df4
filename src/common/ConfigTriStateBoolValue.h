#pragma once
// Text setting that holds true, false or undefined.

#include "ConfigStringValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// A three-way switch kept beside its text: defined false means undefined
/// ("default", "auto", "undef" ...). Only loading and setAndMakeDefault
/// replace the text itself.
class ConfigTriStateBoolValue : public ConfigStringValue
{
public:
    /// Defined and state follow the default text when it is a boolean word.
    ConfigTriStateBoolValue(std::string key, std::string defaultText, unsigned int flags,
                            unsigned long long componentMask);
    ~ConfigTriStateBoolValue() = default;

    std::atomic<bool> m_defined{false};
    std::atomic<bool> m_state{false};

    int configVarType() override { return 4; }
    bool setString(std::string text) override;
    bool checkNewValue(std::string text) override;
    bool set(std::string text) override { return setString(std::move(text)); }
    bool set(bool state);
    /// Keeps a literal text from converting to bool.
    bool set(const char* text) { return setString(text); }

    bool isDefined() const { return m_defined; }
    bool state() const { return m_state; }
};

} // namespace kiv
