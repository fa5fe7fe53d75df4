#pragma once
// Threads that own an event queue: producers add events from any thread,
// the thread's own work loop takes and dispatches them.

#include "KivThread.h"
#include "MessageQueue.h"

namespace kiv {

/// A thread with a bounded event queue (728 events). Any thread may add; the
/// subclass's work() consumes with takeEvent(), dispatches on eventType() and
/// releases each event. stopThread() wakes the loop and joins; the destructor
/// does so too, before the queue goes. Events left in the queue are deleted
/// undispatched.
class KivEventThread : public KivThread
{
public:
    KivEventThread();
    ~KivEventThread() override;

    bool addEvent(BaseEvent* event) { return m_eventQueue.addEvent(event); }
    bool addEvent(BaseEvent* event, unsigned long& count) { return m_eventQueue.addEvent(event, count); }
    bool addFrontEvent(BaseEvent* event) { return m_eventQueue.addFrontEvent(event); }
    /// Hands back the event it displaced, or null; the caller releases it.
    BaseEvent* addSingleEvent(BaseEvent* event) { return m_eventQueue.addSingleEvent(event); }

    using KivThread::stopThread;
    /// Requests the stop, wakes the loop and joins without limit.
    void stopThread();

protected:
    /// The next event by the consume protocol, with m_queued and m_pending
    /// set; null once the state has lost its running bit. Call it from
    /// work() only.
    BaseEvent* takeEvent();

    MessageQueue m_eventQueue;
};

/// As KivEventThread, with a queue whose take also reports a periodic
/// time-out; work() consumes with readMessageBuffer().
class KivEventThreadWithTimeouts : public KivThread
{
public:
    explicit KivEventThreadWithTimeouts(int timeoutInterval = 1000, bool restartPeriod = true);
    ~KivEventThreadWithTimeouts() override;

    bool addEvent(BaseEvent* event) { return m_eventQueue.addEvent(event); }
    bool addEvent(BaseEvent* event, unsigned long& count) { return m_eventQueue.addEvent(event, count); }
    bool addFrontEvent(BaseEvent* event) { return m_eventQueue.addFrontEvent(event); }

    using KivThread::stopThread;
    /// Requests the stop, wakes the loop and joins without limit.
    void stopThread();

protected:
    /// The consumer's take with time-out; call it from work() only.
    BaseEvent* readMessageBuffer(bool& timedOut) { return m_eventQueue.readMessageBuffer(timedOut); }

    MessageQueueWithTimeout m_eventQueue;
};

} // namespace kiv
