#pragma once
// The server's housekeeping thread "Server (Worker)": once a second it runs
// the delayed multi-user clean-ups, the client-list update, the pending
// connection reset, auto lock, the idle-user time-out and the access-limit
// timer requests.

#include "KivTimerThread.h"

#include <atomic>

namespace kiv {

class LocalCursorThread;

/// One per process, held in Server::m_worker. The request flags are set by
/// the hub and other threads and consumed by the worker's own loop; all of
/// them are atomics.
class KvlServerWorkThread : public KivTimerThread
{
public:
    KvlServerWorkThread();
    ~KvlServerWorkThread() override;

    void work() override;

    void addAutoLockRequest();
    static void addRemoveGuestsRequest();
    static void cancelRemoveGuestsRequest();
    static void addCleanUpGuestsRequest();
    static void addCleanUpConnectConfirmRequest();
    static void addUpdateClientRequest();
    static bool startAccessLimitTimer();
    static bool hasAccessLimitTimer();
    static bool stopAccessLimitTimer();
    static void stopLocalCursorThread();
    static void prepareStopLocalCursorThread();
    /// Creates and starts the cursor capture thread once, when
    /// Server.LocalCursor is on.
    static void startLocalCursorThread();
    /// The stop sequence: asks the access-limit timer to stop, stops the
    /// thread and joins it.
    void stopWorkerThread();
    void checkUserSpaceServer();
    /// Finds the output device again and tells every client when it
    /// appears, goes or changes. It asks the sound server: the audio device
    /// watcher's thread runs it, never the worker's loop (tests call it directly).
    static void checkAudioSourceStatus();
    /// Starts the audio device watcher with the server's duties: the device
    /// check above, and an event to the hub when the output's sample rate
    /// changed. The worker starts it with its loop and stops it at its end.
    static void startAudioWatch();
    static void stopAudioWatch();

    std::atomic<bool> m_autoLockRequested{false};
    std::atomic<int> m_autoLockWaitCycles{0};

    static std::atomic<bool> m_removeGuestsRequested;
    static std::atomic<int> m_removeGuestsWaitCycleCount;
    static std::atomic<bool> m_cleanupGuestsRequested;
    static std::atomic<int> m_cleanupGuestsWaitCycleCount;
    static std::atomic<bool> m_cleanupConnectRequestsRequested;
    static std::atomic<int> m_cleanupConnectRequestsWaitCycleCount;
    static std::atomic<bool> m_updateClientsRequested;
    static std::atomic<int> m_updateClientsWaitCycleCount;
    static std::atomic<bool> m_accessTimerStartRequest;
    static std::atomic<bool> m_accessTimerStopRequest;
    static std::atomic<bool> m_accessTimerStarted;
    /// Period of the access-limit timer; tests shorten it.
    static std::atomic<long> m_accessTimerIntervalMS;
    /// The cursor capture thread; null until started, never deleted.
    static std::atomic<LocalCursorThread*> m_localCursorThread;

    /// Source-file token of the worker's checkpoints.
    static constexpr int kCheckpointFile = 154;

private:
    int m_pendingConnectionCycles = 0;
};

} // namespace kiv
