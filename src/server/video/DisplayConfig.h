#pragma once
// The registry of the system's displays. Interim declaration until the
// display registry lands.

#include "KivMutex.h"

#include <list>
#include <string>

namespace kiv {

class MacOSDisplayEntry;

/// The current configuration g_currentConfig; lookups and counts under the
/// display lock m_configMutex.
class DisplayConfig
{
public:
    MacOSDisplayEntry* getDisplayByIdx(int index, MacOSDisplayEntry* exclude);
    static int getDisplayCount();
    static bool registerDisplay(MacOSDisplayEntry* display, std::string name, bool viaAdapter);
    static bool unregisterDisplay(MacOSDisplayEntry* display, std::string name, bool viaAdapter);

    std::list<MacOSDisplayEntry*> m_displays;
    int m_displayUsers = 0;

    static DisplayConfig g_currentConfig;
    static KivMutex m_configMutex;
};

} // namespace kiv
