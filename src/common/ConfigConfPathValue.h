#pragma once
// File path setting resolved against the configuration folder.

#include "ConfigFilePathValue.h"

#include <string>

namespace kiv {

/// A file path value whose base folder is KivBaseRunConfig::configPath().
class ConfigConfPathValue : public ConfigFilePathValue
{
public:
    ConfigConfPathValue(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigConfPathValue() = default;

    std::string baseDir(std::string name) override;
};

} // namespace kiv
