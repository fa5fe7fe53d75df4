#pragma once
// Text setting with environment references such as "${HOME}/Downloads":
// keeps the text as written and its cleaned expansion.

#include "ConfigValue.h"

#include <string>

namespace kiv {

/// The current text of ConfigValue is the raw text; value() gives its
/// expansion, taken when the text is set (or first read). Readable from any
/// thread while it changes.
class ConfigShellStringValue : public ConfigValue<std::string>
{
public:
    ConfigShellStringValue(std::string key, std::string defaultText, unsigned int flags,
                           unsigned long long componentMask);
    ~ConfigShellStringValue() = default;

    ConfigCell<std::string> m_expandedDefault{std::string()};
    ConfigCell<std::string> m_expanded{std::string()};
    ConfigCell<std::string> m_rawDefault;

    std::string configValue() override { return m_value.load(); }
    std::string defaultValueStr() override { return m_rawDefault.load(); }
    std::string value() override;
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string text) override;
    bool set(std::string text) override { return setAndValidate(std::move(text)); }
    /// Stores a new raw text and its expansion; always true.
    virtual bool setAndValidate(std::string text);
};

/// Byte-for-byte comparison of the raw text, without loading.
bool operator==(const ConfigShellStringValue& entry, const std::string& text);
bool operator!=(const ConfigShellStringValue& entry, const std::string& text);

} // namespace kiv
