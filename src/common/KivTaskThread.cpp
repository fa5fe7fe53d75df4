/*
 * Runs a worker that does one task per signal and then counts down a counter shared with its
 * owner. The worker gives up m_taskMutex only while it waits, so startTask() and stopThread()
 * block during a task and their signals can't arrive unheard.
 */
#include "KivTaskThread.h"

#define KIV_CP_FILE 4

namespace kiv {

KivTaskThread::KivTaskThread(Poco::Mutex* ownerMutex, int* pendingTasks, Poco::Condition* ownerCondition)
    : KivThread(true), m_pendingTasks(pendingTasks), m_ownerMutex(ownerMutex), m_ownerCondition(ownerCondition)
{
    // Called in the constructor, this is always our own startThread.
    KivTaskThread::startThread();
}

void KivTaskThread::startThread()
{
    KivThread::startThread(0);
}

void KivTaskThread::work()
{
    m_taskMutex.lock();
    // Opened with m_taskMutex held: the starter may go on at once, but its first startTask() still
    // has to wait until the worker is inside wait().
    m_startGate.set();
    for (;;)
    {
        KIV_CHECKPOINT(this);
        m_taskCondition.wait(m_taskMutex);
        if ((m_state.load(std::memory_order_acquire) & THREAD_STOPPING_MASK) != 0)
        {
            m_taskMutex.unlock();
            return;
        }
        KIV_CHECKPOINT(this);
        task();

        m_ownerMutex->lock();
        const int left = --*m_pendingTasks;
        m_ownerMutex->unlock();
        if (left == 0)
            m_ownerCondition->signal();
    }
}

void KivTaskThread::startTask()
{
    Poco::Mutex::ScopedLock lock(m_taskMutex);
    m_taskCondition.signal();
}

void KivTaskThread::stopThread()
{
    {
        Poco::Mutex::ScopedLock lock(m_taskMutex);
        m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
        m_taskCondition.signal();
    }
    KivThread::stopThread(true, false);
}

} // namespace kiv
