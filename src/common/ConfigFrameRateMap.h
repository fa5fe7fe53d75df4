#pragma once
// Table setting that maps picture sizes to frame rates, answered by linear
// interpolation over the pixel count; the stream source also stores rates.

#include "ConfigRateMap.h"

#include <map>
#include <mutex>
#include <string>

namespace kiv {

/// The table text and its points. Lookups and setFrameRate may run on any
/// thread at the same time as a change: one lock guards the points.
class ConfigFrameRateMap : public ConfigRateMap<unsigned int>
{
public:
    ConfigFrameRateMap(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask);
    ~ConfigFrameRateMap() = default;

    /// Frames per second for a picture size; 0 when the table cannot answer
    /// (fewer than two points with a rate) or the line falls below zero.
    unsigned int getFrameRate(unsigned long long width, unsigned long long height);
    /// Stores a rate for a size; false when exactly that rate is stored already.
    bool setFrameRate(unsigned long long width, unsigned long long height, unsigned int frameRate);

private:
    int parseLocked(const std::string& text) override;
};

} // namespace kiv
