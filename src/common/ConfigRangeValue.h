#pragma once
// Common part of the numeric settings with an optional range: the bounds, the
// acceptance check and the set-from-text, load and set protocol.

#include "ConfigValue.h"
#include "KivBaseConfig.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

namespace kiv {

/// A number of type T with bounds of type Bound; -42 on a bound means no
/// bound. Readable from any thread while it changes. Subclasses convert texts
/// and file values to T and may show numbers in a form of their own.
template <typename T, typename Bound>
class ConfigRangeValue : public ConfigValue<T>
{
public:
    std::atomic<Bound> m_min;
    std::atomic<Bound> m_max;

    std::string configValue() override { return value(); }
    std::string defaultValueStr() override { return formatNumber(this->m_default.load()); }
    int configVarType() override { return std::is_floating_point<T>::value ? 2 : 1; }
    bool hasRange() override { return m_min.load() != ConfigEntry::NO_BOUND || m_max.load() != ConfigEntry::NO_BOUND; }
    int getRangeMin() override { return boundAsInt(m_min.load()); }
    int getRangeMax() override { return boundAsInt(m_max.load()); }
    std::string value() override { return formatNumber(this->m_value.load()); }

    /// Bounds compare in their own type, so a 16-bit number compares as an
    /// int. A NaN is neither below nor above a bound.
    bool checkNewValue(T number) override
    {
        const Bound min = m_min.load();
        const Bound max = m_max.load();
        if (min != ConfigEntry::NO_BOUND && number < min)
        {
            KivLogger::warning(this->leafName() + " value '" + formatNumber(number) + "' is set too low.");
            return false;
        }
        if (max != ConfigEntry::NO_BOUND && number > max)
        {
            KivLogger::warning(this->leafName() + " value '" + formatNumber(number) + "' is set too high.");
            return false;
        }
        if (number != this->m_value.load() && !this->isQuiet())
            this->logChange(formatNumber(number));
        this->m_isDefault = number == this->m_default.load();
        return true;
    }

    bool setString(std::string text) override
    {
        std::lock_guard<std::recursive_mutex> lock(this->m_changeMutex);
        T number{};
        const Conversion conversion = parseText(text, number);
        if (conversion == Conversion::NoNumber)
        {
            KivLogger::warning("Illegal number syntax in value '" + text + "' for config setting " + this->m_key +
                               ".  Keeping value '" + value() + "'");
            if ((m_invalidMarks & INVALID_ON_SYNTAX) != 0)
                this->m_invalid = true;
            return false;
        }
        // A number too large for T is refused without the range check.
        if (conversion == Conversion::TooLarge || !checkNewValue(number))
        {
            KivLogger::warning("Illegal value '" + text + "' for config setting " + this->m_key + ".  Keeping value '" +
                               value() + "'");
            if ((m_invalidMarks & INVALID_ON_REFUSAL) != 0)
                this->m_invalid = true;
            return false;
        }
        this->m_value.store(number);
        this->m_inConfig = true;
        return true;
    }

    T loadConfig() override
    {
        std::lock_guard<std::recursive_mutex> lock(this->m_changeMutex);
        const T fallback = this->m_default.load();
        T number = fallback;
        std::string shown;
        Conversion conversion = Conversion::Number;
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        if (base != nullptr)
        {
            const std::string lookup = KivBaseConfig::configLookupKey(this->m_key);
            try
            {
                conversion = readFromFile(base->m_config, lookup, fallback, number, shown);
            }
            catch (const Poco::SyntaxException&)
            {
                // Letters in a number: the file's text is refused like an
                // out-of-range value, and the default stays.
                KivLogger::warning("Illegal value '" + base->m_config.getString(lookup, "") + "' for config setting " +
                                   this->m_key + ".  Using default value '" + formatNumber(fallback) + "'");
                this->m_invalid = true;
                this->m_value.store(fallback);
                this->m_loaded = true;
                return fallback;
            }
        }
        if (conversion == Conversion::Number && checkNewValue(number))
        {
            this->m_value.store(number);
            this->m_inConfig = true;
        }
        else
        {
            this->m_value.store(fallback);
            KivLogger::warning("Illegal value '" + (shown.empty() ? formatNumber(number) : shown) +
                               "' for config setting " + this->m_key + ".  Using default value '" +
                               formatNumber(fallback) + "'");
            this->m_invalid = true;
        }
        this->m_loaded = true;
        return this->m_value.load();
    }

    bool set(T number) override
    {
        std::lock_guard<std::recursive_mutex> lock(this->m_changeMutex);
        if (!checkNewValue(number))
            return false;
        this->m_inConfig = true;
        this->m_value.store(number);
        return true;
    }

protected:
    /// How a text or a file value converts to T.
    enum class Conversion
    {
        Number,
        NoNumber,
        TooLarge
    };

    /// Which refusals of setString mark the setting invalid; a load that
    /// falls back to the default always does.
    enum : unsigned int
    {
        INVALID_ON_SYNTAX = 1,
        INVALID_ON_REFUSAL = 2,
    };

    ConfigRangeValue(std::string key, T defaultValue, Bound min, Bound max, unsigned int flags,
                     unsigned long long componentMask, unsigned int invalidMarks)
        : ConfigValue<T>(std::move(key), defaultValue, flags, componentMask), m_min(min), m_max(max),
          m_invalidMarks(invalidMarks)
    {
    }
    ~ConfigRangeValue() = default;

    /// Converts a text given at run time into number.
    virtual Conversion parseText(const std::string& text, T& number) const = 0;
    /// Reads the number stored under lookup (fallback when there is none).
    /// shown may name a refused value; left empty, the number names it.
    /// Letters in the number throw Poco::SyntaxException.
    virtual Conversion readFromFile(const Poco::Util::AbstractConfiguration& config, const std::string& lookup,
                                    T fallback, T& number, std::string& shown) const = 0;
    /// The number as warnings, change lines and the default text show it.
    virtual std::string formatNumber(T number) const { return std::to_string(number); }

private:
    static int boundAsInt(int bound) { return bound; }
    /// Cut toward zero; a bound beyond the int range gives the nearest int.
    static int boundAsInt(double bound)
    {
        if (bound >= 2147483647.0)
            return 2147483647;
        if (bound <= -2147483648.0)
            return -2147483647 - 1;
        return static_cast<int>(bound);
    }

    const unsigned int m_invalidMarks;
};

} // namespace kiv
