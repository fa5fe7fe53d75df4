#pragma once
// Table setting that maps picture sizes to bit rates, written as
// "1280x720=840k,1920x1080=1680k", answered by linear interpolation over the
// pixel count.

#include "ConfigValue.h"

#include <list>
#include <map>
#include <mutex>
#include <string>

namespace kiv {

/// The table text and its parsed points. Lookups may run on any thread at
/// the same time as a change of the table: one lock guards the points and
/// the record of logged lookups.
class ConfigBitRateMap : public ConfigValue<std::string>
{
public:
    ConfigBitRateMap(std::string key, std::string defaultText, bool allowZero, unsigned int flags,
                     unsigned long long componentMask);
    ~ConfigBitRateMap() = default;

    std::string configValue() override { return m_value.load(); }
    std::string defaultValueStr() override { return m_default.load(); }
    std::string value() override { return m_value.load(); }
    /// Parses the table and logs its points; the change line is not written.
    bool setString(std::string text) override;
    std::string loadConfig() override;
    bool checkNewValue(std::string text) override;
    /// Stores the text only; the points stay.
    bool set(std::string text) override;

    /// Bits per second for a picture size; -1 when the table cannot answer.
    long long getRate(unsigned long long width, unsigned long long height);

    /// Fills the points from a table text; the number of entries stored.
    int parse(std::string text);
    /// Stores the text and its points (a default table when none is valid).
    bool parseAndSetValue(std::string text);
    /// True when the count's interpolated rate was logged; otherwise records it.
    bool hasBeenLogged(unsigned long pixelCount);

    /// The parsed points (pixel count to rate), for inspection.
    std::map<int, long long> rates() const;

    const bool m_allowZero;

private:
    int parseLocked(const std::string& text);

    mutable std::mutex m_ratesMutex;
    std::map<int, long long> m_rates;
    bool m_entriesLogged = false;
    std::list<unsigned long long> m_loggedPixelCounts;
};

/// Splits a table text into its trimmed, non-empty entries (",", CR, LF).
std::list<std::string> splitRateTable(const std::string& text);
/// Splits at every separator, empty parts kept, each part trimmed.
std::list<std::string> splitRateField(const std::string& text, char separator);

} // namespace kiv
