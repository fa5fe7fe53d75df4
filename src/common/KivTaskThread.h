#pragma once
// A worker that runs one task each time its owner signals it and counts the
// owner's counter of unfinished tasks down, so that an owner can spread one
// job over several threads and wait for all of them.

#include "KivThread.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

namespace kiv {

/// Task worker: running and waiting for its first task once its constructor
/// returns. The owner holds its own mutex, sets the counter to the number of
/// workers, calls setParams() and startTask() on each, then waits on its
/// condition until the counter is 0; the worker that brings it to 0 signals.
/// Stop it with stopThread() before destroying it.
class KivTaskThread : public KivThread
{
public:
    KivTaskThread(Poco::Mutex* ownerMutex, int* pendingTasks, Poco::Condition* ownerCondition);
    ~KivTaskThread() override = default;

    void work() override;

    using KivThread::startThread;
    using KivThread::stopThread;
    /// Starts the thread and waits without limit until it waits for tasks.
    virtual void startThread();
    /// The job of one signal; runs on the worker with m_taskMutex held.
    virtual void task() = 0;
    /// Takes the parameters of the next task; called by the owner.
    virtual void setParams(void* params) = 0;
    /// Wakes the worker with a stop request and joins it without limit.
    virtual void stopThread();

    /// Signals the worker to run task() once.
    void startTask();

protected:
    Poco::Condition m_taskCondition;
    /// Held by the worker except while it waits, so a start signal can only
    /// be given while the worker waits for it.
    Poco::Mutex m_taskMutex;
    int* m_pendingTasks;
    Poco::Mutex* m_ownerMutex;
    Poco::Condition* m_ownerCondition;
};

} // namespace kiv
