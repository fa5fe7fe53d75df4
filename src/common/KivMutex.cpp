#include "KivMutex.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

namespace kiv {

namespace {
int callerThreadId()
{
    Poco::Thread* current = Poco::Thread::current();
    return current ? current->id() : 0;
}
} // namespace

void KivMutex::markLocked()
{
    m_locked.store(true, std::memory_order_relaxed);
    m_owner.store(callerThreadId(), std::memory_order_relaxed);
}

void KivMutex::lock()
{
    try
    {
        m_mutex.lock();
    }
    catch (Poco::Exception&)
    {
        throw Poco::SystemException("cannot lock mutex");
    }
    markLocked();
}

bool KivMutex::tryLock()
{
    bool taken = false;
    try
    {
        taken = m_mutex.tryLock();
    }
    catch (Poco::Exception&)
    {
        throw Poco::SystemException("cannot lock mutex");
    }
    if (taken)
        markLocked();
    return taken;
}

bool KivMutex::tryLock(int ms)
{
    if (!m_mutex.tryLock(ms < 0 ? 0 : ms))
        return false;
    markLocked();
    return true;
}

void KivMutex::unlock()
{
    m_locked.store(false, std::memory_order_relaxed);
    try
    {
        m_mutex.unlock();
    }
    catch (Poco::Exception&)
    {
        throw Poco::SystemException("cannot unlock mutex");
    }
}

KivScopedLock::KivScopedLock(KivMutex* mutex) : m_target(mutex), m_held(false)
{
    if (!m_target->tryLock())
        m_target->lock();
    m_held = true;
}

KivScopedLock::KivScopedLock(KivMutex* mutex, int ms) : m_target(mutex), m_held(false)
{
    m_held = m_target->tryLock(ms);
}

KivScopedLock::~KivScopedLock()
{
    if (m_held)
        m_target->unlock();
}

} // namespace kiv
