#include "DisplayConfig.h"

#include "MacOSDisplayEntry.h"

namespace kiv {

DisplayConfig DisplayConfig::g_currentConfig;
KivMutex DisplayConfig::m_configMutex;

MacOSDisplayEntry* DisplayConfig::getDisplayByIdx(int index, MacOSDisplayEntry* exclude)
{
    KivScopedLock lock(&m_configMutex);
    for (MacOSDisplayEntry* display : m_displays) {
        if (display->m_displayIdx == index && display->m_state != 2 && display != exclude)
            return display;
    }
    return nullptr;
}

int DisplayConfig::getDisplayCount()
{
    KivScopedLock lock(&m_configMutex);
    int count = 0;
    for (MacOSDisplayEntry* display : g_currentConfig.m_displays) {
        if (display->m_state != 2)
            ++count;
    }
    return count;
}

bool DisplayConfig::registerDisplay(MacOSDisplayEntry* display, std::string, bool)
{
    KivScopedLock lock(&m_configMutex);
    ++g_currentConfig.m_displayUsers;
    ++display->m_userCount;
    return true;
}

bool DisplayConfig::unregisterDisplay(MacOSDisplayEntry* display, std::string, bool)
{
    KivScopedLock lock(&m_configMutex);
    --g_currentConfig.m_displayUsers;
    --display->m_userCount;
    return true;
}

} // namespace kiv
