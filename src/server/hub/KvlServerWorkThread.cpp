/*
 * Runs the server's periodic housekeeping on one thread, about once a second. Other threads only
 * set atomic request flags; the loop in work() picks them up, counts cycles until the delay is
 * over and then acts, for example locking the session, removing guests or updating clients. The
 * same loop starts and stops the access-limit timer, follows the keyboard layout and the
 * user-space server, and closes idle sessions. The local cursor thread and the audio watch are
 * started before the loop and stopped after it.
 */
#include "KvlServerWorkThread.h"

#include "AudioDeviceWatcher.h"
#include "AudioSource.h"
#include "CursorHub.h"
#include "CursorImage.h"
#include "Invite.h"
#include "KivCompToken.h"
#include "KivKeyMapper.h"
#include "KivLogger.h"
#include "LocalCursorThread.h"
#include "Server.h"
#include "ServerKeyboard.h"
#include "ServerRunConfig.h"
#include "StreamAudioSource.h"
#include "UserSpaceServerInterface.h"
#include "VirtualHereSupport.h"
#include "webserver/FileUploadHandler.h"

#include <Poco/Timer.h>
#include <Poco/Timestamp.h>

#include <memory>
#include <mutex>

namespace kiv {

// Each delayed request is a flag with a counter of worker cycles. They are static and atomic, so
// any thread can raise one without reaching the worker object.
std::atomic<bool> KvlServerWorkThread::m_removeGuestsRequested{false};
std::atomic<int> KvlServerWorkThread::m_removeGuestsWaitCycleCount{0};
std::atomic<bool> KvlServerWorkThread::m_cleanupGuestsRequested{false};
std::atomic<int> KvlServerWorkThread::m_cleanupGuestsWaitCycleCount{0};
std::atomic<bool> KvlServerWorkThread::m_cleanupConnectRequestsRequested{false};
std::atomic<int> KvlServerWorkThread::m_cleanupConnectRequestsWaitCycleCount{0};
std::atomic<bool> KvlServerWorkThread::m_updateClientsRequested{false};
std::atomic<int> KvlServerWorkThread::m_updateClientsWaitCycleCount{0};
// The start and stop flags are wishes, while the third tells whether the timer really runs. They
// are combined under s_accessTimerMutex, since a decision needs more than one of them at once.
std::atomic<bool> KvlServerWorkThread::m_accessTimerStartRequest{false};
std::atomic<bool> KvlServerWorkThread::m_accessTimerStopRequest{false};
std::atomic<bool> KvlServerWorkThread::m_accessTimerStarted{false};
std::atomic<long> KvlServerWorkThread::m_accessTimerIntervalMS{60000};
std::atomic<LocalCursorThread*> KvlServerWorkThread::m_localCursorThread{nullptr};

// A macro and not a function, so that __LINE__ gives the line of each use and the checkpoints can
// be told apart.
#define WORKER_CP() checkpoint(__LINE__, KvlServerWorkThread::kCheckpointFile)

namespace {

// Orders the access-limit timer's start and stop requests against the
// worker carrying them out.
std::mutex s_accessTimerMutex;

/// One delayed request: counts its cycle and runs the action once the wait
/// reached the threshold, then clears the count and the request.
template <typename Action>
void runDelayed(std::atomic<bool>& requested, std::atomic<int>& waitCycles, int threshold, Action action)
{
    if (!requested.load())
        return;
    // fetch_add returns the count before the increment, so a threshold of 3 sees 0, 1, 2, 3 and
    // acts in the fourth cycle; a threshold of 0 acts in the first.
    const int taken = waitCycles.fetch_add(1);
    if (taken >= threshold)
    {
        action();
        waitCycles.store(0);
        requested.store(false);
    }
}

} // namespace

KvlServerWorkThread::KvlServerWorkThread()
{
    m_id = "Server (Worker)";
    m_interval.store(1000);
}

KvlServerWorkThread::~KvlServerWorkThread() = default;

void KvlServerWorkThread::addAutoLockRequest()
{
    // A repeated request starts the wait anew. The count is zeroed before the flag is raised, so a
    // worker that sees a new request does not continue an old count.
    m_autoLockWaitCycles.store(0);
    m_autoLockRequested.store(true);
}

void KvlServerWorkThread::addRemoveGuestsRequest()
{
    // Unlike the other requests, a repeat leaves the running wait alone, so the delay is measured
    // from the first request and cannot be pushed back by later ones.
    if (!m_removeGuestsRequested.load())
    {
        m_removeGuestsWaitCycleCount.store(0);
        m_removeGuestsRequested.store(true);
    }
}

void KvlServerWorkThread::cancelRemoveGuestsRequest()
{
    // Withdraws the request before its delay is over; the worker then skips it without acting.
    m_removeGuestsWaitCycleCount.store(0);
    m_removeGuestsRequested.store(false);
}

void KvlServerWorkThread::addCleanUpGuestsRequest()
{
    m_cleanupGuestsWaitCycleCount.store(0);
    m_cleanupGuestsRequested.store(true);
}

void KvlServerWorkThread::addCleanUpConnectConfirmRequest()
{
    m_cleanupConnectRequestsWaitCycleCount.store(0);
    m_cleanupConnectRequestsRequested.store(true);
}

void KvlServerWorkThread::addUpdateClientRequest()
{
    // The worker leaves this request standing after it has acted, so one call leads to repeated
    // updates; a further call only restarts the current wait.
    m_updateClientsWaitCycleCount.store(0);
    m_updateClientsRequested.store(true);
}

bool KvlServerWorkThread::startAccessLimitTimer()
{
    std::lock_guard<std::mutex> lock(s_accessTimerMutex);
    // Only notes the wish: the worker creates the timer in its next cycle. False means that it
    // already runs, while a start still pending is reported as true again.
    if (m_accessTimerStarted.load())
        return false;
    KIV_DEBUG("Starting access control timer");
    m_accessTimerStartRequest.store(true);
    return true;
}

bool KvlServerWorkThread::hasAccessLimitTimer()
{
    // A start the worker has not carried out yet counts: a display that fits
    // again within that time must still find the timer to stop.
    std::lock_guard<std::mutex> lock(s_accessTimerMutex);
    return m_accessTimerStarted.load() || m_accessTimerStartRequest.load();
}

bool KvlServerWorkThread::stopAccessLimitTimer()
{
    std::lock_guard<std::mutex> lock(s_accessTimerMutex);
    // A pending start is withdrawn, or it would revoke access a minute later
    // although every display fits.
    m_accessTimerStartRequest.store(false);
    // Withdrawing a start that was not yet carried out also ends here with false, as there is no
    // timer for the worker to stop.
    if (!m_accessTimerStarted.load())
        return false;
    KIV_TRACE("Stopping access control timer");
    m_accessTimerStopRequest.store(true);
    return true;
}

void KvlServerWorkThread::stopLocalCursorThread()
{
    // Null until the first start. The pointer is not cleared after the stop, because
    // startLocalCursorThread() looks for it to run the same object again.
    LocalCursorThread* thread = m_localCursorThread.load();
    if (thread == nullptr)
        return;
    KIV_TRACE("Stopping local cursor service");
    thread->stopThread();
}

void KvlServerWorkThread::prepareStopLocalCursorThread()
{
    LocalCursorThread* thread = m_localCursorThread.load();
    if (thread != nullptr)
        thread->prepareStopThread();
}

void KvlServerWorkThread::startLocalCursorThread()
{
    if (!Server::m_useLocalCursor.get())
    {
        KIV_DEBUG("Cursor capturing on server is disabled");
        return;
    }
    LocalCursorThread* existing = m_localCursorThread.load();
    if (existing != nullptr)
    {
        // Kept, not deleted, after its stop: a restarted worker runs it again.
        if ((existing->state() & KivThread::THREAD_ACTIVE_MASK) == 0)
            existing->startThread();
        return;
    }
    // The cursor host is installed by the start-up wiring.
    CursorHub* host = CursorHub::get();
    if (host == nullptr)
    {
        KivLogger::error("Cursor capturing needs the server's cursor host, which is not installed");
        return;
    }
    auto* thread = new LocalCursorThread(*host, CursorImage::create(), ServerRunConfig::webPath() + "cursors",
                                         Server::m_localCursorInterval.get());
    // Stored before the thread starts, so that a stop request arriving right after the start
    // already finds it.
    m_localCursorThread.store(thread);
    thread->startThread();
}

void KvlServerWorkThread::stopWorkerThread()
{
    // This only raises the stop request. If the loop ends before handling it, the end of work()
    // stops the timer.
    stopAccessLimitTimer();
    stopThread();
}

void KvlServerWorkThread::checkUserSpaceServer()
{
    // The ping comes first so that the connection state read next is current. It is compared with
    // the remembered online state, and action is taken only when the two differ, so clients are
    // told once per change and not at every check.
    UserSpaceServerInterface::pingServer();
    const bool connected = UserSpaceServerInterface::isConnected();
    if (connected && !UserSpaceServerInterface::isOnline())
    {
        KivLogger::notice("User-space server went online");
        UserSpaceServerInterface::setIsOnline();
        // The upload folder is created through the user-space server.
        if (s_bFileUploadEnabled.get() && FileUploadHandler::initFileUpload())
            FileUploadHandler::removeLeftTemporaries();
        Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
    }
    else if (!connected && UserSpaceServerInterface::isOnline())
    {
        KivLogger::notice("User-space server went offline");
        UserSpaceServerInterface::setIsOffline();
        Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
    }
}

namespace {

// The device check's memory between calls: verbose after a change, and
// whether the steady state was logged once.
bool s_audioCheckVerbose = false;
// Never reset, so the steady state is logged at most once per process; later changes write their
// own messages. Both flags are plain bools without a lock, so calls of the check must not overlap.
bool s_audioCheckLogged = false;

} // namespace

// Compares the device found now with the one remembered and picks one of four cases: gone, newly
// there, replaced or unchanged. If "A" was remembered and "B" is found, clients get code 2; if
// nothing is found any more they get code 1, and 0 when a device appears.
void KvlServerWorkThread::checkAudioSourceStatus()
{
    std::string device;
    const bool found = StreamAudioSource::configureOutputAudioDevice(device, s_audioCheckVerbose);
    const bool wasFound = s_bAudioSourceFound.load();
    std::string previous;
    {
        // The old name is copied and the new one stored under one lock, so no reader sees a
        // half-changed string; logging and client messages follow after its release.
        std::lock_guard<std::mutex> lock(StreamAudioSource::s_currentOutputDeviceMutex);
        previous = StreamAudioSource::m_currentOutputDevice;
        if (found)
            StreamAudioSource::m_currentOutputDevice = device;
        else if (wasFound)
            StreamAudioSource::m_currentOutputDevice.clear();
    }
    if (wasFound && !found)
    {
        KivLogger::notice("AudioSourceConfig: AudioSource went offline '" + previous + "'");
        s_bAudioSourceFound.store(false);
        Server::sendAudioUpdateEventToAllClients(1, "Audio device offline", false);
        s_audioCheckVerbose = true;
    }
    else if (!wasFound && found)
    {
        KivLogger::notice("AudioSourceConfig: AudioSource is online '" + device + "'");
        s_bAudioSourceFound.store(true);
        Server::sendAudioUpdateEventToAllClients(0, "Audio device online", false);
        // Makes the next check verbose; the first check that finds nothing changed turns this off
        // again.
        s_audioCheckVerbose = true;
    }
    else if (found && device != previous)
    {
        KivLogger::notice("AudioSourceConfig: AudioSource changed '" + previous + "' -> '" + device + "'");
        Server::sendAudioUpdateEventToAllClients(2, "New audio device found", false);
        s_audioCheckVerbose = true;
    }
    else
    {
        if (!s_audioCheckLogged)
            KivLogger::notice(found ? "AudioSourceConfig: AudioSource is online"
                                    : "AudioSourceConfig: AudioSource is offline");
        s_audioCheckVerbose = false;
        s_audioCheckLogged = true;
    }
}

void KvlServerWorkThread::startAudioWatch()
{
    AudioDeviceWatcher::Duties duties;
    duties.checkDevices = &KvlServerWorkThread::checkAudioSourceStatus;
    // The hub only receives the result: it restarts capture, it never asks
    // the sound server itself.
    duties.outputRateChanged = [] {
        // The hub may be gone when the watcher reports, in which case the change is dropped.
        if (Server* hub = Server::getServer())
            hub->addEvent(new BaseInternalEvent(KivEvent::SVR_AudioStatusChange));
    };
    AudioDeviceWatcher::instance().start(std::move(duties));
}

void KvlServerWorkThread::stopAudioWatch()
{
    AudioDeviceWatcher::instance().stop();
}

void KvlServerWorkThread::work()
{
    WORKER_CP();
    startLocalCursorThread();
    startAudioWatch();
    // Declared before the timer and so destroyed after it, because the timer's callback points to
    // this object.
    AccesssLimitTimer limitCallbackObject;
    std::unique_ptr<Poco::Timer> accessTimer;
    Poco::TimerCallback<AccesssLimitTimer> limitCallback(limitCallbackObject, &AccesssLimitTimer::onTimer);
    m_interval.store(1000);
    const int interval = m_interval.load();
    // Turns seconds into worker cycles: 30 s at an interval of 1000 ms gives 30. The four
    // thresholds are read once here, so a changed setting takes effect only when work() runs
    // again.
    const int hostThreshold = Server::m_muHostReconnectedInterval.get() * 1000 / interval;
    const int guestThreshold = Server::m_muGuestReconnectedInterval.get() * 1000 / interval;
    const int confirmThreshold = Server::m_muConnectRequestCleanInterval.get() * 1000 / interval;
    const int updateThreshold = Server::m_muClientUpdateInterval.get() * 1000 / interval;
    uint64_t cycle = 0;
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        ++cycle;
        WORKER_CP();
        bool timerStopped = false;
        {
            std::lock_guard<std::mutex> lock(s_accessTimerMutex);
            // exchange() reads and clears the request in one step, so each is carried out once.
            // The second test prevents a running timer from being replaced.
            if (m_accessTimerStartRequest.exchange(false) && !m_accessTimerStarted.load())
            {
                // A fresh timer for every arming: Poco::Timer::stop clears the
                // period, so a restarted one would tick once and never again.
                const long period = m_accessTimerIntervalMS.load();
                accessTimer = std::make_unique<Poco::Timer>(period, period);
                accessTimer->start(limitCallback);
                m_accessTimerStarted.store(true);
            }
            if (m_accessTimerStopRequest.exchange(false) && m_accessTimerStarted.load())
            {
                accessTimer->stop();
                m_accessTimerStarted.store(false);
                timerStopped = true;
            }
        }
        // A tick between the request and the stop may have revoked access
        // again; with the timer gone nothing would grant it back.
        if (timerStopped && Server::accessLimited(true))
            Server::disableAccessLimitation(true);
        WORKER_CP();
        if (Server::m_clientRequestPending.load() != 0)
        {
            ++m_pendingConnectionCycles;
            // At 1000 ms per cycle the first pass gives 1000, which is not above the limit, and
            // the second gives 2000. A connect request still pending in the second cycle in a row
            // is therefore cleared, so that it cannot stay pending for good.
            if (m_pendingConnectionCycles * interval > 1000)
            {
                Server::m_clientRequestPending.store(0);
                m_pendingConnectionCycles = 0;
            }
        }
        else
            m_pendingConnectionCycles = 0;
        WORKER_CP();
        if (m_autoLockRequested.load())
        {
            const int waited = m_autoLockWaitCycles.fetch_add(1) + 1;
            if (waited * interval > 1000)
            {
                // Checked again at the end of the wait: a client who connected in the meantime
                // keeps the session from being locked. The request is used up either way.
                if (Server::clientListSize() == 0)
                    Server::doAutoLock();
                m_autoLockWaitCycles.store(0);
                m_autoLockRequested.store(false);
            }
        }
        WORKER_CP();
        runDelayed(m_removeGuestsRequested, m_removeGuestsWaitCycleCount, hostThreshold, [] {
            // A host may have returned during the wait, and then guests and invitations stay.
            // Otherwise guests are disconnected first, as an invitation with an active guest would
            // remain listed.
            if (Server::getHostCount() == 0)
            {
                Server::disconnectGuests(false);
                Invite::cancelAllInvites();
            }
        });
        WORKER_CP();
        runDelayed(m_cleanupGuestsRequested, m_cleanupGuestsWaitCycleCount, guestThreshold,
                   [] { Invite::cancelAllStaleGuestInvite(); });
        WORKER_CP();
        runDelayed(m_cleanupConnectRequestsRequested, m_cleanupConnectRequestsWaitCycleCount, confirmThreshold,
                   [] { Invite::cancelAllStaleConfirmation(); });
        WORKER_CP();
        if (m_updateClientsRequested.load())
        {
            // Only the count is reset and the flag stays set, which makes this periodic: with a
            // threshold of 5 the event is posted every sixth cycle, and left out while no client
            // is connected.
            const int taken = m_updateClientsWaitCycleCount.fetch_add(1);
            if (taken >= updateThreshold)
            {
                if (Server::clientListSize() > 0)
                    Server::getServer()->addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
                m_updateClientsWaitCycleCount.store(0);
            }
        }
        WORKER_CP();
        if (KivKeyMapper::getMapper()->layoutChanged())
        {
            {
                KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
                // Modifiers are cleared before the layout changes, and both happen under one lock,
                // so no other holder of the mapper's lock comes in between.
                ServerKeyboard::getKeyboard()->execClearModifiers();
                KivKeyMapper::changeLayout();
            }
            // Not under the key mapper's lock: the hub takes that lock under the
            // client list's (a leaving client's keys are released), so holding it
            // here while the update takes the client list deadlocks the two.
            Server::sendKeyboardLayoutUpdateClients();
        }
        WORKER_CP();
        // True in cycles 1, 6, 11 and so on, so the first check happens at once and then about
        // every five seconds.
        if (cycle % 5 == 1)
            checkUserSpaceServer();
        WORKER_CP();
        const int timeout = Server::m_idleUserTimeout.get();
        const uint64_t clients = Server::clientListSize();
        const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
        const Poco::Timestamp::TimeVal last = Server::m_userActionTimestamp.load();
        // Minutes to microseconds; 30 gives 1,800,000,000. The cast comes before the
        // multiplication because a 32-bit int would overflow from 36 minutes on.
        const Poco::Timestamp::TimeVal limit = static_cast<Poco::Timestamp::TimeVal>(timeout) * 60 * 1000000;
        const bool userActive = clients > 0 && now - last <= limit;
        if (cycle % 20 == 0 && clients > 0)
        {
            const std::string line =
                "IdleUserTimeout: " + std::to_string(timeout) + ", ClientCount: " + std::to_string(clients) +
                ", isUserActive: " + (userActive ? "1" : "0") + ", UserActionTimestamp: " + std::to_string(last) +
                ", epochMicroseconds: " + std::to_string(now) +
                ", elapsed < seconds * 10000000: " + std::to_string(now - last) + " < " + std::to_string(limit);
            KIV_COMP_TRACE(KIV_COMP_DCONIDLE, line);
        }
        // A timeout of 0 turns the feature off. Without that test the limit would be 0 and
        // practically every client would count as idle.
        if (timeout > 0 && clients > 0 && !userActive)
        {
            KivLogger::information("Closing all sessions after " + std::to_string(timeout) +
                                   " minutes of user inactivity.");
            Server::disconnectAllClients(73);
        }
        WORKER_CP();
        if (cycle % 20 == 0 && VHSupport::s_checkForVHClientInstall.load())
            VHSupport::checkClientInstall();
        WORKER_CP();
        // The pause between cycles; a false result ends the loop even if the running state is
        // still set.
        if (!waitForSave())
            break;
    }
    KIV_DEBUG("Worker thread exiting ...");
    stopAudioWatch();
    stopLocalCursorThread();
    // Null if no start was ever carried out. This covers a worker that ends while the timer still
    // runs, before the callback object goes out of scope.
    if (accessTimer)
        accessTimer->stop();
    // Otherwise startAccessLimitTimer() would believe the timer still runs and refuse to start one
    // for a restarted worker.
    m_accessTimerStarted.store(false);
}

} // namespace kiv
