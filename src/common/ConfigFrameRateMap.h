#pragma once
// Table setting that maps picture sizes to frame rates, answered by linear
// interpolation over the pixel count; the stream source also stores rates.

#include "ConfigValue.h"

#include <map>
#include <mutex>
#include <string>

namespace kiv {

/// The table text and its points. Lookups and setFrameRate may run on any
/// thread at the same time as a change: one lock guards the points.
class ConfigFrameRateMap : public ConfigValue<std::string>
{
public:
    ConfigFrameRateMap(std::string key, std::string defaultText, unsigned int flags,
                       unsigned long long componentMask);
    ~ConfigFrameRateMap() = default;

    std::string configValue() override { return m_value.load(); }
    std::string defaultValueStr() override { return m_default.load(); }
    std::string value() override { return m_value.load(); }
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string text) override;
    bool set(std::string text) override;

    /// Frames per second for a picture size; 0 when the table cannot answer
    /// (fewer than two points with a rate) or the line falls below zero.
    unsigned int getFrameRate(unsigned long long width, unsigned long long height);
    /// Stores a rate for a size; false when exactly that rate is stored already.
    bool setFrameRate(unsigned long long width, unsigned long long height, unsigned int frameRate);

    int parse(std::string text);
    bool parseAndSetValue(std::string text);
    std::map<int, unsigned int> rates() const;

private:
    int parseLocked(const std::string& text);

    mutable std::mutex m_ratesMutex;
    std::map<int, unsigned int> m_rates;
};

} // namespace kiv
