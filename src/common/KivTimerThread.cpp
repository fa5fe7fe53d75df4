/*
 * Paces a worker loop by an interval measured from m_lastWake, which startThread sets and both
 * waits move on when they return true. waitFor sleeps the rest in one piece, while waitForSave
 * cuts it into slices and looks at m_state after each, so that a stop stored by the owner ends the
 * wait early.
 */
#include "KivTimerThread.h"

#include "KivSystemHelpers.h"

#define KIV_CP_FILE 3

namespace kiv {

KivTimerThread::KivTimerThread() : KivThread(false), m_interval(100000), m_sleepSlice(100), m_lastWake(0) {}

void KivTimerThread::startThread()
{
    // Set before the thread exists, so the first wait counts from here and the body finds a
    // finished value.
    m_lastWake = getTickCount();
    m_state.store(THREAD_STARTING, std::memory_order_release);
    m_started.store(true, std::memory_order_release);
    m_thread.start(*this);
    if (m_waitForStart)
        m_startGate.wait();
}

void KivTimerThread::stopThread()
{
    stopAndJoinThread(m_interval.load(std::memory_order_relaxed) + 10, false);
    KivThread::stopThread(true, false);
}

void KivTimerThread::prepareStopThread()
{
    m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
}

bool KivTimerThread::waitFor()
{
    const int64_t interval = m_interval.load(std::memory_order_relaxed);
    uint64_t now = getTickCount();
    const int64_t elapsed = static_cast<int64_t>(now - m_lastWake);
    if (elapsed < interval)
    {
        KIV_CHECKPOINT(this);
        sleepMS(static_cast<int>(interval - elapsed));
        now = getTickCount();
    }
    m_lastWake = now;
    return true;
}

bool KivTimerThread::waitForSave()
{
    const int64_t interval = m_interval.load(std::memory_order_relaxed);
    const uint64_t now = getTickCount();
    const int64_t elapsed = static_cast<int64_t>(now - m_lastWake);
    if (elapsed >= interval)
    {
        // Counting anew from now drops missed intervals instead of catching up on them.
        m_lastWake = now;
        return true;
    }

    int64_t remaining = interval - elapsed;
    KIV_CHECKPOINT(this);
    // With 250 ms left and slices of 100, two slices leave 50 for the last sleep. The slice is
    // reloaded on each pass, so a change takes effect during a wait.
    for (int64_t slice = m_sleepSlice.load(std::memory_order_relaxed); remaining > slice;
         slice = m_sleepSlice.load(std::memory_order_relaxed))
    {
        sleepMS(static_cast<int>(slice));
        if ((m_state.load(std::memory_order_acquire) & THREAD_STOPPING_MASK) != 0)
            return false;
        remaining -= slice;
    }
    // A remainder of 1 or 2 ms is not worth a sleep.
    if (remaining >= 3)
        sleepMS(static_cast<int>(remaining));
    m_lastWake = getTickCount();
    return true;
}

} // namespace kiv
