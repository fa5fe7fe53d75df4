#include "DisplayMonitorThread.h"

#include "DisplayConfig.h"
#include "DisplayHub.h"
#include "DisplayList.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "ServerDisplayEvent.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#define KIV_CP_FILE DisplayMonitorThread::kCheckpointFile

namespace kiv {

std::atomic<DisplayMonitorThread*> DisplayMonitorThread::m_instance{nullptr};
ConfigBoolValue DisplayMonitorThread::m_screenSizePolling("Server.Video.PollScreenSize", true, 6, KIV_COMP_VS);
ConfigTimeValue DisplayMonitorThread::m_screenSizePollingInterval("Server.Video.PollScreenSizeInterval", 6, KIV_COMP_VS,
                                                                  2000, 1000, 36000);

namespace {

bool verboseLogging()
{
    return KivLogger::debugOn(KivLogger::m_kivPocoLogger) || KivLogger::traceOn(KivLogger::m_kivPocoLogger);
}

/// How long the clients' proxies get to tell their clients that the
/// displays went offline before the server ends.
constexpr uint64_t kOfflineNoticeMs = 3000;

/// Runs on whichever thread found the connection broken.
void logConnectionLost(const std::string& what)
{
    KivLogger::critical("Lost the connection to " + what);
}

/// True when the display system the server serves is gone: one of the
/// process's connections to it broke, or (when probing) it cannot be reached
/// any more. A process out of file descriptors has not lost its displays.
bool displaySystemGone(bool probe)
{
    if (DisplayList::connectionLost())
        return true;
    if (!probe || DisplayHub::get()->clientCount() == 0)
        return false;
    std::vector<DisplayInfo> displays;
    errno = 0;
    if (DisplayConfig::displayList().onlineDisplays(displays))
        return false;
    if (errno == EMFILE)
    {
        KivLogger::warning("Can't check the displays: no file descriptor left");
        return false;
    }
    KivLogger::critical("Can't reach the display system any more (" + DisplayConfig::displayList().describe() + ")");
    return true;
}

/// Stops the monitor before static destructors take the display
/// configuration away from under it.
void stopMonitorAtExit()
{
    DisplayMonitorThread* monitor = DisplayMonitorThread::m_instance.load();
    if (monitor != nullptr)
        monitor->stopDisplayMonitorThread();
}

} // namespace

DisplayMonitorThread::DisplayMonitorThread()
{
    m_id = "DisplayMonitorThread";
    m_interval = 5000;
    startThread();
}

DisplayMonitorThread::~DisplayMonitorThread()
{
    stopDisplayMonitorThread();
}

void DisplayMonitorThread::work()
{
    KIV_CHECKPOINT(this);
    while (state() == THREAD_RUNNING)
        workPolling();
}

bool DisplayMonitorThread::workPolling()
{
    KIV_DEBUG(id() + ": Polling screen size");
    while (state() == THREAD_RUNNING)
    {
        KIV_CHECKPOINT(this);
        if (displaySystemGone(m_screenSizePolling.get()))
            endForLostDisplays();
        if (m_screenSizePolling.get())
            updateDisplayEntries();
        KIV_CHECKPOINT(this);
        waitForSave();
        KIV_CHECKPOINT(this);
    }
    return true;
}

void DisplayMonitorThread::stopDisplayMonitorThread()
{
    // The monitor itself can end the process (no display left at all); it
    // then only marks the stop, as it cannot join itself.
    if (Poco::Thread::current() == &m_thread)
        prepareStopThread();
    else if ((state() & THREAD_ACTIVE_MASK) != 0)
        stopThread();
}

bool DisplayMonitorThread::initializeDisplayConfig()
{
    KIV_DEBUG("Initializing DisplayConfig");
    const bool verbose = verboseLogging();
    if (!DisplayConfig::loadGlobalConfig(!verbose))
    {
        KivLogger::error("Error during initializing of DisplayConfig");
        return false;
    }
    KIV_DEBUG(std::to_string(DisplayConfig::getAdapterCount()) + " video adapter/cards found");
    KIV_DEBUG(std::to_string(DisplayConfig::getDisplayCount()) + " displays found");
    DisplayConfig::logAdapters(verbose);
    KIV_DEBUG("Initialized DisplayConfig");
    KIV_DEBUG("Initializing DisplayMonitorThread");
    initInstance();
    KIV_DEBUG("Initialized DisplayMonitorThread");
    return true;
}

int DisplayMonitorThread::initInstance()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        DisplayList::setConnectionLostListener(&logConnectionLost);
        m_screenSizePolling.registerValue(2, true, false, nullptr);
        m_screenSizePollingInterval.registerValue(2, true, false, nullptr);
        std::atexit(&stopMonitorAtExit);
    });
    const int interval = m_screenSizePollingInterval.get();
    if (!m_screenSizePolling.get())
    {
        KivLogger::warning("Automatic detection of screen size changes is disabled at the moment.");
        KivLogger::warning("  It can be turned on but setting '" + m_screenSizePolling.m_key + "'");
        KivLogger::warning("  in the server configuration file to true.");
        KivLogger::warning("  Doing so might result in large log file, if the Xorg server");
        KivLogger::warning("  is started with '-audit 4' option.");
        KivLogger::warning("  When you still want to turn on automatic detection of screen");
        KivLogger::warning("  size, change the Xorg server setting or monitor the log files");
        KivLogger::warning("  of the server (a simple delete after start-up might be the");
        KivLogger::warning("  only thing to do.)");
    }
    else
        KIV_DEBUG("Polling screen size every " + std::to_string(interval) + " ms");
    if (m_instance.load() == nullptr)
    {
        auto* monitor = new DisplayMonitorThread();
        m_instance.store(monitor);
        monitor->m_interval = interval;
    }
    return interval;
}

bool DisplayMonitorThread::updateDisplayEntries()
{
    // The window system is asked without the display lock (on a connection
    // of the backend's own); the lock is held only to swap the result in, and
    // both counts come from that one locked step.
    int before = 0;
    int after = 0;
    if (!DisplayConfig::updateConfig(&before, &after))
        return false;
    DisplayConfig::logAdapters(verboseLogging());

    KivEvent::KivEventType type = KivEvent::VS_ScreenLayoutUpdate;
    int display = -1;
    if (before == 1 && after >= 2)
    {
        KivLogger::information("Found multiple displays, clients need to reconnect");
        type = KivEvent::VS_SingleToMultiModeChange;
    }
    else if (before >= 2 && after <= 1)
    {
        KivLogger::information("Changed to single display mode, clients need to reconnect");
        type = KivEvent::VS_MultiToSingleModeChange;
    }
    else if (before == after)
        KIV_DEBUG("Display configuration changed (e.g. size, location, ...)");
    else
    {
        KivLogger::information("Number of displays changed, clients need to reconnect");
        display = -2;
    }
    DisplayHub::get()->postToHub(new ServerDisplayEvent(type, display));
    return true;
}

void DisplayMonitorThread::endForLostDisplays()
{
    KivLogger::error("No active displays, shutting down server");
    std::vector<int> indices;
    {
        KivScopedLock lock(&DisplayConfig::m_configMutex);
        for (MacOSDisplayEntry* display : DisplayConfig::g_currentConfig.m_displays)
            if (display->m_state != 2)
                indices.push_back(display->m_displayIdx);
    }
    // The screen-offline path: each client's sessions of these displays end
    // with the message that the display went offline, and a proxy left
    // without a session ends.
    DisplayHub* host = DisplayHub::get();
    for (int index : indices)
        host->postToHub(new ServerDisplayEvent(KivEvent::VS_ScreenOffline, index));
    const uint64_t deadline = getTickCount() + kOfflineNoticeMs;
    while (host->clientCount() > 0 && getTickCount() < deadline)
        sleepMS(25);
    host->endWithoutDisplays();
}

void DisplayMonitorThread::resetForTest()
{
    DisplayMonitorThread* monitor = m_instance.exchange(nullptr);
    delete monitor;
}

} // namespace kiv
