/*
 * Exercises four kinds of thread: a timer that sleeps its interval in slices, workers that count a
 * shared counter down, a receiver that holds a socket, and jobs that run one function. Small
 * subclasses supply the loops and open inherited fields to the tests, and each joins its thread in
 * its own destructor. The jobs are plain functions, so they share state with the tests through
 * file-level variables that a test sets before it builds a job. Lower time bounds sit a little
 * under the nominal sleep and upper bounds far above it, so a loaded machine does not fail the
 * tests.
 */
#include "KivAsyncJob.h"
#include "KivReceiveThread.h"
#include "KivSystemHelpers.h"
#include "KivTaskThread.h"
#include "KivTimerThread.h"
#include "TestSupport.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define KIV_CP_FILE 903

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::waitUntil;
using namespace std::chrono_literals;

namespace {

class TestTimer : public KivTimerThread
{
public:
    TestTimer(const std::string& name, int interval)
    {
        // These fields are inherited, so they cannot be named in an initializer list and are
        // assigned in the body.
        m_id = name;
        m_interval = interval;
    }
    // Joins before this part of the object goes: afterwards m_passes is gone and work() no longer
    // resolves to this class. It also covers a test left early by a failed ASSERT.
    ~TestTimer() override { stopThread(); }

    void work() override
    {
        while ((state() & THREAD_RUNNING) != 0)
        {
            KIV_CHECKPOINT(this);
            // False means a stop was seen during the wait. Breaking out here, before the
            // increment, keeps a cut-short interval from counting as a pass.
            if (!waitForSave())
                break;
            ++m_passes;
        }
    }

    // Lets a test choose how much of the interval is left without running the thread: now leaves
    // all of it, now minus the interval leaves nothing.
    void setLastWake(uint64_t tick) { m_lastWake = tick; }
    uint64_t lastWake() const { return m_lastWake; }
    int interval() const { return m_interval; }
    int sleepSlice() const { return m_sleepSlice; }

    // Atomic because the timer's thread increments it while the test polls it.
    std::atomic<int> m_passes{0};
};

uint64_t elapsedSince(uint64_t tick)
{
    // The subtraction is unsigned: a tick later than the current count would wrap to a huge value,
    // so pass only ticks already taken.
    return getTickCount() - tick;
}

} // namespace

TEST(TimerThread, Defaults)
{
    TestTimer timer("Defaults", 100000);
    EXPECT_EQ(timer.interval(), 100000);
    EXPECT_EQ(timer.sleepSlice(), 100);
    EXPECT_EQ(timer.lastWake(), 0u);
}

TEST(TimerThread, WholeIntervalPassedReturnsAtOnce)
{
    TestTimer timer("Late", 10000);
    const uint64_t now = getTickCount();
    // With a tick count below 10000 the subtraction below would wrap and put the last wake far in
    // the future.
    ASSERT_GT(now, 10000u);
    timer.setLastWake(now - 10000);
    const uint64_t before = getTickCount();
    EXPECT_TRUE(timer.waitForSave());
    EXPECT_LT(elapsedSince(before), 1000u);
    EXPECT_GE(timer.lastWake(), before);
}

TEST(TimerThread, RestOfIntervalIsSleptInSlices)
{
    TestTimer timer("Slices", 250);
    const uint64_t start = getTickCount();
    timer.setLastWake(start);
    EXPECT_TRUE(timer.waitForSave());
    const uint64_t took = elapsedSince(start);
    // The bound lies above 200, so two full 100 ms slices are not enough: the 50 ms left over must
    // be slept as well.
    EXPECT_GE(took, 240u);
    EXPECT_LT(took, 5000u);
    EXPECT_GE(timer.lastWake(), start + 240);
}

TEST(TimerThread, StopSeenAfterFirstSliceEndsTheWait)
{
    // 250 ms left: the stop is seen after the first 100 ms slice; the wake
    // time stays as it was.
    TestTimer timer("Stopped", 250);
    const uint64_t start = getTickCount();
    timer.setLastWake(start);
    // The thread is never started. waitForSave runs on the test's own thread with the request
    // already in place, and still sleeps one slice before it reports the stop.
    timer.prepareStopThread();
    EXPECT_FALSE(timer.waitForSave());
    EXPECT_GE(elapsedSince(start), 95u);
    EXPECT_EQ(timer.lastWake(), start);

    // With nearly ten seconds left it still returns after one slice.
    TestTimer longTimer("LongStopped", 10000);
    const uint64_t begin = getTickCount();
    longTimer.setLastWake(begin);
    longTimer.prepareStopThread();
    EXPECT_FALSE(longTimer.waitForSave());
    const uint64_t took = elapsedSince(begin);
    EXPECT_GE(took, 95u);
    // Half of the 10000 ms interval, so sleeping the whole rest would fail here.
    EXPECT_LT(took, 5000u);
}

TEST(TimerThread, WaitForNeverReturnsFalse)
{
    TestTimer timer("Plain", 120);
    const uint64_t start = getTickCount();
    timer.setLastWake(start);
    timer.prepareStopThread();
    // The same pending stop that ends waitForSave is ignored here: 110 ms is more than one slice,
    // so the wait went on to the end. A loop built on waitFor has to check state() itself.
    EXPECT_TRUE(timer.waitFor());
    const uint64_t took = elapsedSince(start);
    EXPECT_GE(took, 110u);
    EXPECT_LT(took, 5000u);
    EXPECT_GE(timer.lastWake(), start + 110);

    // A whole interval passed: no sleep, wake time now.
    const uint64_t now = getTickCount();
    // With an interval of 120 this wake is overdue by 380 ms. Moving the wake time on by one
    // interval would give now - 380 and fail the last check; it has to jump to the present.
    timer.setLastWake(now - 500);
    EXPECT_TRUE(timer.waitFor());
    EXPECT_LT(elapsedSince(now), 1000u);
    EXPECT_GE(timer.lastWake(), now);
}

TEST(TimerThread, RunsEachIntervalAndStopsWithinASlice)
{
    LogCapture capture("debug");
    TestTimer fast("Fast", 20);
    fast.startThread();
    ASSERT_TRUE(waitUntil([&] { return fast.m_passes >= 3; }, 10s));
    fast.stopThread();
    EXPECT_EQ(fast.state(), KivThread::THREAD_JOINED);

    // Drops what the fast timer logged, so the exact count of three lines below covers the slow
    // one alone.
    capture.channel().clear();
    TestTimer slow("Tick", 60000);
    slow.startThread();
    // The second checkpoint shows that the loop has gone past its own and into waitForSave, so the
    // stop meets a sleeping thread and the checkpoint it logs is predictable.
    ASSERT_TRUE(waitUntil([&] { return slow.cpCount() >= 2; }, 10s));
    const std::string number = slow.threadNumber();
    const uint64_t before = getTickCount();
    slow.stopThread();
    // Far below the 60000 ms interval: the stop cut the wait short instead of sitting it out.
    EXPECT_LT(elapsedSince(before), 10000u);
    EXPECT_EQ(slow.state(), KivThread::THREAD_JOINED);
    EXPECT_EQ(slow.m_passes, 0);

    const auto texts = capture.channel().texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Tick: Stopping and joining thread (" + number + ")");
    // rfind with position 0 matches only at the start, which makes this a prefix test. The
    // checkpoint's line number at the end is left open.
    EXPECT_EQ(texts[1].rfind("Tick: Waiting to join thread (" + number + ") currently at ", 0), 0u) << texts[1];
    // The last checkpoint is the one inside waitForSave.
    EXPECT_EQ(texts[1].substr(texts[1].size() - 2), "/3") << texts[1];
    EXPECT_EQ(texts[2], "Tick: Thread (" + number + ") joined");
}

TEST(TimerThread, PreparedStopThenStop)
{
    TestTimer timer("Prepared", 60000);
    timer.startThread();
    ASSERT_TRUE(waitUntil([&] { return timer.cpCount() >= 2; }, 10s));
    timer.prepareStopThread();
    EXPECT_EQ(timer.state(), KivThread::THREAD_STOP_REQUESTED);
    ASSERT_TRUE(waitUntil([&] { return timer.state() == KivThread::THREAD_WORK_RETURNED; }, 10s));
    // The request alone lets work() return but joins nothing; the state reaches THREAD_JOINED only
    // through this call.
    timer.stopThread();
    EXPECT_EQ(timer.state(), KivThread::THREAD_JOINED);
}

namespace {

// A task that doubles its parameter into its own result slot.
class DoublingTask : public KivTaskThread
{
public:
    DoublingTask(Poco::Mutex* ownerMutex, int* pending, Poco::Condition* ownerCondition, std::atomic<int>& ran)
        : KivTaskThread(ownerMutex, pending, ownerCondition), m_ran(ran)
    {
    }
    // task() writes this class's members, so the thread has to be joined before they are
    // destroyed.
    ~DoublingTask() override { stopThread(); }

    // Copies the number, so the caller's int need only live through this call. The pointer must
    // really lead to an int, as the cast cannot check it.
    void setParams(void* params) override { m_input = *static_cast<int*>(params); }
    void task() override
    {
        // A plain int is enough, since the owner reads it only after the round's counter has come
        // down to 0.
        m_output = m_input * 2;
        ++m_ran;
    }

    int m_input = 0;
    int m_output = 0;
    std::atomic<int>& m_ran;
};

} // namespace

TEST(TaskThread, FourTasksCountDownAndTheLastSignalsTheOwner)
{
    // These four are declared before the workers and so destroyed after them, because each worker
    // is handed their addresses.
    Poco::Mutex ownerMutex;
    Poco::Condition ownerCondition;
    int pending = 0;
    std::atomic<int> ran{0};
    std::vector<std::unique_ptr<DoublingTask>> workers;
    for (int i = 0; i < 4; ++i)
    {
        workers.push_back(std::make_unique<DoublingTask>(&ownerMutex, &pending, &ownerCondition, ran));
        // Constructed means running and waiting for its first task.
        EXPECT_TRUE(workers.back()->started());
        EXPECT_EQ(workers.back()->state(), KivThread::THREAD_RUNNING);
    }

    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        // Round 1 uses 11 to 14 and round 2 uses 21 to 24, so a result left over from the first
        // round cannot pass in the second.
        std::array<int, 4> inputs = {round * 10 + 1, round * 10 + 2, round * 10 + 3, round * 10 + 4};
        int wakeUps = 0;
        int timeOuts = 0;
        // Held while the counter is set and the tasks start, so the last signal cannot come before
        // the owner waits; tryWait releases it. The counter must be 4 before the first startTask.
        ownerMutex.lock();
        pending = 4;
        for (int i = 0; i < 4; ++i)
        {
            workers[i]->setParams(&inputs[i]);
            workers[i]->startTask();
        }
        // Tests the counter rather than trusting a wake-up, and gives up after 40 time-outs of 480
        // ms, about 19 seconds, so a lost signal fails instead of hanging.
        while (pending > 0 && timeOuts < 40)
        {
            if (ownerCondition.tryWait(ownerMutex, 480))
                ++wakeUps;
            else
                ++timeOuts;
        }
        const int left = pending;
        ownerMutex.unlock();

        EXPECT_EQ(left, 0);
        // Only the worker that brought the counter to 0 signalled.
        EXPECT_EQ(wakeUps, 1);
        EXPECT_EQ(ran, 4 * round);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(workers[i]->m_output, inputs[i] * 2) << i;
    }

    for (auto& worker : workers)
    {
        worker->stopThread();
        EXPECT_EQ(worker->state(), KivThread::THREAD_JOINED);
        EXPECT_FALSE(worker->started());
    }
    // Two rounds of four: stopping the workers must not run a task once more.
    EXPECT_EQ(ran, 8);
}

namespace {

class TestReceiver : public KivReceiveThread
{
public:
    explicit TestReceiver(const std::string& name) { m_id = name; }
    ~TestReceiver() override { stopThread(); }

    void work() override
    {
        while ((state() & THREAD_RUNNING) != 0 && !stopReceive())
        {
            KIV_CHECKPOINT(this);
            // Keeps the loop from spinning while still noticing a stop within about a millisecond.
            std::this_thread::sleep_for(1ms);
        }
    }
};

} // namespace

TEST(ReceiveThread, AddSocketKeepsTheFirst)
{
    // Stand-ins for sockets: the frame stores the pointers and never follows them.
    alignas(16) static char first[16];
    alignas(16) static char second[16];
    auto* firstSocket = reinterpret_cast<KivWebSocket*>(first);
    auto* secondSocket = reinterpret_cast<KivWebSocket*>(second);

    TestReceiver receiver("Recv");
    EXPECT_EQ(receiver.socket(), nullptr);
    EXPECT_TRUE(receiver.addSocket(firstSocket));
    EXPECT_FALSE(receiver.addSocket(secondSocket));
    EXPECT_EQ(receiver.socket(), firstSocket);
}

TEST(ReceiveThread, StopEndsTheReceiveLoop)
{
    LogCapture capture("debug");
    TestReceiver receiver("Recv");
    EXPECT_FALSE(receiver.stopReceive());
    ASSERT_TRUE(receiver.startThread(0));
    // Makes sure the stop below meets a running loop and not a thread that has yet to enter
    // work().
    ASSERT_TRUE(waitUntil([&] { return receiver.cpCount() > 0; }, 10s));
    const std::string number = receiver.threadNumber();
    receiver.stopThread();
    EXPECT_TRUE(receiver.stopReceive());
    EXPECT_EQ(receiver.state(), KivThread::THREAD_JOINED);
    // The stop was requested before the base stop ran: no stop line, only the join.
    EXPECT_FALSE(capture.channel().contains("Stopping and joining"));
    EXPECT_TRUE(capture.channel().contains("Recv: Thread (" + number + ") joined"));
}

namespace {

// Counts calls across the job functions. Tests that check it set it to 0 before building a job,
// because a job may run at once.
std::atomic<int> s_jobCalls{0};

bool jobReturningTrue()
{
    ++s_jobCalls;
    return true;
}

bool jobReturningFalse()
{
    ++s_jobCalls;
    return false;
}

// Writes through the caller's pointer from the job's thread, so the int has to outlive the job.
bool jobStoringParam(void* param)
{
    *static_cast<int*>(param) = 42;
    return true;
}

// Points at a promise local to the test. It must be set before the job is built and stay valid
// until the job is joined.
std::promise<void>* s_jobGate = nullptr;

bool jobWaitingForGate()
{
    // A promise hands out its future only once, so a second job on the same gate would throw here.
    s_jobGate->get_future().wait();
    return true;
}

} // namespace

TEST(AsyncJob, JoinReturnsTheResultAndAgainLater)
{
    LogCapture capture("debug");
    s_jobCalls = 0;
    KivAsyncJob yes("copy", jobReturningTrue);
    EXPECT_EQ(yes.name(), "copy");
    EXPECT_EQ(yes.id(), "");
    EXPECT_TRUE(yes.join());
    EXPECT_EQ(yes.state(), KivThread::THREAD_JOINED);
    // Joining again returns the kept result; the count of 1 below shows that the function did not
    // run a second time.
    EXPECT_TRUE(yes.join(true));
    EXPECT_EQ(s_jobCalls, 1);

    KivAsyncJob no("delete", jobReturningFalse);
    EXPECT_FALSE(no.join());
    EXPECT_FALSE(no.join());
    EXPECT_EQ(s_jobCalls, 2);

    // The job's thread is anonymous: no stop or joined lines.
    EXPECT_FALSE(capture.channel().contains("Stopping and joining"));
    EXPECT_FALSE(capture.channel().contains(") joined"));
}

TEST(AsyncJob, RunsAtOnceWithoutJoin)
{
    s_jobCalls = 0;
    {
        KivAsyncJob job("fire", jobReturningTrue);
        // Nothing calls join() here, so the count can reach 1 only if construction alone starts
        // the function.
        ASSERT_TRUE(waitUntil([&] { return s_jobCalls == 1; }, 10s));
    }
    EXPECT_EQ(s_jobCalls, 1);
}

TEST(AsyncJob, ParamJobHandsItsParameterOver)
{
    int value = 0;
    KivAsyncParamJob job("param", jobStoringParam, &value);
    EXPECT_EQ(job.name(), "param");
    EXPECT_TRUE(job.join());
    // Read only after join() has returned, which is why a plain int will do.
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(job.join());
}

TEST(AsyncJob, JoinWaitsForASlowFunction)
{
    LogCapture capture("debug");
    std::promise<void> gate;
    s_jobGate = &gate;
    KivAsyncJob job("slow", jobWaitingForGate);
    // The joining line names the last checkpoint, so the job must have passed one before the join
    // starts.
    ASSERT_TRUE(waitUntil([&] { return job.cpCount() > 0; }, 10s));

    // Opens the gate only once the joining line is logged, which proves that join() began while
    // the function was still blocked. After 10 seconds the gate opens anyway, so a missing line
    // fails the test instead of hanging it.
    std::thread releaser([&] {
        capture.channel().waitFor("Joining thread (", 10s);
        gate.set_value();
    });
    EXPECT_TRUE(job.join());
    releaser.join();
    s_jobGate = nullptr;
    // Anonymous: the joining line carries no tag, and no joined line follows.
    const auto texts = capture.channel().texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Joining thread (" + job.threadNumber() + ") currently at " + std::to_string(job.cpLine()) + "/6");
}
