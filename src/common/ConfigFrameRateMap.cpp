/*
 * Turns a table of picture sizes and frame rates into points keyed by pixel count and answers
 * lookups from them. parseLocked rebuilds the points from text, and setFrameRate adds or changes
 * single ones under m_ratesMutex. getFrameRate prefers an exact point and otherwise puts a
 * straight line through two neighbours.
 */
#include "ConfigFrameRateMap.h"

#include "ConfigBitRateMap.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kiv {

ConfigFrameRateMap::ConfigFrameRateMap(std::string key, std::string defaultText, unsigned int flags,
                                       unsigned long long componentMask)
    : ConfigRateMap<unsigned int>(std::move(key), std::move(defaultText), flags, componentMask, "FrameRate",
                                  "Frame rate table only has one value.  Using that frame rate for all resolutions.")
{
}

int ConfigFrameRateMap::parseLocked(const std::string& text)
{
    // Also drops the rates that setFrameRate stored earlier.
    m_rates.clear();
    int count = 0;
    for (const std::string& entry : splitRateTable(text))
    {
        const std::list<std::string> sides = splitRateField(entry, '=');
        std::list<std::string> size;
        if (sides.size() == 2)
            size = splitRateField(sides.front(), 'x');
        int width = 0;
        int height = 0;
        int rate = 0;
        if (size.size() != 2 || !Poco::NumberParser::tryParse(size.front(), width) ||
            !Poco::NumberParser::tryParse(size.back(), height) || !Poco::NumberParser::tryParse(sides.back(), rate))
        {
            KivLogger::warning("Ignoring frame rate setting: '" + entry + "'");
            continue;
        }
        // Widened before multiplying so large sizes do not overflow int. "1280x720=30" stores 30
        // under 921600; a later entry with the same pixel count replaces the rate but is still
        // counted.
        m_rates[static_cast<long long>(width) * height] = static_cast<unsigned int>(rate);
        ++count;
    }
    return count;
}

unsigned int ConfigFrameRateMap::getFrameRate(unsigned long long width, unsigned long long height)
{
    const unsigned long long pixels = width * height;
    std::vector<unsigned long long> counts;
    std::map<unsigned long long, unsigned int> points;
    {
        std::lock_guard<std::mutex> lock(m_ratesMutex);
        for (const auto& point : m_rates)
        {
            const unsigned long long count = static_cast<unsigned long long>(static_cast<long long>(point.first));
            // An exact match returns its rate even when that is 0; zero rates are left out only as
            // points for interpolation.
            if (count == pixels)
                return point.second;
            if (point.second == 0)
                continue;
            counts.push_back(count);
            points[count] = point.second;
        }
    }
    // A line needs two points. The work from here on uses the local copies, so the lock is already
    // released.
    if (counts.size() < 2)
        return 0;
    std::sort(counts.begin(), counts.end());
    const std::size_t upper = upperPointIndex(counts, pixels);
    // Relies on upperPointIndex returning an index from 1 to counts.size() - 1.
    const unsigned long long a = counts[upper - 1];
    const unsigned long long b = counts[upper];
    const double ra = points[a];
    const double rb = points[b];
    const double slope = (rb - ra) / static_cast<double>(b - a);
    // With 307200 at 60 and 921600 at 30, a picture of 614400 pixels gets -30 + 75 = 45.
    const double value = static_cast<double>(pixels) * slope + (rb - static_cast<double>(b) * slope);
    KIV_COMP_TRACE(KIV_COMP_CONF, m_key + ": Interpolated frame rate value[" + std::to_string(pixels) +
                                      "] = " + Poco::NumberFormatter::format(value, 6));
    // A line that falls below zero has no meaningful rate.
    if (!(value > 0.0))
        return 0;
    const double rounded = std::round(value);
    // Capped because converting a double beyond the unsigned range is undefined.
    return rounded >= 4294967295.0 ? 4294967295u : static_cast<unsigned int>(rounded);
}

bool ConfigFrameRateMap::setFrameRate(unsigned long long width, unsigned long long height, unsigned int frameRate)
{
    const long long pixels = static_cast<long long>(width * height);
    std::lock_guard<std::mutex> lock(m_ratesMutex);
    auto found = m_rates.find(pixels);
    if (found != m_rates.end())
    {
        // An unchanged rate reports false, so the caller can tell whether the points changed.
        if (found->second == frameRate)
            return false;
        found->second = frameRate;
        return true;
    }
    m_rates[pixels] = frameRate;
    return true;
}

} // namespace kiv
