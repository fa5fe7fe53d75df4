#pragma once
// 16-bit unsigned setting (port numbers) with an optional range.

#include "ConfigRangeValue.h"

#include <Poco/Types.h>

#include <string>

namespace kiv {

/// A 16-bit unsigned setting; bounds are 32-bit, -42 means no bound. A
/// number above 65535 is refused rather than wrapped. Readable from any
/// thread while it changes.
class ConfigUShortValue : public ConfigRangeValue<unsigned short, int>
{
public:
    ConfigUShortValue(std::string key, unsigned short defaultValue, int min, int max, unsigned int flags,
                      unsigned long long componentMask);
    ~ConfigUShortValue() = default;

protected:
    Conversion parseText(const std::string& text, unsigned short& number) const override;
    /// A refused file value is named by the file's own text.
    Conversion readFromFile(const Poco::Util::AbstractConfiguration& config, const std::string& lookup,
                            unsigned short fallback, unsigned short& number, std::string& shown) const override;

private:
    static Conversion narrow(Poco::UInt64 wide, unsigned short& number);
};

} // namespace kiv
