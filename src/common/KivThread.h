#pragma once
// The base of every long-running activity of the server: one Poco::Thread
// with a common start, stop and join protocol, log tags, checkpoints that
// show where a thread last was, and a process-wide list of thread objects.

#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

/// Abstract thread object: a subclass implements work() and sets m_id. Start,
/// stop and join may be called from any thread; the checkpoint fields are
/// written by the thread's own code and read by anyone for diagnosis.
/// Owners stop and join a thread before destroying it: the base destructor's
/// stop cannot wake a loop that waits on something of the subclass.
class KivThread : public Poco::Runnable
{
public:
    // Life-cycle states, one bit each so that sets of them test with one mask.
    static constexpr int THREAD_CREATED = 0;
    static constexpr int THREAD_STARTING = 1;
    static constexpr int THREAD_RUNNING = 2;
    static constexpr int THREAD_STOP_REQUESTED = 4;
    static constexpr int THREAD_WORK_RETURNED = 8;
    static constexpr int THREAD_JOINED = 16;
    /// Starting or running.
    static constexpr int THREAD_ACTIVE_MASK = THREAD_STARTING | THREAD_RUNNING;
    /// Stop requested, work returned or joined.
    static constexpr int THREAD_STOPPING_MASK = THREAD_STOP_REQUESTED | THREAD_WORK_RETURNED | THREAD_JOINED;

    /// With waitForStart, startThread waits until work() opens m_startGate.
    explicit KivThread(bool waitForStart);
    ~KivThread() override;
    KivThread(const KivThread&) = delete;
    KivThread& operator=(const KivThread&) = delete;

    void run() override;
    virtual void work() = 0;
    /// False only when a gated thread did not open its gate within a positive time-out.
    virtual bool startThread(int timeoutMS);
    /// Requests the stop; with join, joins without limit.
    virtual void stopThread(bool join, bool logAlways);
    /// Negative time-out: without limit. False when a bounded wait ran out.
    /// Several threads may join at once; one of them joins, the others wait.
    virtual bool joinThread(int timeoutMS, bool logAlways);
    virtual bool stopAndJoinThread(int timeoutMS, bool logAlways);
    /// Marks the stop without waking or joining anything.
    virtual void prepareStopThread();
    /// The thread's name; empty for an anonymous thread.
    virtual std::string id();
    /// The name followed by ": ", or empty for an anonymous thread.
    virtual std::string logTag();

    bool setThreadOSPriority(int priority);
    bool setThreadMaxOSPriority();
    /// One debug line per listed thread, for diagnosis.
    static void logThreads();

    /// Records a checkpoint; use KIV_CHECKPOINT rather than calling this.
    void checkpoint(int line, int file)
    {
        m_cpLine.store(line, std::memory_order_relaxed);
        m_cpFile.store(file, std::memory_order_relaxed);
        m_cpCount.fetch_add(1, std::memory_order_relaxed);
    }
    int cpLine() const { return m_cpLine.load(std::memory_order_relaxed); }
    int cpFile() const { return m_cpFile.load(std::memory_order_relaxed); }
    uint64_t cpCount() const { return m_cpCount.load(std::memory_order_relaxed); }

    int state() const { return m_state.load(std::memory_order_acquire); }
    bool started() const { return m_started.load(std::memory_order_acquire); }
    /// Decimal Poco::Thread::id() of the running body, "-1" outside a
    /// Poco::Thread, empty before the body ran.
    std::string threadNumber() const;

    /// Snapshot of the active-thread list, head (newest) first.
    static std::vector<KivThread*> activeThreads();
    /// The thread object whose body (run()) the calling thread is running;
    /// null on any other thread.
    static KivThread* current();
    /// True from the start of run() until work() returned.
    bool bodyRunning() const { return m_bodyRunning.load(std::memory_order_acquire); }

protected:
    /// Sets stop requested when the state is still starting or running; true
    /// when this call made the change.
    bool requestStopIfActive();

    Poco::Thread m_thread;
    /// Taken by joiners, around the join of m_thread, and by startThread
    /// around the start: the thread itself never takes it.
    Poco::FastMutex m_joinMutex;
    Poco::Semaphore m_startGate;
    bool m_waitForStart;
    /// The running Poco::Thread's id; NO_THREAD_NUMBER until the body ran.
    std::atomic<int> m_threadNumber;
    std::atomic<bool> m_started;
    std::string m_id;
    std::atomic<int> m_cpLine;
    std::atomic<int> m_cpFile;
    std::atomic<uint64_t> m_cpCount;
    KivThread* m_next;
    std::atomic<int> m_state;
    std::atomic<bool> m_bodyRunning{false};

    static constexpr int NO_THREAD_NUMBER = INT32_MIN;
};

} // namespace kiv

// Records a checkpoint on a thread object: the current line, the number of
// the current source file and one more in the count. Each source file that
// records checkpoints defines KIV_CP_FILE, its own fixed positive number,
// before using this. Numbers taken: 1 KivThread.cpp, 2 KivEventThread.cpp,
// 3 KivTimerThread.cpp, 4 KivTaskThread.cpp, 5 KivReceiveThread.cpp,
// 6 KivAsyncJob.cpp; the server's own files use 100 and up.
#define KIV_CHECKPOINT(threadPtr) (threadPtr)->checkpoint(__LINE__, KIV_CP_FILE)
