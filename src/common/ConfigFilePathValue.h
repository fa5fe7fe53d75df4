#pragma once
// File path setting: a relative file name becomes an absolute path under a
// base folder and is written back relative to it.

#include "ConfigValue.h"

#include <string>

namespace kiv {

/// The current text is the resolved path (absolute once set or loaded). The
/// base folder is the bin folder; kinds choose another. Readable from any
/// thread while it changes.
class ConfigFilePathValue : public ConfigValue<std::string>
{
public:
    ConfigFilePathValue(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigFilePathValue() = default;

    ConfigCell<std::string> m_rawDefault;

    /// The path relative to its base folder when it lies below it.
    std::string configValue() override;
    std::string defaultValueStr() override { return m_rawDefault.load(); }
    std::string value() override { return m_value.load(); }
    bool setString(std::string text) override;
    void writeToConfig() override;
    std::string loadConfig() override;
    bool checkNewValue(std::string text) override;
    bool set(std::string text) override { return setString(std::move(text)); }
    /// The folder, ending with "/", that relative names are resolved against.
    virtual std::string baseDir(std::string name);

    /// The last path element of the resolved path.
    std::string fileName();

protected:
    std::string resolve(const std::string& text);
};

} // namespace kiv
