/*
 * Makes a file path setting resolve relative names against KivBaseRunConfig::configPath() by
 * overriding baseDir; resolving, loading and writing stay with ConfigFilePathValue.
 */
#include "ConfigConfPathValue.h"

#include "KivBaseRunConfig.h"

namespace kiv {

ConfigConfPathValue::ConfigConfPathValue(std::string key, std::string defaultText, unsigned int flags,
                                         unsigned long long componentMask)
    : ConfigFilePathValue(std::move(key), std::move(defaultText), flags, componentMask)
{
}

std::string ConfigConfPathValue::baseDir(std::string)
{
    // The name is ignored, so each setting of this class has the same base folder.
    return KivBaseRunConfig::configPath();
}

} // namespace kiv
