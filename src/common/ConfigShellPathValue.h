#pragma once
// Folder setting with environment references: holds the expanded folder path
// ending with "/", written back relative to the working folder.

#include "ConfigShellStringValue.h"

#include <string>

namespace kiv {

/// Raw and expanded text are the same: the expanded folder ending with "/".
class ConfigShellPathValue : public ConfigShellStringValue
{
public:
    ConfigShellPathValue(std::string key, std::string defaultText, unsigned int flags,
                         unsigned long long componentMask);
    ~ConfigShellPathValue() = default;

    /// The folder contracted against the working folder ("./", "..").
    std::string configFileValue() override;
    bool setAndValidate(std::string text) override;
};

} // namespace kiv
