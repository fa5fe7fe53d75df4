/*
 * Keeps a true, false or undefined switch in two flags beside the text of a ConfigStringValue. The
 * flags change inside checkNewValue, so both setString and the inherited loadConfig update them,
 * but only the latter goes on to store the text.
 */
#include "ConfigTriStateBoolValue.h"

#include "KivConversions.h"

namespace kiv {

namespace {

bool isUndefinedWord(const std::string& text)
{
    return text == "default" || text == "auto" || text == "undef" || text == "undefined" || text == "UNDEF" ||
           text == "UNDEFINED";
}

} // namespace

ConfigTriStateBoolValue::ConfigTriStateBoolValue(std::string key, std::string defaultText, unsigned int flags,
                                                 unsigned long long componentMask)
    : ConfigStringValue(std::move(key), std::move(defaultText), {}, flags, componentMask)
{
    bool parsed = false;
    if (STDTOBOOL(m_default.load(), parsed))
    {
        m_defined = true;
        m_state = parsed;
    }
}

// Accepts every text, so the inherited loadConfig does not reach its fallback. A word that is
// neither boolean nor undefined leaves both flags as they were.
bool ConfigTriStateBoolValue::checkNewValue(std::string text)
{
    const std::string defaultText = m_default.load();
    bool parsed = false;
    if (STDTOBOOL(text, parsed))
    {
        m_defined = true;
        m_state = parsed;
    }
    else if (isUndefinedWord(text))
    {
        m_defined = false;
        bool ignored = false;
        // Undefined words are unified for the comparisons below: with default "auto", "undef"
        // becomes "auto" and counts as default; with default "true" it becomes "undefined" and
        // does not. The caller's text is unaffected.
        text = STDTOBOOL(defaultText, ignored) ? std::string("undefined") : defaultText;
    }
    if (text != m_value.load() && !isQuiet())
        logTextChange(text, m_showValue, false);
    m_isDefault = text == defaultText;
    return true;
}

bool ConfigTriStateBoolValue::setString(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    return checkNewValue(std::move(text));
}

bool ConfigTriStateBoolValue::set(bool state)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    m_defined = true;
    // The word serves the comparison and the change line; it is not stored.
    const std::string word = state ? "true" : "false";
    if (word != m_value.load() && !isQuiet())
        logTextChange(word, m_showValue, false);
    m_state = state;
    return true;
}

} // namespace kiv
