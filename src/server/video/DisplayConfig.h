#pragma once
// The registry of the display adapters and displays: loading them from the
// system, the video sources that use them, the deferred clean-up, change
// detection, lookups and log dumps.

#include "KivMutex.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

namespace kiv {

class DisplayList;
class MacOSDisplayAdapterEntry;
class MacOSDisplayEntry;

/// A display configuration. g_currentConfig is the one the server reads;
/// m_configMutex (recursive) guards it: its users' counts, the change
/// detection, the clean-up and the locked lookups. A temporary configuration
/// loaded by the change detection is private to its thread. Entries are
/// destroyed only by the clean-up, which runs when no video source has a
/// display registered, so pointers from the lookups stay valid meanwhile.
class DisplayConfig
{
public:
    DisplayConfig();
    ~DisplayConfig();
    DisplayConfig(const DisplayConfig&) = delete;
    DisplayConfig& operator=(const DisplayConfig&) = delete;

    // Loading
    static bool loadGlobalConfig(bool quiet);
    bool loadConfig(bool quiet);
    bool loadSystemDisplays(bool quiet);
    int loadDisplayAdapters(bool quiet);
    int addLoginScreenDisplay(MacOSDisplayAdapterEntry* adapter, bool quiet);

    // Users and clean-up
    static bool registerDisplay(MacOSDisplayEntry* display, const std::string& videoSourceName, bool viaAdapter);
    static bool unregisterDisplay(MacOSDisplayEntry* display, const std::string& videoSourceName, bool viaAdapter);
    static bool garbageCollection();

    // Change detection: brings g_currentConfig up to date with the system.
    static bool updateConfig();
    /// The same; before and after receive the display counts just before and
    /// after the new state was swapped in (under m_configMutex, which is held
    /// only for the swap: the new state is loaded without it).
    static bool updateConfig(int* before, int* after);

    // Lookups and counts
    MacOSDisplayEntry* getDisplayByIdx(int index, MacOSDisplayEntry* exclude);
    static int getDisplayCount();
    static int getAdapterCount();
    int getOnlineDisplayCount();
    MacOSDisplayEntry* getDisplayOfAdapter(MacOSDisplayAdapterEntry* adapter, int n);
    MacOSDisplayEntry* adapterLookupDisplay(MacOSDisplayAdapterEntry* adapter, MacOSDisplayEntry* display);
    MacOSDisplayAdapterEntry* lookupAdapterEntry(MacOSDisplayAdapterEntry* adapter);
    MacOSDisplayAdapterEntry* getDisplayAdapterEntry(int index);
    MacOSDisplayAdapterEntry* getDisplayAdapterEntryByID(const std::string& id);
    bool unlinkDisplay(MacOSDisplayEntry* display);
    void unlinkDisplayAdapter(MacOSDisplayAdapterEntry* adapter);

    /// Recomputes every display's output stream size under the display lock:
    /// the displays are loaded before the start-up settles the limit.
    static void adjustStreamParameters(bool quiet);

    // Logs
    static void logDisplays(bool verbose, bool force);
    static void logAdapters(bool verbose);

    /// The source of the system's display facts; the platform backend unless
    /// replaced (tests install a scripted one). Never null.
    static DisplayList& displayList();
    /// Replaces the source of display facts; call while no display code runs.
    static void setDisplayList(std::unique_ptr<DisplayList> list);
    /// Empties g_currentConfig and forgets which kind of load ran last, so a
    /// test can load afresh; call while no display code runs.
    static void resetForTest();

    std::list<MacOSDisplayAdapterEntry*> m_adapters;
    int32_t m_displayUsers;
    bool m_gcPending;
    bool m_displaysAdded;
    bool m_displaysOffline;
    bool m_displaysUpdated;
    bool m_indexChanged;
    std::list<MacOSDisplayEntry*> m_displays;

    static DisplayConfig g_currentConfig;
    static KivMutex m_configMutex;

private:
    void clear();
};

/// Do nothing; kept for the video source's adapter log.
bool logAdapters(bool verbose);
bool logVideoDrivers(bool verbose);

} // namespace kiv
