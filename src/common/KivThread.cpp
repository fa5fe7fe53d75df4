/*
 * Runs a subclass's work() on a Poco thread and tracks it through its states from creation to
 * join. startThread() launches run(), which calls work(); a stop request is just a state that the
 * body has to poll, and joinThread() waits for the body to end. State and start mark are atomics
 * that can be read without a lock, while m_joinMutex admits one starter or joiner at a time. Each
 * object is also linked into a process-wide list from construction to destruction, which
 * logThreads() and activeThreads() walk.
 */
#include "KivThread.h"

#include "KivFatalSignals.h"

#include "KivLogger.h"
#include "KivMutex.h"

#include <Poco/Exception.h>
#include <Poco/Mutex.h>

#include <sched.h>

#include <stdexcept>

#define KIV_CP_FILE 1

namespace kiv {

namespace {

// Constructed on first use so that thread objects with static storage in
// other sources find it; being constructed before the first of them, it is
// destroyed after the last.
Poco::Mutex& activeThreadsMutex()
{
    static Poco::Mutex mutex;
    return mutex;
}

// Head of a list chained through m_next; read and changed under activeThreadsMutex().
KivThread* s_activeThreads = nullptr;

// The body the calling thread runs, for the thread-rule checks.
thread_local KivThread* t_currentThread = nullptr;

std::string checkpointText(int line, int file)
{
    return std::to_string(line) + "/" + std::to_string(file);
}

} // namespace

// The gate starts closed and holds at most one opening, so a set() that comes before the wait
// isn't lost. Linking happens here, so the list also contains threads that were never started.
KivThread::KivThread(bool waitForStart)
    : m_startGate(0, 1), m_waitForStart(waitForStart), m_threadNumber(NO_THREAD_NUMBER), m_started(false), m_cpLine(-1),
      m_cpFile(0), m_cpCount(0), m_next(nullptr), m_state(THREAD_CREATED)
{
    Poco::Mutex::ScopedLock lock(activeThreadsMutex());
    m_next = s_activeThreads;
    s_activeThreads = this;
}

KivThread::~KivThread()
{
    // By now the subclass part is already destroyed, so a subclass whose work() uses its own
    // members must be stopped before its destruction begins.
    KivThread::stopThread(true, false);

    Poco::Mutex::ScopedLock lock(activeThreadsMutex());
    // The head has no predecessor to relink, so it is handled apart from the search below.
    if (s_activeThreads == this)
    {
        s_activeThreads = m_next;
        m_next = nullptr;
        return;
    }
    for (KivThread* entry = s_activeThreads; entry != nullptr; entry = entry->m_next)
    {
        if (entry->m_next == this)
        {
            entry->m_next = m_next;
            return;
        }
    }
}

KivThread* KivThread::current()
{
    return t_currentThread;
}

std::string KivThread::threadNumber() const
{
    const int number = m_threadNumber.load(std::memory_order_acquire);
    return number == NO_THREAD_NUMBER ? std::string() : std::to_string(number);
}

void KivThread::run()
{
    // A stop requested between startThread and this point is kept, so that a
    // thread stopped right after its start leaves its loop at once instead of
    // running until a stop that will never come again.
    int current = m_state.load(std::memory_order_acquire);
    // A failed exchange reloads current, so a stop that arrives in between is seen on the next
    // test. With a stop pending the state stays as it is and work() is still called; it has to
    // notice the request itself.
    while ((current & THREAD_STOP_REQUESTED) == 0 &&
           !m_state.compare_exchange_weak(current, THREAD_RUNNING, std::memory_order_acq_rel))
    {
    }

    // A stack overflow on this thread is still reported.
    FatalSignalActions::useAlternateStack();
    // Remains -1 when run() executes on a thread that Poco didn't start.
    m_threadNumber.store(-1, std::memory_order_release);
    if (Poco::Thread* self = Poco::Thread::current())
        m_threadNumber.store(self->id(), std::memory_order_release);

    // Kept and restored so that run() called from inside another body gives current() its former
    // answer afterwards.
    KivThread* const outer = t_currentThread;
    t_currentThread = this;
    m_bodyRunning.store(true, std::memory_order_release);
    work();
    m_bodyRunning.store(false, std::memory_order_release);
    t_currentThread = outer;

    // The body is over but the Poco thread isn't joined yet: m_started stays true, so joinThread()
    // still does its work.
    m_state.store(THREAD_WORK_RETURNED, std::memory_order_release);
    if (!id().empty())
        KIV_TRACE(logTag() + "Thread terminated");
}

bool KivThread::startThread(int timeoutMS)
{
    {
        // Under the joiners' mutex: a joiner that finds the thread marked as
        // started must find it started, or it returns from a join of nothing
        // and the body runs on after the owner believes it ended.
        Poco::FastMutex::ScopedLock lock(m_joinMutex);
        m_state.store(THREAD_STARTING, std::memory_order_release);
        m_started.store(true, std::memory_order_release);
        m_thread.start(*this);
    }
    if (!m_waitForStart)
        return true;
    // False means only that the gate didn't open in time; the thread keeps running. Zero or less
    // waits without limit. run() never opens the gate, so a subclass that asks for the wait must
    // do it in work().
    if (timeoutMS > 0)
        return m_startGate.tryWait(timeoutMS);
    m_startGate.wait();
    return true;
}

bool KivThread::requestStopIfActive()
{
    int current = m_state.load(std::memory_order_acquire);
    while ((current & THREAD_ACTIVE_MASK) != 0)
    {
        // Replaces the state only if it is still the one just tested. A plain store could
        // overwrite a later state such as THREAD_JOINED.
        if (m_state.compare_exchange_weak(current, THREAD_STOP_REQUESTED, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void KivThread::stopThread(bool join, bool logAlways)
{
    if ((m_state.load(std::memory_order_acquire) & THREAD_ACTIVE_MASK) != 0)
    {
        if (logAlways || !id().empty())
            KIV_DEBUG(logTag() + "Stopping and joining thread (" + threadNumber() + ")");
        requestStopIfActive();
    }
    if (join)
        joinThread(-1, logAlways);
}

bool KivThread::joinThread(int timeoutMS, bool logAlways)
{
    if (m_state.load(std::memory_order_acquire) == THREAD_JOINED)
        return true;
    // Nothing to wait for; marking it joined lets later calls return at the first test.
    if (!m_started.load(std::memory_order_acquire))
    {
        m_state.store(THREAD_JOINED, std::memory_order_release);
        return true;
    }
    // The joined thread may need a lock the caller holds.
    if (LockCheck::heldByThisThread() > 0)
        LockCheck::checkNoScopedLockHeld("Joining thread " + (m_id.empty() ? std::string("(anonymous)") : m_id));

    // One joiner at a time; a later one finds the thread joined.
    if (timeoutMS >= 0)
    {
        // The limit applies to this lock and again to the join below, so a call with 500 can take
        // about 1000 ms.
        if (!m_joinMutex.tryLock(timeoutMS))
            return false;
    }
    else
    {
        m_joinMutex.lock();
    }
    struct Unlock
    {
        Poco::FastMutex& mutex;
        ~Unlock() { mutex.unlock(); }
    } joining{m_joinMutex};
    // Another joiner may have finished the work while this one waited for the mutex.
    if (!m_started.load(std::memory_order_acquire))
        return true;

    if (timeoutMS >= 0)
    {
        KIV_DEBUG(logTag() + "Waiting to join thread (" + threadNumber() + ") currently at " +
                  checkpointText(cpLine(), cpFile()));
        // On a time-out m_started and the state stay as they were, so the caller can try the join
        // again.
        if (!m_thread.tryJoin(timeoutMS))
        {
            KIV_DEBUG(logTag() + "Thread (" + threadNumber() + ") not joined, currently at " +
                      checkpointText(cpLine(), cpFile()));
            return false;
        }
    }
    else if (!m_thread.tryJoin(20))
    {
        // A thread that ends within the 20 ms is joined without this line; for a slower one the
        // log shows its last checkpoint before the caller blocks for good.
        const int line = cpLine();
        if (line > 0)
            KIV_DEBUG(logTag() + "Joining thread (" + threadNumber() + ") currently at " +
                      checkpointText(line, cpFile()));
        else
            KIV_DEBUG(logTag() + "Joining thread (" + threadNumber() + ")");
        m_thread.join();
    }

    if (logAlways || !id().empty())
        KIV_DEBUG(logTag() + "Thread (" + threadNumber() + ") joined");
    m_started.store(false, std::memory_order_release);
    m_state.store(THREAD_JOINED, std::memory_order_release);
    return true;
}

bool KivThread::stopAndJoinThread(int timeoutMS, bool logAlways)
{
    // Must not join here, since stopThread() joins without limit and timeoutMS would have no
    // effect.
    stopThread(false, logAlways);
    return joinThread(timeoutMS, logAlways);
}

void KivThread::prepareStopThread()
{
    // Neither waits nor looks at the former state. The request holds only when made after
    // startThread(), which stores THREAD_STARTING over it.
    m_state.store(THREAD_STOP_REQUESTED, std::memory_order_release);
}

std::string KivThread::id()
{
    return m_id;
}

std::string KivThread::logTag()
{
    return m_id.empty() ? std::string() : m_id + ": ";
}

bool KivThread::setThreadOSPriority(int priority)
{
    // Tries up to 50 times without a pause and logs each failure, so false comes back only after
    // the last attempt.
    for (int attempt = 1; attempt <= 50; ++attempt)
    {
        try
        {
            m_thread.setOSPriority(priority, SCHED_OTHER);
            KIV_DEBUG(logTag() + "Set thread priority to " + std::to_string(priority));
            return true;
        }
        catch (const std::runtime_error& e)
        {
            KIV_DEBUG(logTag() + "Can't set thread priority.  Runtime Error: " + e.what() + ".  Attempt " +
                      std::to_string(attempt));
        }
        catch (const Poco::Exception& e)
        {
            // Caught ahead of std::exception, its base class, so that the fuller displayText()
            // reaches the log.
            KIV_DEBUG(logTag() + "Can't set thread priority.  Exception: " + e.displayText() + ".  Attempt " +
                      std::to_string(attempt));
        }
        catch (const std::exception& e)
        {
            KIV_DEBUG(logTag() + "Can't set thread priority.  Exception: " + e.what() + ".  Attempt " +
                      std::to_string(attempt));
        }
        catch (...)
        {
            KIV_DEBUG(logTag() + "Can't set thread priority.  Unexpected error.  Attempt " + std::to_string(attempt));
        }
    }
    return false;
}

bool KivThread::setThreadMaxOSPriority()
{
    // The maximum depends on the scheduling policy, so this must name the same one that
    // setThreadOSPriority() uses.
    return setThreadOSPriority(Poco::Thread::getMaxOSPriority(SCHED_OTHER));
}

void KivThread::logThreads()
{
    // A destructor needs this mutex to unlink its object, so no entry leaves the list during the
    // walk.
    Poco::Mutex::ScopedLock lock(activeThreadsMutex());
    for (KivThread* entry = s_activeThreads; entry != nullptr; entry = entry->m_next)
    {
        const int file = entry->cpFile();
        // A file number of 0 is left out: a thread that was never started shows as "Thread () at
        // -1, cp count 0".
        KIV_DEBUG("Thread (" + entry->threadNumber() + ") at " + std::to_string(entry->cpLine()) +
                  (file != 0 ? "/" + std::to_string(file) : std::string()) + ", cp count " +
                  std::to_string(entry->cpCount()));
    }
}

std::vector<KivThread*> KivThread::activeThreads()
{
    Poco::Mutex::ScopedLock lock(activeThreadsMutex());
    std::vector<KivThread*> result;
    for (KivThread* entry = s_activeThreads; entry != nullptr; entry = entry->m_next)
        result.push_back(entry);
    // The lock covers the copying alone; the caller must make sure that the threads outlive its
    // use of the pointers.
    return result;
}

} // namespace kiv
