/*
 * Holds a folder setting as its expanded path with a closing slash. Setting and loading arrive
 * from the base class through the virtual setAndValidate, which stores the same folder as raw and
 * expanded text.
 */
#include "ConfigShellPathValue.h"

#include "KivBaseRunConfig.h"

namespace kiv {

namespace {

// An empty expansion becomes "./", "/data" becomes "/data/" and "/data/" stays; the empty case
// must go first because back() needs a character.
std::string asFolder(const std::string& text)
{
    std::string folder = KivBaseRunConfig::expandEnvironmentString(text);
    if (folder.empty())
        folder = ".";
    if (folder.back() != '/')
        folder += "/";
    return folder;
}

} // namespace

ConfigShellPathValue::ConfigShellPathValue(std::string key, std::string defaultText, unsigned int flags,
                                           unsigned long long componentMask)
    : ConfigShellStringValue(std::move(key), std::move(defaultText), flags, componentMask)
{
}

std::string ConfigShellPathValue::configFileValue()
{
    return KivBaseRunConfig::contractByEnvironmentSetting(m_value.load());
}

bool ConfigShellPathValue::setAndValidate(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(m_changeMutex);
    // Both sides are normalised, so a default of "/data" also matches "/data/".
    const std::string folder = asFolder(text);
    const std::string defaultFolder = asFolder(m_rawDefault.load());
    if (folder != defaultFolder && !isQuiet())
        logTextChange(text, m_showValue, false);
    m_isDefault = folder == defaultFolder;
    m_value.store(folder);
    m_expanded.store(folder);
    return true;
}

} // namespace kiv
