#pragma once
// A thread that runs its work once per interval and notices a stop within
// one sleep slice.

#include "KivThread.h"

#include <atomic>
#include <cstdint>

namespace kiv {

/// Timer frame: the subclass's work() loops while running and calls
/// waitForSave() (or waitFor()) once per pass. The waits run on the timer's
/// own thread; stopThread() comes from the owner.
class KivTimerThread : public KivThread
{
public:
    KivTimerThread();
    ~KivTimerThread() override = default;

    using KivThread::startThread;
    using KivThread::stopThread;
    /// Starts the clock of the first interval and the thread.
    virtual void startThread();
    /// Requests the stop, waits at most one interval plus 10 ms, then joins without limit.
    virtual void stopThread();
    void prepareStopThread() override;

    /// Sleeps out the rest of the interval; always true.
    bool waitFor();
    /// Sleeps out the rest of the interval in slices; false when a stop was
    /// seen after a slice.
    bool waitForSave();

protected:
    /// Milliseconds between wake-ups.
    std::atomic<int32_t> m_interval;
    /// Longest single sleep of waitForSave, in milliseconds.
    std::atomic<int32_t> m_sleepSlice;
    /// Tick of the last wake-up; touched by the timer's own thread only.
    uint64_t m_lastWake;
};

} // namespace kiv
