/*
 * Parses a text table of picture sizes and bit rates into points keyed by pixel count, then
 * answers lookups from them. parseLocked cuts the text into entries with the two split helpers and
 * fills m_rates; getRate draws a straight line through two of those points. Only the product of
 * width and height matters, so 1280x720 and 720x1280 are the same point. getRate holds
 * m_ratesMutex for the whole lookup, while parseLocked and hasBeenLogged take no lock themselves.
 */
#include "ConfigBitRateMap.h"

#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace kiv {

// Returns at least one part, even for empty text, because the tail is pushed before the loop ends:
// "1280x" split at 'x' gives "1280" and "".
std::list<std::string> splitRateField(const std::string& text, char separator)
{
    std::list<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type at = text.find(separator, start);
        parts.push_back(Poco::trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    return parts;
}

std::list<std::string> splitRateTable(const std::string& text)
{
    std::list<std::string> entries;
    std::string current;
    // Blank entries are dropped here, so a CR LF pair or a trailing comma adds nothing.
    auto flush = [&]() {
        const std::string entry = Poco::trim(current);
        if (!entry.empty())
            entries.push_back(entry);
        current.clear();
    };
    for (char c : text)
    {
        if (c == ',' || c == '\r' || c == '\n')
            flush();
        else
            current += c;
    }
    // The last entry has no separator after it and is still waiting in current.
    flush();
    return entries;
}

ConfigBitRateMap::ConfigBitRateMap(std::string key, std::string defaultText, bool allowZero, unsigned int flags,
                                   unsigned long long componentMask)
    : ConfigRateMap<long long>(std::move(key), std::move(defaultText), flags, componentMask, "BitRate",
                               "Bit-rate table only has one value.  Using that bit-rate for all resolutions."),
      m_allowZero(allowZero)
{
}

// Replaces all points and returns the number of accepted entries, which can exceed the number of
// points: entries with equal pixel counts are each counted, and the later rate wins. A bad entry
// is skipped with a warning and the rest still load.
int ConfigBitRateMap::parseLocked(const std::string& text)
{
    m_rates.clear();
    int count = 0;
    for (const std::string& entry : splitRateTable(text))
    {
        const std::list<std::string> sides = splitRateField(entry, '=');
        std::list<std::string> size;
        // Without exactly one '=' the size stays empty, so the entry fails the number test below.
        if (sides.size() == 2)
            size = splitRateField(sides.front(), 'x');
        int width = 0;
        int height = 0;
        long long rate = 0;
        bool numbers = size.size() == 2 && Poco::NumberParser::tryParse(size.front(), width) &&
                       Poco::NumberParser::tryParse(size.back(), height);
        if (numbers)
        {
            try
            {
                rate = stringToBitrate(sides.back().c_str());
            }
            catch (const std::exception&)
            {
                numbers = false;
            }
        }
        if (!numbers)
        {
            KivLogger::warning("Ignoring bit rate setting: '" + entry + "'");
            continue;
        }
        // Widened before multiplying: 65536 x 65536 is 4294967296, too large for a 32-bit int.
        const long long pixels = static_cast<long long>(width) * static_cast<long long>(height);
        if (!m_allowZero)
        {
            if (pixels <= 0)
            {
                KivLogger::warning("Ignoring bit rate setting: '" + entry +
                                   "'.  Width * Height must be greater than 0.");
                continue;
            }
            if (rate <= 0)
            {
                KivLogger::warning("Ignoring bit rate setting: '" + entry + "'.  Bit rate must be greater than 0.");
                continue;
            }
        }
        m_rates[pixels] = rate;
        ++count;
    }
    return count;
}

bool ConfigBitRateMap::hasBeenLogged(unsigned long pixelCount)
{
    for (unsigned long long logged : m_loggedPixelCounts)
    {
        if (logged == pixelCount)
            return true;
    }
    m_loggedPixelCounts.push_front(pixelCount);
    return false;
}

long long ConfigBitRateMap::getRate(unsigned long long width, unsigned long long height)
{
    std::lock_guard<std::mutex> lock(m_ratesMutex);
    std::vector<unsigned long long> counts;
    for (const auto& point : m_rates)
    {
        if (!m_entriesLogged)
        {
            KIV_COMP_DEBUG(KIV_COMP_CONF, m_key + ": Pixels = " + std::to_string(point.first) +
                                              ", BitRate = " + std::to_string(point.second));
            m_entriesLogged = true;
        }
        counts.push_back(static_cast<unsigned long long>(static_cast<long long>(point.first)));
    }
    if (counts.empty())
    {
        KivLogger::critical(m_key + ": Configuration data invalid");
        return -1;
    }
    std::sort(counts.begin(), counts.end());
    const unsigned long long pixels = width * height;
    // With 1280x720 (921600 pixels) as the only point, 640x480 gets that point's rate unscaled and
    // 1920x1080 gets -1.
    if (counts.size() == 1)
    {
        // A lone point cannot give a slope: it answers for sizes up to it.
        if (pixels > counts[0])
        {
            KivLogger::critical(m_key + ": No interpolated bit rate found for [" + std::to_string(width) + ":" +
                                std::to_string(height) + "]");
            return -1;
        }
        return m_rates.begin()->second;
    }
    const std::size_t upper = upperPointIndex(counts, pixels);
    const unsigned long long a = counts[upper - 1];
    const unsigned long long b = counts[upper];
    const long long ra = m_rates[static_cast<long long>(a)];
    const long long rb = m_rates[static_cast<long long>(b)];
    // Points of 1000 at 100 pixels and 2000 at 300 give a slope of 5, so 200 pixels yield 200 * 5
    // + (2000 - 300 * 5) = 1500.
    const double slope = static_cast<double>(rb - ra) / static_cast<double>(b - a);
    const double value =
        static_cast<double>(pixels) * slope + (static_cast<double>(rb) - static_cast<double>(b) * slope);
    // debugOn is tested first, so no count is recorded while debug logging is off.
    if (KivLogger::debugOn(KivLogger::m_kivPocoLogger) && !hasBeenLogged(static_cast<unsigned long>(pixels)))
    {
        KIV_COMP_DEBUG(KIV_COMP_CONF, m_key + ": Interpolated bit rate value[" + std::to_string(pixels) +
                                          "] = " + Poco::NumberFormatter::format(value, 6));
    }
    return std::llround(value);
}

} // namespace kiv
