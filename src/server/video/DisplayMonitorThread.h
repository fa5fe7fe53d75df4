#pragma once
// The display monitor: loads the display configuration at start-up, then
// polls it and tells the server hub when the displays changed.

#include "ConfigBoolValue.h"
#include "ConfigTimeValue.h"
#include "KivTimerThread.h"

#include <atomic>

namespace kiv {

/// The one timer thread "DisplayMonitorThread": each pass refreshes the
/// display configuration and sleeps out the interval. updateDisplayEntries
/// may be called from any thread; the display lock serialises the callers.
class DisplayMonitorThread : public KivTimerThread
{
public:
    static constexpr int kCheckpointFile = 190;

    /// Names the thread, sets the start interval (5000 ms) and starts it.
    DisplayMonitorThread();
    ~DisplayMonitorThread() override;

    void work() override;
    /// Polls until the thread stops; always true.
    bool workPolling();
    void stopDisplayMonitorThread();

    /// Loads the display configuration and starts the monitor; false when
    /// the configuration could not be loaded. Start-up job "Initialize
    /// Display Config".
    static bool initializeDisplayConfig();
    /// Registers the settings (first call) and starts the monitor; returns
    /// the polling interval in milliseconds.
    static int initInstance();
    /// Refreshes the display configuration; when it changed, posts the
    /// matching display event to the hub and returns true.
    static bool updateDisplayEntries();
    /// The display system is gone: tells the clients that their displays
    /// went offline, then ends the server (status 42). Does not return.
    static void endForLostDisplays();
    /// Stops and destroys the monitor so a test can start another.
    static void resetForTest();

    static std::atomic<DisplayMonitorThread*> m_instance;
    static ConfigBoolValue m_screenSizePolling;
    static ConfigTimeValue m_screenSizePollingInterval;
};

} // namespace kiv
