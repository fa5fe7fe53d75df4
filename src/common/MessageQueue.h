#pragma once
// The bounded event queue of an event thread, and the variant whose take
// reports a periodic time-out.

#include "KivEvent.h"
#include "KivMutex.h"

#include <Poco/Semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace kiv {

/// A bounded queue of events with one semaphore signal per queued event.
/// Any thread may add; only the owning thread takes. Adding never blocks
/// beyond the short queue lock: a full queue deletes the refused event.
class MessageQueue
{
public:
    static constexpr int DEFAULT_CAPACITY = 728;
    /// Twice the capacity: room for wake-up signals that carry no event.
    static constexpr int DEFAULT_SEMAPHORE_MAX = 1456;

    explicit MessageQueue(int capacity = DEFAULT_CAPACITY, int semaphoreMax = DEFAULT_SEMAPHORE_MAX);
    /// Deletes every event still queued, then signals once.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    /// Appends; a full queue deletes the event and returns false.
    bool addEvent(BaseEvent* event);
    /// As addEvent; count is the length after the append, or the length found when refused.
    bool addEvent(BaseEvent* event, unsigned long& count);
    /// Puts the event at the front, so that it is taken next; refused like addEvent.
    bool addFrontEvent(BaseEvent* event);
    /// Appends without a capacity test. On an empty queue it signals and
    /// returns null; otherwise it hands back the oldest event, without a
    /// signal, and the caller releases it.
    BaseEvent* addSingleEvent(BaseEvent* event);

    // The consumer's side.

    /// The length read without the lock; it only steers flags and waits.
    std::size_t length() const { return m_length.load(std::memory_order_relaxed); }
    /// Waits without limit for one signal.
    void waitSignal() { m_semaphore.wait(); }
    /// Waits at most ms milliseconds for one signal.
    bool tryWaitSignal(long ms) { return m_semaphore.tryWait(ms); }
    /// One wake-up signal that carries no event.
    void signal() { m_semaphore.set(); }
    /// Removes the front event under the lock. False when the queue was
    /// empty; otherwise remaining is the length left behind it.
    bool takeFront(BaseEvent*& event, std::size_t& remaining);
    int capacity() const { return m_capacity; }

protected:
    KivMutex m_mutex;
    Poco::Semaphore m_semaphore;
    int32_t m_capacity;
    /// Oldest at the front; guarded by m_mutex.
    std::deque<BaseEvent*> m_events;
    /// Mirrors m_events.size(); written under m_mutex.
    std::atomic<std::size_t> m_length;

private:
    bool add(BaseEvent* event, bool front, unsigned long* count);
};

/// A queue whose take also reports a periodic time-out, only ever when the
/// queue is empty. The time-out fields belong to the consuming thread.
class MessageQueueWithTimeout : public MessageQueue
{
public:
    MessageQueueWithTimeout(int capacity = DEFAULT_CAPACITY, int semaphoreMax = DEFAULT_SEMAPHORE_MAX,
                            int timeoutInterval = 1000, bool restartPeriod = true);

    /// The oldest event, or null: with timedOut set when the period ran out
    /// with nothing queued, else after a wake-up without an event.
    BaseEvent* readMessageBuffer(bool& timedOut);

    int timeoutInterval() const { return m_timeoutInterval; }
    void setTimeoutInterval(int ms) { m_timeoutInterval = ms; }
    bool restartPeriod() const { return m_restartPeriod; }
    void setRestartPeriod(bool restart) { m_restartPeriod = restart; }
    /// Tick of the next time-out; 0 until the first take sets it.
    uint64_t nextDeadline() const { return m_nextDeadline; }
    void setNextDeadline(uint64_t tick) { m_nextDeadline = tick; }

protected:
    int32_t m_timeoutInterval;
    bool m_restartPeriod;
    uint64_t m_nextDeadline;
};

} // namespace kiv
