/*
 * Keeps a secret's text hidden by clearing m_showValue at construction and again before each base
 * class setString or loadConfig, so the flag is already false when their code runs.
 */
#include "ConfigPasswordValue.h"

namespace kiv {

ConfigPasswordValue::ConfigPasswordValue(std::string key, std::string defaultText, unsigned int flags,
                                         unsigned long long componentMask)
    : ConfigStringValue(std::move(key), std::move(defaultText), {}, flags, componentMask)
{
    m_showValue = false;
}

bool ConfigPasswordValue::setString(std::string text)
{
    m_showValue = false;
    return ConfigStringValue::setString(std::move(text));
}

std::string ConfigPasswordValue::loadConfig()
{
    m_showValue = false;
    return ConfigStringValue::loadConfig();
}

} // namespace kiv
