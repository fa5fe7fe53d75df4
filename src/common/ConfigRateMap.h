#pragma once
// Common part of the table settings that map picture sizes to rates: the
// table text, its parsed points and the load, set and change protocol.

#include "ConfigValue.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

/// A table of rates keyed by pixel count. Lookups may run on any thread at
/// the same time as a change: m_ratesMutex guards the points. Subclasses
/// parse an entry's text into the points and answer lookups.
template <class Rate>
class ConfigRateMap : public ConfigValue<std::string>
{
public:
    std::string configValue() override { return m_value.load(); }
    std::string defaultValueStr() override { return m_default.load(); }
    std::string value() override { return m_value.load(); }

    /// Parses the table and logs its points; the change line is not written.
    bool setString(std::string text) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        parseAndSetValue(text);
        for (const auto& point : rates())
        {
            KIV_COMP_DEBUG(KIV_COMP_CONF, m_key + ": " + m_pointLabel + "[" + std::to_string(point.first) +
                                              "] = " + std::to_string(point.second));
        }
        m_inConfig = true;
        return true;
    }

    std::string loadConfig() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        std::string text = m_default.load();
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        if (base != nullptr)
            text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), text);
        parseAndSetValue(text);
        return m_value.load();
    }

    bool checkNewValue(std::string text) override
    {
        if (text != m_value.load() && !isQuiet())
            logChange(text + "',  '" + text);
        m_isDefault = text == m_default.load();
        return true;
    }

    /// Stores the text only; the points stay.
    bool set(std::string text) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        m_inConfig = true;
        checkNewValue(text);
        m_value.store(text);
        return true;
    }

    /// Fills the points from a table text; the number of entries stored.
    int parse(std::string text)
    {
        std::lock_guard<std::mutex> lock(m_ratesMutex);
        return parseLocked(text);
    }

    /// Stores the text and its points (a default table when none is valid).
    bool parseAndSetValue(std::string text)
    {
        std::lock_guard<std::recursive_mutex> changeLock(m_changeMutex);
        m_value.store(text);
        std::lock_guard<std::mutex> lock(m_ratesMutex);
        const int count = parseLocked(text);
        if (count == 1)
        {
            KivLogger::warning(m_singlePointWarning);
            const auto only = *m_rates.begin();
            m_rates[only.first + 1] = only.second;
        }
        else if (count == 0)
        {
            parseLocked(m_default.load() + ", " + text);
        }
        return true;
    }

    /// The parsed points (pixel count to rate), for inspection.
    std::map<long long, Rate> rates() const
    {
        std::lock_guard<std::mutex> lock(m_ratesMutex);
        return m_rates;
    }

protected:
    ConfigRateMap(std::string key, std::string defaultText, unsigned int flags, unsigned long long componentMask,
                  std::string pointLabel, std::string singlePointWarning)
        : ConfigValue<std::string>(std::move(key), std::move(defaultText), flags, componentMask),
          m_pointLabel(std::move(pointLabel)), m_singlePointWarning(std::move(singlePointWarning))
    {
    }

    /// Replaces the points with those of text; called with m_ratesMutex held.
    virtual int parseLocked(const std::string& text) = 0;

    /// Index of the upper end of the segment that interpolates pixels over
    /// the sorted point counts (at least two): the first point at or above
    /// pixels, the last segment beyond the last point, the first one below
    /// the first point.
    static std::size_t upperPointIndex(const std::vector<unsigned long long>& counts, unsigned long long pixels)
    {
        if (pixels <= counts[0])
            return 1;
        for (std::size_t i = 1; i < counts.size(); ++i)
            if (counts[i] >= pixels)
                return i;
        return counts.size() - 1;
    }

    mutable std::mutex m_ratesMutex;
    /// Keyed by pixel count, 64 bits wide: 65536 x 65536 does not fit 32.
    std::map<long long, Rate> m_rates;

private:
    const std::string m_pointLabel;
    const std::string m_singlePointWarning;
};

} // namespace kiv
