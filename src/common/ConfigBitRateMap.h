#pragma once
// Table setting that maps picture sizes to bit rates, written as
// "1280x720=840k,1920x1080=1680k", answered by linear interpolation over the
// pixel count.

#include "ConfigRateMap.h"

#include <list>
#include <map>
#include <mutex>
#include <string>

namespace kiv {

/// The table text and its parsed points. Lookups may run on any thread at
/// the same time as a change of the table: one lock guards the points and
/// the record of logged lookups.
class ConfigBitRateMap : public ConfigRateMap<long long>
{
public:
    ConfigBitRateMap(std::string key, std::string defaultText, bool allowZero, unsigned int flags,
                     unsigned long long componentMask);
    ~ConfigBitRateMap() = default;

    /// Bits per second for a picture size; -1 when the table cannot answer.
    long long getRate(unsigned long long width, unsigned long long height);

    /// True when the count's interpolated rate was logged; otherwise records it.
    bool hasBeenLogged(unsigned long pixelCount);

    const bool m_allowZero;

private:
    int parseLocked(const std::string& text) override;

    bool m_entriesLogged = false;
    std::list<unsigned long long> m_loggedPixelCounts;
};

/// Splits a table text into its trimmed, non-empty entries (",", CR, LF).
std::list<std::string> splitRateTable(const std::string& text);
/// Splits at every separator, empty parts kept, each part trimmed.
std::list<std::string> splitRateField(const std::string& text, char separator);

} // namespace kiv
