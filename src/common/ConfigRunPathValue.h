#pragma once
// File path setting resolved against the run (bin) folder.

#include "ConfigFilePathValue.h"

#include <string>

namespace kiv {

/// A file path value whose base folder is KivBaseRunConfig::binPath().
class ConfigRunPathValue : public ConfigFilePathValue
{
public:
    ConfigRunPathValue(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigRunPathValue() = default;

    std::string baseDir(std::string name) override;
};

} // namespace kiv
