#pragma once
// Text setting: any text, or one out of a fixed list of allowed texts.

#include "ConfigValue.h"

#include <atomic>
#include <list>
#include <mutex>
#include <string>

namespace kiv {

/// A text setting. The current text and the allowed list may be read from
/// any thread while another thread replaces them.
class ConfigStringValue : public ConfigValue<std::string>
{
public:
    ConfigStringValue(std::string key, std::string defaultText, std::list<std::string> allowedValues,
                      unsigned int flags, unsigned long long componentMask);
    /// Copies the entry, the texts and marks; takes over the allowed list.
    ConfigStringValue(ConfigStringValue&& other);
    ~ConfigStringValue() = default;

    std::string configValue() override { return value(); }
    std::string defaultValueStr() override { return m_default.load(); }
    bool isEnumType() override;
    ConfigEnumValues getEnumValues() override;
    std::string value() override { return m_value.load(); }
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string text) override;
    bool set(std::string text) override { return setString(std::move(text)); }
    /// setString without a change line.
    virtual bool setStringSilent(std::string text);

    /// Replaces the allowed texts (empty: any text).
    void setAllowedValues(std::list<std::string> allowedValues);
    /// The value is a comma-separated list, each item one of the allowed texts.
    void setAllowedValuesAreList(bool list) { m_allowedList = list; }
    bool allowsValue(const std::string& text) override { return isAllowed(text); }

protected:
    bool isAllowed(const std::string& text) const;

private:
    mutable std::mutex m_allowedMutex;
    ConfigEnumValues m_allowedValues;
    std::atomic<bool> m_allowedList{false};
};

/// Byte-for-byte comparison of the current text, without loading.
bool operator==(const ConfigStringValue& entry, const std::string& text);
bool operator!=(const ConfigStringValue& entry, const std::string& text);

} // namespace kiv
