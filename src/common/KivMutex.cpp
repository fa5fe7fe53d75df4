/*
 * Implements a recursive mutex that notes its last locker, scope guards on top of it, and a check
 * that a thread holds no guard when it starts a slow operation. The guards keep a per-thread
 * count, which the check reads; a mutex locked directly, without a guard, does not enter that
 * count. Violations are logged and counted for the whole process, and aborts decides whether the
 * process then ends.
 */
#include "KivMutex.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include <cstdio>
#include <cstdlib>

// Present in sanitizer runtimes only.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace kiv {

namespace {
int callerThreadId()
{
    Poco::Thread* current = Poco::Thread::current();
    return current ? current->id() : 0;
}

// Per thread, so it needs no synchronisation; a recursive second guard on the same mutex counts
// again.
thread_local int t_heldScopedLocks = 0;
std::atomic<uint64_t> s_lockViolations{0};
} // namespace

void KivMutex::markLocked()
{
    // Called after the mutex is taken. The two stores are relaxed and separate, so a reader may
    // pair one thread's m_owner with another moment's m_locked.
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
    // A negative wait counts as 0, an immediate attempt.
    if (!m_mutex.tryLock(ms < 0 ? 0 : ms))
        return false;
    markLocked();
    return true;
}

void KivMutex::unlock()
{
    // Cleared before the release: afterwards another thread might already have set the mark, and
    // this store would wipe it out.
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
    // Reached only with the mutex taken. If lock throws, the destructor does not run and the count
    // is untouched.
    m_held = true;
    ++t_heldScopedLocks;
}

KivScopedLock::KivScopedLock(KivMutex* mutex, int ms) : m_target(mutex), m_held(false)
{
    m_held = m_target->tryLock(ms);
    if (m_held)
        ++t_heldScopedLocks;
}

// Must run on the thread that built the guard, since both the count and the recursive mutex belong
// to that thread.
KivScopedLock::~KivScopedLock()
{
    if (!m_held)
        return;
    --t_heldScopedLocks;
    m_target->unlock();
}

namespace LockCheck {

int heldByThisThread()
{
    return t_heldScopedLocks;
}

bool checkNoScopedLockHeld(const std::string& what)
{
    const int held = t_heldScopedLocks;
    if (held == 0)
        return true;
    s_lockViolations.fetch_add(1);
    // With two guards held, joining a thread reads "Lock discipline: joining thread VS:3 while
    // holding 2 lock(s)".
    const std::string text = "Lock discipline: " + what + " while holding " + std::to_string(held) + " lock(s)";
    KivLogger::error(text);
    // The weak symbol is null without a sanitizer runtime, so its address must be tested before
    // the call. Stderr gets the text as well, to stand next to the stack or the abort.
    if (aborts() || __sanitizer_print_stack_trace != nullptr)
    {
        std::fprintf(stderr, "%s\n", text.c_str());
        if (__sanitizer_print_stack_trace != nullptr)
            __sanitizer_print_stack_trace();
    }
    if (aborts())
        std::abort();
    return false;
}

uint64_t violations()
{
    return s_lockViolations.load();
}

bool aborts()
{
    // TESSEL_LOCK_CHECK ("abort" or "log") overrides the build's choice for
    // one run: test suites already free of violations run with abort.
    static const bool abortOnViolation = [] {
        // The static is initialised once, so changing the variable after the first call has no
        // effect. A value other than the two known words falls through to the build's choice.
        const char* mode = std::getenv("TESSEL_LOCK_CHECK");
        if (mode != nullptr && std::string(mode) == "abort")
            return true;
        if (mode != nullptr && std::string(mode) == "log")
            return false;
#ifdef TESSEL_LOCK_CHECK_ABORT
        return true;
#else
        return false;
#endif
    }();
    return abortOnViolation;
}

} // namespace LockCheck

} // namespace kiv
