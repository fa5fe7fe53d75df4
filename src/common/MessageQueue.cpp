/*
 * Keeps waiting event pointers in a deque under one mutex and pairs them with a semaphore, so that
 * the consumer sleeps on the semaphore and needs the lock just to remove an event. The plain and
 * front adds share one path with a capacity test. An atomic length follows the deque, and the
 * timed take reads it to choose between waiting and reporting a time-out.
 */
#include "MessageQueue.h"

#include "KivSystemHelpers.h"

namespace kiv {

MessageQueue::MessageQueue(int capacity, int semaphoreMax)
    : m_semaphore(0, semaphoreMax), m_capacity(capacity), m_length(0)
{
}

MessageQueue::~MessageQueue()
{
    {
        KivScopedLock lock(&m_mutex);
        while (!m_events.empty())
        {
            BaseEvent* event = m_events.front();
            m_events.pop_front();
            delete event;
        }
        m_length.store(0, std::memory_order_relaxed);
    }
    m_semaphore.set();
}

bool MessageQueue::add(BaseEvent* event, bool front, unsigned long* count)
{
    bool refused = false;
    std::size_t length = 0;
    {
        KivScopedLock lock(&m_mutex);
        length = m_events.size();
        // The cast turns a negative capacity into a very large limit: -1 becomes 4294967295. At
        // capacity 728, an event that finds 727 others goes in and count reports 728.
        refused = length >= static_cast<std::size_t>(static_cast<unsigned int>(m_capacity));
        if (!refused)
        {
            if (front)
                m_events.push_front(event);
            else
                m_events.push_back(event);
            length = m_events.size();
            m_length.store(length, std::memory_order_relaxed);
        }
    }
    if (count != nullptr)
        *count = length;
    if (refused)
    {
        // Deleted outside the lock: an event's destructor may be slow.
        delete event;
        return false;
    }
    // Signalled after the event is in the deque, so that the woken consumer finds it. The consumer
    // may already own the event here.
    m_semaphore.set();
    return true;
}

bool MessageQueue::addEvent(BaseEvent* event)
{
    return add(event, false, nullptr);
}

bool MessageQueue::addEvent(BaseEvent* event, unsigned long& count)
{
    return add(event, false, &count);
}

bool MessageQueue::addFrontEvent(BaseEvent* event)
{
    return add(event, true, nullptr);
}

BaseEvent* MessageQueue::addSingleEvent(BaseEvent* event)
{
    BaseEvent* displaced = nullptr;
    {
        KivScopedLock lock(&m_mutex);
        m_events.push_back(event);
        if (m_events.size() == 1)
        {
            m_length.store(1, std::memory_order_relaxed);
        }
        else
        {
            // The new event takes the place of the oldest and the length stays the same. The
            // displaced event's signal now stands for the new one.
            displaced = m_events.front();
            m_events.pop_front();
            m_length.store(m_events.size(), std::memory_order_relaxed);
            return displaced;
        }
    }
    m_semaphore.set();
    return nullptr;
}

bool MessageQueue::takeFront(BaseEvent*& event, std::size_t& remaining)
{
    KivScopedLock lock(&m_mutex);
    if (m_events.empty())
        return false;
    event = m_events.front();
    m_events.pop_front();
    remaining = m_events.size();
    m_length.store(remaining, std::memory_order_relaxed);
    return true;
}

MessageQueueWithTimeout::MessageQueueWithTimeout(int capacity, int semaphoreMax, int timeoutInterval,
                                                 bool restartPeriod)
    : MessageQueue(capacity, semaphoreMax), m_timeoutInterval(timeoutInterval), m_restartPeriod(restartPeriod),
      m_nextDeadline(0)
{
}

BaseEvent* MessageQueueWithTimeout::readMessageBuffer(bool& timedOut)
{
    timedOut = false;
    const uint64_t interval = static_cast<uint64_t>(static_cast<int64_t>(m_timeoutInterval));
    uint64_t waitTime = interval;
    const uint64_t now = getTickCount();
    if (m_nextDeadline == 0)
        m_nextDeadline = now + interval;

    // Read before the wait, so that m_queued can tell a waiting event from one that arrived during
    // the wait. With a backlog the deadline is not tested.
    const std::size_t backlog = length();
    if (backlog == 0)
    {
        if (m_nextDeadline < now)
        {
            // With interval 1000, deadline 5000 and now 5300, a restarted period ends at 6300 and
            // a fixed one at 6000. Fixed periods that were missed are reported one per call.
            m_nextDeadline = (m_restartPeriod ? now : m_nextDeadline) + interval;
            timedOut = true;
            return nullptr;
        }
        waitTime = m_nextDeadline - now;
    }

    if (!m_semaphore.tryWait(static_cast<long>(waitTime)))
    {
        m_nextDeadline = (m_restartPeriod ? getTickCount() : m_nextDeadline) + interval;
        timedOut = true;
        return nullptr;
    }

    BaseEvent* event = nullptr;
    std::size_t remaining = 0;
    // A signal that carried no event ends here: null, with timedOut false and the deadline
    // unchanged.
    if (!takeFront(event, remaining) || event == nullptr)
        return nullptr;
    event->m_queued = backlog != 0;
    event->m_pending = remaining;
    return event;
}

} // namespace kiv
