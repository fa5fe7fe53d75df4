/*
 * Watches the console session on a thread of its own and turns what it sees into change events.
 * work() takes a first reading as the baseline, then on each pass refreshes OSSession, compares
 * the result with the inLogin and previousUser it remembers, and reports a difference through
 * changed(). A logout ends the loop, while a login or a switch of user keeps it running.
 * initInstance() registers the polling interval setting before it creates the monitor.
 */
#include "OSSessionMonitorThread.h"

#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"

#include <mutex>

namespace kiv {

std::atomic<OSSessionMonitorThread*> OSSessionMonitorThread::m_instance{nullptr};
ConfigTimeValue OSSessionMonitorThread::m_sessionPollingInterval("Server.SessionValidateInterval", 2, KIV_COMP_OTHER,
                                                                 1000, 250, 30000);

OSSessionMonitorThread::OSSessionMonitorThread(int intervalMs, SessionChangeHandler handler)
    : m_handler(std::move(handler))
{
    m_id = "OSXLoginMonitorThread";
    m_interval = intervalMs;
    init();
    // Comes last because work() uses id() and m_handler from the new thread.
    startThread();
}

OSSessionMonitorThread::~OSSessionMonitorThread()
{
    // Stopped from this destructor because m_handler is destroyed right after its body, before the
    // base destructor runs.
    KivTimerThread::stopThread();
}

void OSSessionMonitorThread::init() {}

void OSSessionMonitorThread::checkDesktopSession() {}

void OSSessionMonitorThread::changed(int event, const std::string& user)
{
    if (m_handler)
        m_handler(event, user);
    else
        KIV_DEBUG("Console session change " + std::to_string(event) + " without a handler");
}

void OSSessionMonitorThread::work()
{
    checkDesktopSession();
    // isLoginSession() does not refresh, so a reading must come before the baseline below is set.
    while (!OSSession::checkCurrentSessionState())
    {
        sleepMS(40);
        checkDesktopSession();
    }
    bool inLogin = OSSession::isLoginSession();
    std::string previousUser;
    if (!inLogin)
    {
        previousUser = OSSession::getConsoleUser();
        KIV_DEBUG(id() + ": In user session, '" + previousUser + "' is logged in");
    }
    else
        KIV_DEBUG(id() + ": In login session");

    while (state() == THREAD_RUNNING)
    {
        bool running = true;
        for (;;)
        {
            if (!waitForSave())
            {
                running = false;
                break;
            }
            checkDesktopSession();
            if (OSSession::checkCurrentSessionState())
                break;
            if (state() != THREAD_RUNNING)
            {
                running = false;
                break;
            }
        }
        if (!running)
            break;

        // Read once, so the whole pass decides on one value even if another thread refreshes
        // OSSession meanwhile.
        const bool nowLogin = OSSession::isLoginSession();
        if (inLogin && nowLogin)
        {
            previousUser.clear();
        }
        else if (!inLogin && nowLogin)
        {
            KIV_DEBUG(id() + ": User logged out, restart server");
            changed(1, std::string());
            prepareStopThread();
            return;
        }
        else
        {
            const std::string currentUser = OSSession::getConsoleUser();
            if (inLogin)
            {
                KIV_DEBUG(id() + ": User '" + currentUser +
                          "' logged in.  Checking logged-in users and restart any active video sources");
                changed(0, currentUser);
            }
            if (currentUser != previousUser)
            {
                // previousUser is empty after the login window, so a login is not announced twice:
                // a login of ann calls changed(0, ann) once above, and a later switch to bob calls
                // changed(0, bob) here. In a user session that began without a name, the first
                // name found is only remembered.
                if (!previousUser.empty())
                {
                    KIV_DEBUG(id() + ": User switched from '" + previousUser + "' to '" + currentUser +
                              "*.  Checking logged-in users and restart any active video sources");
                    changed(0, currentUser);
                }
                previousUser = currentUser;
            }
            inLogin = false;
        }
        waitFor();
    }
}

void OSSessionMonitorThread::initInstance(SessionChangeHandler handler)
{
    // The setting is static, so it is registered once per process, however often initInstance() is
    // called.
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (!m_sessionPollingInterval.m_loaded.load())
            m_sessionPollingInterval.loadConfig();
        KivBaseConfig::registerConfigEntry(&m_sessionPollingInterval);
        m_sessionPollingInterval.m_writeLevel = 2;
        m_sessionPollingInterval.m_changeCallback = nullptr;
        m_sessionPollingInterval.m_needsRestart = true;
        m_sessionPollingInterval.m_needsNewSession = true;
    });
    auto* monitor = new OSSessionMonitorThread(5000, std::move(handler));
    m_instance = monitor;
    monitor->m_interval = m_sessionPollingInterval.get();
}

} // namespace kiv
