/*
 * Holds a text setting that may be limited to a list of allowed texts. Setting and loading run
 * under m_changeMutex and pass the new text through the virtual checkNewValue before storing it.
 * The allowed list has its own mutex and is replaced as a whole, so a reader keeps a complete list
 * while another thread installs a new one.
 */
#include "ConfigStringValue.h"

#include <Poco/StringTokenizer.h>

#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

ConfigStringValue::ConfigStringValue(std::string key, std::string defaultText, std::list<std::string> allowedValues,
                                     unsigned int flags, unsigned long long componentMask)
    : ConfigValue<std::string>(std::move(key), std::move(defaultText), flags, componentMask),
      m_allowedValues(std::make_shared<const std::list<std::string>>(std::move(allowedValues)))
{
    m_showValue = true;
}

// The base part is built from an lvalue and so copied; just the list is moved. The source then
// gets an empty list instead of a null pointer, and from there on accepts any text.
ConfigStringValue::ConfigStringValue(ConfigStringValue&& other) : ConfigValue<std::string>(other)
{
    std::lock_guard<std::mutex> lock(other.m_allowedMutex);
    m_allowedValues = std::move(other.m_allowedValues);
    other.m_allowedValues = std::make_shared<const std::list<std::string>>();
}

bool ConfigStringValue::isEnumType()
{
    std::lock_guard<std::mutex> lock(m_allowedMutex);
    return m_allowedValues && !m_allowedValues->empty();
}

// The caller shares the list of this moment; a later setAllowedValues swaps the pointer and leaves
// that list untouched.
ConfigEnumValues ConfigStringValue::getEnumValues()
{
    std::lock_guard<std::mutex> lock(m_allowedMutex);
    return m_allowedValues;
}

void ConfigStringValue::setAllowedValues(std::list<std::string> allowedValues)
{
    auto list = std::make_shared<const std::list<std::string>>(std::move(allowedValues));
    std::lock_guard<std::mutex> lock(m_allowedMutex);
    m_allowedValues = std::move(list);
}

bool ConfigStringValue::isAllowed(const std::string& text) const
{
    // Taking the shared pointer under the lock lets the comparison run without it.
    ConfigEnumValues allowed;
    {
        std::lock_guard<std::mutex> lock(m_allowedMutex);
        allowed = m_allowedValues;
    }
    if (!allowed || allowed->empty())
        return true;
    auto known = [&allowed](const std::string& item) {
        for (const std::string& candidate : *allowed)
            if (candidate == item)
                return true;
        return false;
    };
    if (!m_allowedList.load())
        return known(text);
    // With "a" and "b" allowed, "a, b," passes because items are trimmed and empty ones dropped,
    // while "a,c" fails. An empty text has no items and passes here, but outside list mode it must
    // itself be in the list.
    Poco::StringTokenizer items(text, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& item : items)
        if (!known(item))
            return false;
    return true;
}

// Must run before the new text is stored, since it compares with the current one to decide on a
// change line. A rejected text leaves m_isDefault as it was.
bool ConfigStringValue::checkNewValue(std::string text)
{
    if (!isAllowed(text))
        return false;
    const std::string current = m_value.load();
    if (text != current && !m_silent)
        logTextChange(text, m_showValue, current.empty() || isQuiet());
    m_isDefault = text == m_default.load();
    return true;
}

bool ConfigStringValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    if (checkNewValue(text))
    {
        m_value.store(text);
        m_inConfig = true;
        return true;
    }
    KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Keeping value '" +
                       m_value.load() + "'");
    m_invalid = true;
    return false;
}

bool ConfigStringValue::setStringSilent(std::string text)
{
    // Held across the whole call, so a setString on another thread waits and does not run while
    // m_silent is set.
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_silent = true;
    const bool result = setString(std::move(text));
    m_silent = false;
    return result;
}

std::string ConfigStringValue::loadConfig()
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    const std::string fallback = m_default.load();
    std::string text = fallback;
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base != nullptr)
        text = base->m_config.getString(KivBaseConfig::configLookupKey(m_key), fallback);
    // The default goes through the same check, but the fallback below stores it unchecked, so a
    // default outside the allowed list still takes effect.
    if (checkNewValue(text))
    {
        m_value.store(text);
    }
    else
    {
        m_invalid = true;
        // For this key a rejected text is reported and the current text stays; other keys go back
        // to the default.
        if (m_key == "Server.Security.SameOriginHeaders")
        {
            KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".");
        }
        else
        {
            KivLogger::warning("Illegal value '" + text + "' for config setting " + m_key + ".  Using default value '" +
                               fallback + "'");
            m_value.store(fallback);
        }
    }
    m_loaded = true;
    return m_value.load();
}

bool operator==(const ConfigStringValue& entry, const std::string& text)
{
    return entry.m_value.load() == text;
}

bool operator!=(const ConfigStringValue& entry, const std::string& text)
{
    return !(entry == text);
}

} // namespace kiv
