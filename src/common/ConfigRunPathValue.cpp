/*
 * Gives file path settings a base folder of KivBaseRunConfig::binPath(), whatever name is passed
 * in, and leaves the rest to ConfigFilePathValue.
 */
#include "ConfigRunPathValue.h"

#include "KivBaseRunConfig.h"

namespace kiv {

ConfigRunPathValue::ConfigRunPathValue(std::string key, std::string defaultText, unsigned int flags,
                                       unsigned long long componentMask)
    : ConfigFilePathValue(std::move(key), std::move(defaultText), flags, componentMask)
{
}

std::string ConfigRunPathValue::baseDir(std::string)
{
    return KivBaseRunConfig::binPath();
}

} // namespace kiv
