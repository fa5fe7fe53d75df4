/*
 * Drives KivThread through its life: created, running, stop requested, work returned and joined,
 * with the log lines written on the way. Small workers loop in work() while the running bit is set
 * and record checkpoints, which the tests poll to know that the body has been entered. A worker
 * can be held back by a promise, so that slow joins and late gates happen on demand. The captures
 * are set up before the actions whose lines are compared. Further tests cover the list of active
 * threads, start and join races, and priorities.
 */
#include "KivThread.h"
#include "TestSupport.h"

#include <Poco/Thread.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The file number that KIV_CHECKPOINT records for this source; it comes back from cpFile() and in
// log texts such as "123/901".
#define KIV_CP_FILE 901

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::waitUntil;
using namespace std::chrono_literals;

namespace {

// A worker that loops while running, recording a checkpoint each pass. With
// hold set, it first blocks until release() (ignoring stop requests), to
// play a thread that is slow to end or slow to open its gate.
class LoopThread : public KivThread
{
public:
    // The future is taken from m_release in the initializer list, so m_release must stay declared
    // before m_releaseFuture.
    explicit LoopThread(const std::string& name, bool gated = false, bool hold = false, bool checkpointFirst = true)
        : KivThread(gated), m_hold(hold), m_checkpointFirst(checkpointFirst), m_releaseFuture(m_release.get_future())
    {
        m_id = name;
    }

    // Releases before joining, since a held worker does not look at stop requests. Joining here
    // and not in the base destructor keeps the members alive for as long as work() uses them.
    ~LoopThread() override
    {
        release();
        KivThread::stopThread(true, false);
    }

    void work() override
    {
        if (m_checkpointFirst)
            KIV_CHECKPOINT(this);
        if (m_hold)
            m_releaseFuture.wait();
        // A gated start blocks in startThread until the gate is set. The flag is written first, so
        // a caller for whom startThread returned true finds m_gateOpened true.
        if (m_waitForStart)
        {
            m_gateOpened = true;
            m_startGate.set();
        }
        while ((state() & THREAD_RUNNING) != 0)
        {
            KIV_CHECKPOINT(this);
            std::this_thread::sleep_for(1ms);
        }
    }

    void release()
    {
        // A promise accepts its value once and throws the second time. The exchange lets a test
        // and the destructor both call this.
        if (!m_released.exchange(true))
            m_release.set_value();
    }

    std::atomic<bool> m_gateOpened{false};

private:
    bool m_hold;
    bool m_checkpointFirst;
    std::promise<void> m_release;
    std::shared_future<void> m_releaseFuture;
    std::atomic<bool> m_released{false};
};

// A worker with no state of its own, so that the base destructor alone may
// stop and join it.
class BareLoopThread : public KivThread
{
public:
    // It has no destructor of its own on purpose: joining is left to the base class, which is what
    // the destructor test needs.
    explicit BareLoopThread(const std::string& name) : KivThread(false) { m_id = name; }

    void work() override
    {
        m_inWork.store(true, std::memory_order_release);
        while ((state() & THREAD_RUNNING) != 0)
        {
            KIV_CHECKPOINT(this);
            std::this_thread::sleep_for(1ms);
        }
    }

    /// Seen true, the body's virtual dispatch is over: only then may the
    /// destructor replace the object's vtable.
    std::atomic<bool> m_inWork{false};
};

// Picks lines by Poco's priority number: 7 is debug and 8 is trace.
std::vector<std::string> textsAt(LogCapture& capture, int priority)
{
    std::vector<std::string> result;
    for (const auto& line : capture.channel().lines())
        if (line.priority == priority)
            result.push_back(line.text);
    return result;
}

// Needs a whole line to be equal, where anyLineContains is content with a part of one.
bool hasLine(LogCapture& capture, const std::string& text)
{
    const auto texts = capture.channel().texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool anyLineContains(LogCapture& capture, const std::string& part)
{
    return capture.channel().contains(part);
}

// Returns once the first checkpoint is recorded, which proves that work() runs and not just that
// the start was accepted. It returns void because the ASSERT macros leave the function by a plain
// return; a failure therefore ends this helper but not the calling test.
void startAndWaitRunning(KivThread& thread)
{
    ASSERT_TRUE(thread.startThread(0));
    ASSERT_TRUE(waitUntil([&] { return thread.cpCount() > 0; }, 10s));
}

} // namespace

TEST(ThreadBase, StartStopAndJoinWriteTheirLines)
{
    LogCapture capture("trace");
    LoopThread thread("Worker");
    EXPECT_EQ(thread.state(), KivThread::THREAD_CREATED);
    EXPECT_EQ(thread.threadNumber(), "");
    startAndWaitRunning(thread);
    EXPECT_EQ(thread.state(), KivThread::THREAD_RUNNING);
    EXPECT_TRUE(thread.started());
    const std::string number = thread.threadNumber();
    ASSERT_FALSE(number.empty());
    EXPECT_GT(std::stoi(number), 0);

    thread.stopThread(true, false);
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_FALSE(thread.started());

    // Only the first and the last debug line are fixed, as a "Joining thread" line may come
    // between them when the end takes longer.
    const auto debug = textsAt(capture, 7);
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug.front(), "Worker: Stopping and joining thread (" + number + ")");
    EXPECT_EQ(debug.back(), "Worker: Thread (" + number + ") joined");
    EXPECT_EQ(textsAt(capture, 8), std::vector<std::string>{"Worker: Thread terminated"});

    // A joined thread is neither logged nor joined again.
    capture.channel().clear();
    // Even with logging forced by the second argument nothing is written, because the state is
    // already THREAD_JOINED.
    thread.stopThread(true, true);
    EXPECT_TRUE(thread.joinThread(0, true));
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(ThreadBase, StopLinesNeedDebugLevel)
{
    LogCapture capture("information");
    LoopThread thread("Quiet");
    startAndWaitRunning(thread);
    thread.stopThread(true, true);
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(ThreadBase, StopOnThreadNeverStartedJoinsSilently)
{
    LogCapture capture("trace");
    LoopThread thread("Idle");
    // There is no thread to wait for, but the state still moves to THREAD_JOINED, so the later
    // joins return true at once.
    thread.stopThread(true, true);
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_FALSE(thread.started());
    EXPECT_TRUE(thread.joinThread(-1, true));
    EXPECT_TRUE(thread.joinThread(0, true));
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(ThreadBase, AnonymousThreadLogsStopAndJoinOnlyWithLogAlways)
{
    LogCapture capture("debug");
    {
        LoopThread quiet("");
        startAndWaitRunning(quiet);
        quiet.stopThread(true, false);
        EXPECT_EQ(quiet.state(), KivThread::THREAD_JOINED);
        // Only a "Joining thread" line may appear, when the end took over 20 ms.
        for (const auto& text : capture.channel().texts())
            EXPECT_EQ(text.rfind("Joining thread (", 0), 0u) << text;
    }

    capture.channel().clear();
    LoopThread loud("");
    startAndWaitRunning(loud);
    const std::string number = loud.threadNumber();
    // The second argument forces the lines that a thread with an empty id otherwise leaves out;
    // with no id the texts have no prefix.
    loud.stopThread(true, true);
    const auto texts = capture.channel().texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), "Stopping and joining thread (" + number + ")");
    EXPECT_EQ(texts.back(), "Thread (" + number + ") joined");
}

TEST(ThreadBase, BoundedJoinOnRunningThreadReturnsFalseWithLines)
{
    LogCapture capture("debug");
    LoopThread thread("Busy", false, true);
    startAndWaitRunning(thread);
    const std::string number = thread.threadNumber();
    // The worker is held right after its first checkpoint, so line and file cannot change before
    // the log texts are compared.
    const std::string at = std::to_string(thread.cpLine()) + "/" + std::to_string(thread.cpFile());
    EXPECT_EQ(thread.cpFile(), 901);

    // A bound of 0 looks once and gives up. The failed join leaves the thread running and still
    // marked as started, so it can be joined again.
    EXPECT_FALSE(thread.joinThread(0, false));
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"Busy: Waiting to join thread (" + number + ") currently at " + at,
                                        "Busy: Thread (" + number + ") not joined, currently at " + at}));
    EXPECT_EQ(thread.state(), KivThread::THREAD_RUNNING);
    EXPECT_TRUE(thread.started());

    capture.channel().clear();
    // The stop is requested before the release, so the worker finds the running bit cleared when
    // it comes to its loop. This call writes no "Stopping" line, as checked below.
    thread.prepareStopThread();
    thread.release();
    EXPECT_TRUE(thread.joinThread(-1, false));
    EXPECT_TRUE(hasLine(capture, "Busy: Thread (" + number + ") joined"));
    EXPECT_FALSE(anyLineContains(capture, "Stopping"));
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
}

TEST(ThreadBase, UnboundedJoinOfSlowThreadWritesJoiningLine)
{
    // The second pass has no checkpoint at all, in which case the joining line ends without
    // "currently at".
    for (const bool withCheckpoint : {true, false})
    {
        SCOPED_TRACE(withCheckpoint ? "with checkpoint" : "without checkpoint");
        LogCapture capture("debug");
        LoopThread thread("Slow", false, true, withCheckpoint);
        ASSERT_TRUE(thread.startThread(0));
        // Without a checkpoint the thread number is the sign that the thread has begun.
        ASSERT_TRUE(waitUntil([&] { return !thread.threadNumber().empty(); }, 10s));
        if (withCheckpoint)
        {
            ASSERT_TRUE(waitUntil([&] { return thread.cpCount() > 0; }, 10s));
        }
        const std::string number = thread.threadNumber();

        // The worker ignores the stop until the joining line has been written.
        std::thread releaser([&] {
            // A wait of at most 10 s: should the line fail to appear, the worker is released all
            // the same and the test fails instead of hanging.
            capture.channel().waitFor("Joining thread (", 10s);
            thread.release();
        });
        thread.stopThread(true, false);
        releaser.join();

        // The held worker recorded its first checkpoint only, so the place is stable.
        const std::string joining = withCheckpoint ? "Slow: Joining thread (" + number + ") currently at " +
                                                         std::to_string(thread.cpLine()) + "/901"
                                                   : "Slow: Joining thread (" + number + ")";
        const auto texts = capture.channel().texts();
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "Slow: Stopping and joining thread (" + number + ")");
        EXPECT_EQ(texts[1], joining);
        EXPECT_EQ(texts[2], "Slow: Thread (" + number + ") joined");
    }
}

TEST(ThreadBase, GatedStartWaitsForTheGate)
{
    // The gate opens only after the worker is released: a bounded start runs out.
    LoopThread late("Late", true, true);
    // The worker is held before it opens the gate, so the 50 ms run out. False means only that the
    // gate was not seen open; the thread is running and must still be stopped.
    EXPECT_FALSE(late.startThread(50));
    EXPECT_FALSE(late.m_gateOpened);
    EXPECT_TRUE(late.started());
    late.release();
    ASSERT_TRUE(waitUntil([&] { return late.m_gateOpened.load(); }, 10s));
    late.stopThread(true, false);
    EXPECT_EQ(late.state(), KivThread::THREAD_JOINED);

    // Without a time-out the start waits as long as it takes.
    LoopThread gated("Gated", true);
    EXPECT_TRUE(gated.startThread(0));
    EXPECT_TRUE(gated.m_gateOpened);

    LoopThread bounded("Bounded", true);
    EXPECT_TRUE(bounded.startThread(10000));
    EXPECT_TRUE(bounded.m_gateOpened);

    // An ungated start returns at once, even while the work is held.
    LoopThread ungated("Free", false, true);
    EXPECT_TRUE(ungated.startThread(10000));
    EXPECT_TRUE(ungated.started());
    ungated.release();
}

namespace {

// Notes the state its body found, once.
class GlanceThread : public KivThread
{
public:
    explicit GlanceThread(const std::string& name) : KivThread(false) { m_id = name; }
    // Does not loop, so the thread ends by itself and the state seen on entry can be compared
    // afterwards.
    void work() override { m_seen = state(); }
    std::atomic<int> m_seen{-1};
};

} // namespace

TEST(ThreadBase, StopRequestedBeforeTheBodyStartsIsKept)
{
    LogCapture capture("trace");
    GlanceThread stopped("Direct");
    // A stop that comes before run() must not be overwritten by THREAD_RUNNING, or a loop in the
    // body would never see it. The body still runs once and finds the stop request.
    stopped.prepareStopThread();
    EXPECT_EQ(stopped.state(), KivThread::THREAD_STOP_REQUESTED);
    // Run on this thread, which is no Poco::Thread.
    stopped.run();
    EXPECT_EQ(stopped.m_seen, KivThread::THREAD_STOP_REQUESTED);
    // The number is taken from the current Poco::Thread; on a thread that is none it becomes "-1".
    EXPECT_EQ(stopped.threadNumber(), "-1");
    EXPECT_EQ(stopped.state(), KivThread::THREAD_WORK_RETURNED);
    EXPECT_TRUE(hasLine(capture, "Direct: Thread terminated"));

    GlanceThread plain("Plain");
    plain.run();
    EXPECT_EQ(plain.m_seen, KivThread::THREAD_RUNNING);
    EXPECT_EQ(plain.state(), KivThread::THREAD_WORK_RETURNED);

    GlanceThread started("Started");
    ASSERT_TRUE(started.startThread(0));
    // No stop is requested: the body returns on its own, and the join with -1 waits for that
    // without a limit.
    EXPECT_TRUE(started.joinThread(-1, false));
    EXPECT_EQ(started.m_seen, KivThread::THREAD_RUNNING);
}

TEST(ThreadBase, DestructorStopsAndJoinsARunningThread)
{
    LogCapture capture("debug");
    // On the heap, so that the delete below decides when the destructor runs.
    auto* thread = new BareLoopThread("Doomed");
    startAndWaitRunning(*thread);
    ASSERT_TRUE(waitUntil([&] { return thread->m_inWork.load(std::memory_order_acquire); }, 10s));
    // Read before the delete, as the object cannot be asked afterwards.
    const std::string number = thread->threadNumber();
    delete thread;
    EXPECT_TRUE(hasLine(capture, "Doomed: Stopping and joining thread (" + number + ")"));
    EXPECT_TRUE(hasLine(capture, "Doomed: Thread (" + number + ") joined"));
}

TEST(ThreadBase, ActiveListUnlinksFromMiddleAndHead)
{
    auto* a = new LoopThread("A");
    auto* b = new LoopThread("B");
    auto* c = new LoopThread("C");
    auto list = KivThread::activeThreads();
    ASSERT_GE(list.size(), 3u);
    // The list has the newest thread first. Threads made elsewhere can follow behind, so sizes are
    // compared relative to the first one.
    EXPECT_EQ(list[0], c);
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(list[2], a);
    const std::size_t before = list.size();

    // Removes the middle entry, and its neighbours must then follow each other; after that the
    // head goes, and the list has to begin with the next one.
    delete b;
    list = KivThread::activeThreads();
    ASSERT_EQ(list.size(), before - 1);
    EXPECT_EQ(list[0], c);
    EXPECT_EQ(list[1], a);

    delete c;
    list = KivThread::activeThreads();
    ASSERT_EQ(list.size(), before - 2);
    EXPECT_EQ(list[0], a);

    delete a;
    EXPECT_EQ(KivThread::activeThreads().size(), before - 3);
}

TEST(ThreadBase, LogThreadsLineFormat)
{
    LogCapture capture("debug");
    LoopThread fresh("Fresh");
    LoopThread marked("Marked");
    // The count grows with each checkpoint while only the last place is kept, hence "124/7, cp
    // count 2". A file number of 0 is left out of the text, and a thread without a checkpoint
    // shows -1.
    marked.checkpoint(123, 7);
    marked.checkpoint(124, 7);
    LoopThread noFile("NoFile");
    noFile.checkpoint(55, 0);

    KivThread::logThreads();
    EXPECT_TRUE(hasLine(capture, "Thread () at -1, cp count 0"));
    EXPECT_TRUE(hasLine(capture, "Thread () at 124/7, cp count 2"));
    EXPECT_TRUE(hasLine(capture, "Thread () at 55, cp count 1"));
    const auto lines = capture.channel().lines();
    EXPECT_EQ(lines.size(), KivThread::activeThreads().size());
    for (const auto& line : lines)
        EXPECT_EQ(line.priority, 7);

    LoopThread running("Running");
    startAndWaitRunning(running);
    capture.channel().clear();
    KivThread::logThreads();
    // The newest thread heads the list, so its line is the first one written. The place after "at"
    // changes while the worker loops and is not compared.
    const std::string prefix = "Thread (" + running.threadNumber() + ") at ";
    ASSERT_FALSE(capture.channel().texts().empty());
    EXPECT_EQ(capture.channel().texts().front().rfind(prefix, 0), 0u) << capture.channel().texts().front();

    // Nothing is written below debug level.
    capture.setLevel("information");
    capture.channel().clear();
    KivThread::logThreads();
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(ThreadBase, StopAndJoinWithBoundReturnsTrueOnceEnded)
{
    LogCapture capture("debug");
    LoopThread thread("Bounded");
    startAndWaitRunning(thread);
    const std::string number = thread.threadNumber();
    EXPECT_TRUE(thread.stopAndJoinThread(10000, false));
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    const auto texts = capture.channel().texts();
    // A join with a time limit writes its waiting line even if the thread ends quickly, which
    // makes the count exact. The place in that line varies, so only its start is compared.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Bounded: Stopping and joining thread (" + number + ")");
    EXPECT_EQ(texts[1].rfind("Bounded: Waiting to join thread (" + number + ") currently at ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2], "Bounded: Thread (" + number + ") joined");
}

namespace {

// Loops until stopped; can end its thread for good where a join was missed.
class StartRaceThread : public KivThread
{
public:
    StartRaceThread() : KivThread(false) {}
    ~StartRaceThread() override
    {
        // Asks the Poco thread and not the state: after a missed join the state already says
        // joined, and stopThread would do nothing. Without this the thread would go on using a
        // destroyed object.
        if (m_thread.isRunning())
        {
            m_state.store(THREAD_STOP_REQUESTED);
            m_thread.join();
        }
    }
    void work() override
    {
        while ((state() & THREAD_RUNNING) != 0)
            std::this_thread::sleep_for(100us);
    }
    bool threadStillRuns() const { return m_thread.isRunning(); }
};

} // namespace

TEST(ThreadBase, AJoinThatFindsTheThreadStartedWaitsForItEvenDuringTheStart)
{
    // An owner tearing down on one thread while another starts the thread:
    // once the joiner has seen the thread marked as started, its join must
    // end that thread, not return while the start is still under way.
    int unjoined = 0;
    // The window between marking the thread as started and really starting it is short, so one
    // round would seldom hit it.
    for (int round = 0; round < 300; ++round)
    {
        StartRaceThread thread;
        std::atomic<bool> go{false};
        // Both threads spin without sleeping, to bring the start and the join as close together as
        // possible.
        std::thread starter([&] {
            while (!go.load())
            {
            }
            thread.startThread(-1);
        });
        std::thread joiner([&] {
            while (!thread.started())
            {
            }
            thread.stopThread(true, false);
        });
        go.store(true);
        starter.join();
        joiner.join();
        // Read after both helpers have ended, so a thread still running here is one whose join
        // returned too early.
        if (thread.threadStillRuns())
            ++unjoined;
    }
    EXPECT_EQ(unjoined, 0) << "joins that returned with the thread still running";
}

TEST(ThreadBase, IdAndLogTag)
{
    LoopThread named("Server");
    EXPECT_EQ(named.id(), "Server");
    EXPECT_EQ(named.logTag(), "Server: ");
    LoopThread anonymous("");
    EXPECT_EQ(anonymous.id(), "");
    EXPECT_EQ(anonymous.logTag(), "");
}

TEST(ThreadBase, PriorityRetriesFiftyTimesThenGivesUp)
{
    // On Linux SCHED_OTHER has the single priority 0, so the maximum plus 5 is out of range and
    // setting it fails at every attempt.
    const int max = Poco::Thread::getMaxOSPriority(SCHED_OTHER);
    LogCapture capture("debug");
    LoopThread thread("Prio");
    startAndWaitRunning(thread);

    EXPECT_TRUE(thread.setThreadMaxOSPriority());
    EXPECT_EQ(capture.channel().texts(),
              std::vector<std::string>{"Prio: Set thread priority to " + std::to_string(max)});

    // Beyond the policy's range every attempt fails.
    capture.channel().clear();
    EXPECT_FALSE(thread.setThreadOSPriority(max + 5));
    const auto texts = capture.channel().texts();
    ASSERT_EQ(texts.size(), 50u);
    const std::string head = "Prio: Can't set thread priority.  Exception: ";
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        EXPECT_EQ(texts[i].rfind(head, 0), 0u) << texts[i];
        // Attempts are counted from 1, so the line at index 0 ends in "Attempt 1" and the one at
        // index 49 in "Attempt 50".
        const std::string tail = ".  Attempt " + std::to_string(i + 1);
        ASSERT_GE(texts[i].size(), tail.size());
        EXPECT_EQ(texts[i].substr(texts[i].size() - tail.size()), tail);
    }
    thread.stopThread(true, false);
}

TEST(KivThread, SeveralThreadsMayJoinOneThreadAtOnce)
{
    for (int round = 0; round < 20; ++round)
    {
        LoopThread worker("joined by many");
        ASSERT_TRUE(worker.startThread(-1));
        // Only requests the stop, without joining, so that the four joiners below find a thread
        // not yet joined.
        worker.stopThread(false, false);
        std::vector<std::thread> joiners;
        std::atomic<int> joined{0};
        for (int i = 0; i < 4; ++i)
            joiners.emplace_back([&worker, &joined, i] {
                // Joiners 0 and 2 wait without a limit, 1 and 3 for up to 60 s, so both ways of
                // waiting meet on one thread. All four must get true, not only the one that does
                // the join.
                if (worker.joinThread(i % 2 == 0 ? -1 : 60000, false))
                    ++joined;
            });
        for (std::thread& joiner : joiners)
            joiner.join();
        EXPECT_EQ(4, joined.load());
        EXPECT_EQ(KivThread::THREAD_JOINED, worker.state());
    }
}
