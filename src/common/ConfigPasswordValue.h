#pragma once
// Secret text setting: its value never appears in a log line.

#include "ConfigStringValue.h"

#include <string>

namespace kiv {

/// A text setting whose change lines end in "=> set" instead of the text.
/// The file writer and value() still give the plain text.
class ConfigPasswordValue : public ConfigStringValue
{
public:
    ConfigPasswordValue(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigPasswordValue() = default;

    bool setString(std::string text) override;
    std::string loadConfig() override;
};

} // namespace kiv
