#pragma once
// The console-session monitor: a timer thread that notices logins, user
// switches and logouts at the console and tells the registered handler.

#include "ConfigTimeValue.h"
#include "KivTimerThread.h"

#include <atomic>
#include <functional>
#include <string>

namespace kiv {

/// Timer thread "OSXLoginMonitorThread". Runs from the end of its
/// construction; every refresh and every reaction happens on its own thread.
/// A logout ends its work (the server restarts).
class OSSessionMonitorThread : public KivTimerThread
{
public:
    /// Receives the session change: 0 login or switch (with the new user),
    /// 1 logout (empty user).
    using SessionChangeHandler = std::function<void(int event, const std::string& user)>;

    /// Starts the thread with the interval in ms; handler receives every change.
    explicit OSSessionMonitorThread(int intervalMs = 5000, SessionChangeHandler handler = SessionChangeHandler());
    ~OSSessionMonitorThread() override;

    void work() override;
    virtual void init();
    /// Nothing to check on this platform; called before every refresh.
    void checkDesktopSession();

    /// Registers Server.SessionValidateInterval, creates and starts the
    /// monitor, which hands every change to handler (the hub's).
    static void initInstance(SessionChangeHandler handler);

    static std::atomic<OSSessionMonitorThread*> m_instance;
    /// "Server.SessionValidateInterval" (ms, 250..30000, default 1000).
    static ConfigTimeValue m_sessionPollingInterval;

private:
    void changed(int event, const std::string& user);

    SessionChangeHandler m_handler;
};

} // namespace kiv
