#pragma once
// The server's own mutex: a recursive Poco::Mutex that also records, for
// diagnosis, which thread locked it last and whether it is held.

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kiv {

/// Recursive mutex with owner tracking. Any thread may lock; m_owner and
/// m_locked are for diagnosis only and steer no decision.
class KivMutex
{
public:
    KivMutex() = default;
    ~KivMutex() = default;
    KivMutex(const KivMutex&) = delete;
    KivMutex& operator=(const KivMutex&) = delete;

    /// Waits without limit; raises Poco::SystemException "cannot lock mutex".
    void lock();
    /// Takes the mutex only when free or already held by the caller.
    bool tryLock();
    /// Waits at most ms milliseconds.
    bool tryLock(int ms);
    /// Raises Poco::SystemException "cannot unlock mutex" on failure.
    void unlock();

    int owner() const { return m_owner.load(std::memory_order_relaxed); }
    bool locked() const { return m_locked.load(std::memory_order_relaxed); }

private:
    friend class KivScopedLock;
    void markLocked();

    /// Poco::Thread::id() of the last locker; 0 outside a Poco::Thread; -1 never locked.
    std::atomic<int> m_owner{-1};
    Poco::Mutex m_mutex;
    std::atomic<bool> m_locked{false};
};

/// Holds a KivMutex for a scope; the bounded form records in m_held whether
/// it got the lock and raises nothing when it did not.
class KivScopedLock
{
public:
    explicit KivScopedLock(KivMutex* mutex);
    KivScopedLock(KivMutex* mutex, int ms);
    ~KivScopedLock();
    KivScopedLock(const KivScopedLock&) = delete;
    KivScopedLock& operator=(const KivScopedLock&) = delete;

    bool held() const { return m_held; }

private:
    KivMutex* m_target;
    bool m_held;
};

/// The lock discipline: no thread holds a KivScopedLock while it starts a
/// process, joins a thread or waits for a process to end. The wrappers that do
/// those (KivThread's join, the process starts of KivExecuteCmd and
/// KivExternalCmd) call checkNoScopedLockHeld first. A violation is logged at
/// error level and counted (with the stack in sanitizer builds); builds made
/// with TESSEL_LOCK_CHECK_ABORT, or runs with TESSEL_LOCK_CHECK=abort in the
/// environment, abort there (TESSEL_LOCK_CHECK=log keeps them running).
namespace LockCheck {

/// KivScopedLocks the calling thread holds now (nested ones counted each).
int heldByThisThread();
/// Reports a violation when the calling thread holds a KivScopedLock; what
/// names the operation ("joining thread VS:3"). True when none is held.
bool checkNoScopedLockHeld(const std::string& what);
/// Violations reported in this process.
uint64_t violations();
/// Whether a violation ends the process.
bool aborts();

} // namespace LockCheck

} // namespace kiv
