/*
 * Runs the consumer side and the shutdown of threads that own an event queue. A work loop blocks
 * on the queue's signal, and stopThread() ends it by changing the state, signalling the queue and
 * joining, in that order. The atomic state is what the stopping thread and the loop share. Events
 * still queued at the stop are not handed out.
 */
#include "KivEventThread.h"

#include "KivLogger.h"

#define KIV_CP_FILE 2

namespace kiv {

KivEventThread::KivEventThread()
    : KivThread(false), m_eventQueue(MessageQueue::DEFAULT_CAPACITY, MessageQueue::DEFAULT_SEMAPHORE_MAX)
{
}

KivEventThread::~KivEventThread()
{
    // The base destructor would join only after the queue is gone, with the
    // loop still waiting on it.
    if (m_started.load(std::memory_order_acquire) && m_state.load(std::memory_order_acquire) != THREAD_JOINED)
        stopThread();
}

void KivEventThread::stopThread()
{
    if (m_started.load(std::memory_order_acquire))
    {
        // The state changes before the signal: a loop woken earlier would still find the running
        // bit set and go back to waiting.
        m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
        KIV_TRACE(id() + ": Triggering loop");
        m_eventQueue.signal();
        KivThread::stopThread(true, false);
    }
    else if (m_state.load(std::memory_order_acquire) != THREAD_JOINED)
    {
        KIV_TRACE(id() + ": Thread never started");
    }
}

// The state is tested before each wait, so a null result tells work() to return.
BaseEvent* KivEventThread::takeEvent()
{
    while ((m_state.load(std::memory_order_acquire) & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        // Read without the lock: it only tells whether this event found the
        // consumer behind.
        const std::size_t backlog = m_eventQueue.length();
        m_eventQueue.waitSignal();

        BaseEvent* event = nullptr;
        std::size_t remaining = 0;
        if (!m_eventQueue.takeFront(event, remaining) || event == nullptr)
            continue; // a wake-up without an event, as from stopThread
        // With three events waiting and none added meanwhile, the first is taken with m_queued
        // true and m_pending 2.
        event->m_queued = backlog != 0;
        event->m_pending = remaining;
        KIV_CHECKPOINT(this);
        return event;
    }
    return nullptr;
}

KivEventThreadWithTimeouts::KivEventThreadWithTimeouts(int timeoutInterval, bool restartPeriod)
    : KivThread(false),
      m_eventQueue(MessageQueue::DEFAULT_CAPACITY, MessageQueue::DEFAULT_SEMAPHORE_MAX, timeoutInterval, restartPeriod)
{
}

KivEventThreadWithTimeouts::~KivEventThreadWithTimeouts()
{
    // Joins here for the same reason as in KivEventThread: the loop still uses m_eventQueue, which
    // is destroyed before the base class.
    if (m_started.load(std::memory_order_acquire) && m_state.load(std::memory_order_acquire) != THREAD_JOINED)
        stopThread();
}

void KivEventThreadWithTimeouts::stopThread()
{
    if (m_started.load(std::memory_order_acquire))
    {
        m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
        KIV_DEBUG(id() + ": Triggering loop");
        m_eventQueue.signal();
        KivThread::stopThread(true, false);
    }
    else if (m_state.load(std::memory_order_acquire) != THREAD_JOINED)
    {
        KIV_DEBUG(id() + ": Thread never started");
    }
}

} // namespace kiv
