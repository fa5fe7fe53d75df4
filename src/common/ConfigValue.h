#pragma once
// The typed configuration entry: a default and a current value of type T, the
// load-on-first-read getter and the registration step.

#include "ConfigEntry.h"
#include "KivBaseConfig.h"

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

namespace kiv {

/// A value that one thread may replace while others read it: atomic for
/// numbers and switches, a locked text for strings.
template <typename T, bool = std::is_arithmetic<T>::value>
class ConfigCell
{
public:
    explicit ConfigCell(T value) : m_value(value) {}
    T load() const { return m_value.load(std::memory_order_acquire); }
    void store(T value) { m_value.store(value, std::memory_order_release); }

private:
    std::atomic<T> m_value;
};

template <typename T>
class ConfigCell<T, false>
{
public:
    explicit ConfigCell(T value) : m_value(std::move(value)) {}
    T load() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void store(T value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value.swap(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

/// A setting of type T (bool, int, unsigned short, double, long long, text).
/// get() loads the value from the configuration once and caches it; readers on
/// any thread see either the old or the new value of a change.
template <typename T>
class ConfigValue : public ConfigEntry
{
public:
    ConfigValue(std::string key, T defaultValue, unsigned int flags, unsigned long long componentMask)
        : ConfigEntry(std::move(key), flags, componentMask), m_default(defaultValue), m_value(defaultValue)
    {
    }

    ConfigValue(const ConfigValue& other)
        : ConfigEntry(other), m_default(other.m_default.load()), m_value(other.m_value.load()),
          m_silent(other.m_silent.load()), m_showValue(other.m_showValue.load()), m_invalid(other.m_invalid.load())
    {
    }

    ConfigCell<T> m_default;
    ConfigCell<T> m_value;
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_showValue{true};
    std::atomic<bool> m_invalid{false};

    /// Loads from the configuration, stores and returns the value.
    virtual T loadConfig() = 0;
    /// Decides whether a value is acceptable, logs the change, keeps m_isDefault.
    virtual bool checkNewValue(T value) = 0;
    virtual operator T() { return get(); }
    virtual bool setAndMakeDefault(T value)
    {
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        if (!set(value))
            return false;
        m_value.store(value);
        m_default.store(value);
        return true;
    }
    virtual bool set(T value) = 0;
    virtual T get()
    {
        if (m_loaded.load(std::memory_order_acquire))
            return m_value.load();
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        if (m_loaded.load(std::memory_order_acquire))
            return m_value.load();
        T loaded = loadConfig();
        m_value.store(loaded);
        m_loaded.store(true, std::memory_order_release);
        return loaded;
    }

    bool valueLoggable() const override { return m_showValue.load(); }

    /// The registration step at first use: loads the value, hands the entry
    /// to the registry (which applies a value kept for its key) and sets the
    /// write level, restart and new-session needs and the change callback.
    /// Repeated calls do nothing.
    void registerValue(int writeLevel, bool needsRestart, bool needsNewSession, ConfigChangeCallback callback)
    {
        std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
        if (m_registered.exchange(true))
            return;
        if (!m_loaded)
            loadConfig();
        KivBaseConfig::registerConfigEntry(this);
        m_writeLevel = writeLevel;
        m_needsRestart = needsRestart;
        m_needsNewSession = needsNewSession;
        m_changeCallback = callback;
    }

protected:
    ~ConfigValue() = default;
};

} // namespace kiv
