/*
 * Checks the names of events, the bounded queues that hold them and the threads that consume them.
 * An event belongs to the queue from the moment it is added: the queue deletes it when it refuses
 * it or is itself destroyed, and whoever takes it out must release it. A counter raised by each
 * test event's destructor shows that none is lost or deleted twice, so that counter has to outlive
 * the queue or thread. The sample threads run their loops beside the test and share their records
 * through a lock or atomics, which the test polls with a time limit.
 */
#include "KivEvent.h"
#include "KivEventThread.h"
#include "KivSystemHelpers.h"
#include "MessageQueue.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#define KIV_CP_FILE 902

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::waitUntil;
using namespace std::chrono_literals;

namespace {

// An event that counts its deletions and carries a tag to follow its order.
class CountedEvent : public BaseInternalEvent
{
public:
    // The default type serves the tests that follow an event by its tag alone.
    CountedEvent(std::atomic<int>& deleted, int tag, KivEvent::KivEventType type = KivEvent::CP_Mouse)
        : BaseInternalEvent(type), m_deleted(deleted), m_tag(tag)
    {
    }
    ~CountedEvent() override { ++m_deleted; }

    // A reference to the test's counter, which is why each test declares the counter before the
    // queue or thread that may still delete events at the end of the scope.
    std::atomic<int>& m_deleted;
    int m_tag;
};

int tagOf(BaseEvent* event)
{
    // The cast is unchecked. It holds because the queues read with it are filled with CountedEvent
    // objects alone.
    return static_cast<CountedEvent*>(event)->m_tag;
}

// Copies of an event's values, taken while it is alive; the event itself is gone once the loop has
// released it.
struct Dispatched
{
    int tag;
    KivEvent::KivEventType type;
    bool queued;
    uint64_t pending;
};

// An event thread whose loop follows the consume protocol and records what
// it dispatched.
class RecordingThread : public KivEventThread
{
public:
    explicit RecordingThread(const std::string& name) { m_id = name; }
    // The loop uses m_mutex and m_dispatched, which are destroyed before the base class's
    // destructor runs. The thread must therefore be joined here and not left to the base.
    ~RecordingThread() override { stopThread(); }

    void work() override
    {
        // takeEvent blocks until there is an event and returns null when the thread is to stop, so
        // null ends the loop.
        while (BaseEvent* event = takeEvent())
        {
            auto* internal = static_cast<BaseInternalEvent*>(event);
            {
                // The lock covers the record alone and is dropped before release, so a test that
                // reads the list does not wait for the deletion.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_dispatched.push_back({tagOf(event), internal->eventType(), event->m_queued, event->m_pending});
            }
            // Must come last, as the release deletes the event whose fields were just read.
            event->release();
        }
    }

    std::vector<Dispatched> dispatched()
    {
        // Returns a copy made under the lock, so a caller can walk it while the loop goes on
        // adding.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dispatched;
    }

private:
    std::mutex m_mutex;
    std::vector<Dispatched> m_dispatched;
};

// An event thread with time-outs that counts both.
class TimeoutThread : public KivEventThreadWithTimeouts
{
public:
    TimeoutThread(const std::string& name, int interval) : KivEventThreadWithTimeouts(interval, true) { m_id = name; }
    // Stops here for the same reason as above: the loop still counts into members of this class.
    ~TimeoutThread() override { stopThread(); }

    void work() override
    {
        // Unlike takeEvent, readMessageBuffer also returns null for a time-out or a bare wake-up.
        // Null can't end this loop, so the state is tested on each turn.
        while ((state() & THREAD_RUNNING) != 0)
        {
            KIV_CHECKPOINT(this);
            bool timedOut = false;
            BaseEvent* event = readMessageBuffer(timedOut);
            if (timedOut)
                ++m_timeouts;
            if (event != nullptr)
            {
                // The tag is stored before the event is counted. A test that has seen the count
                // reach 1 can then rely on the tag.
                m_lastTag = tagOf(event);
                ++m_events;
                event->release();
            }
        }
    }

    std::atomic<int> m_timeouts{0};
    std::atomic<int> m_events{0};
    std::atomic<int> m_lastTag{-1};
};

int drainSignals(MessageQueue& queue)
{
    int signals = 0;
    // A wait of 0 returns at once, and each success uses up one signal. The events stay in the
    // queue, and takeFront still hands them out afterwards.
    while (queue.tryWaitSignal(0))
        ++signals;
    return signals;
}

} // namespace

TEST(EventTypes, NamesAtTheEdgesOfEachFamily)
{
    // The rows sit at the first and last values where the name prefixes change. 83 is the last
    // known value; 84, -1 and 1000 show that an unknown one gives a text with its number.
    const std::vector<std::pair<int, std::string>> rows = {
        {0, "CP_Terminated"},
        {13, "AS_ErrorCrashed"},
        {14, "CP_Mouse"},
        {27, "CP_SaveFile"},
        {28, "WS_Request"},
        {29, "WS_TunnelRequest"},
        {42, "CP_SVR_WarningUpdate"},
        {43, "SVR_KeepAlive"},
        {51, "Evt_MonitorComponents"},
        {52, "RC_CP_Info"},
        {62, "RC_ScreenClosed"},
        {63, "VideoStreamFrame"},
        {67, "AudioStreamFrame"},
        {68, "CS_SendStatRequest"},
        {73, "CS_Terminated"},
        {74, "CP_SocketError"},
        {75, "ENC_Packet"},
        {76, "VH_ConnectDevice"},
        {82, "VH_MonitorDevices"},
        {83, "SVR_SignedOut"},
        {84, "MISSING EVENT NAME, code = 84"},
        {-1, "MISSING EVENT NAME, code = -1"},
        {1000, "MISSING EVENT NAME, code = 1000"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(KivEvent::toString(static_cast<KivEvent::KivEventType>(row.first)), row.second) << row.first;
}

TEST(EventTypes, EveryTypeHasItsOwnName)
{
    std::set<std::string> names;
    for (int value = 0; value < 84; ++value)
    {
        const std::string name = KivEvent::toString(static_cast<KivEvent::KivEventType>(value));
        EXPECT_EQ(name.find("MISSING"), std::string::npos) << value;
        // The text for an unknown value contains blanks, so a real name must have none.
        EXPECT_EQ(name.find(' '), std::string::npos) << value;
        names.insert(name);
    }
    // The set drops duplicates, so 84 entries for the values 0 to 83 mean that no two share a
    // name.
    EXPECT_EQ(names.size(), 84u);
}

TEST(EventTypes, EventsNameTheirTypeAndDisplay)
{
    BaseInternalEvent plain(KivEvent::SVR_Shutdown);
    EXPECT_EQ(plain.toString(), "SVR_Shutdown");
    EXPECT_EQ(plain.eventType(), KivEvent::SVR_Shutdown);
    EXPECT_FALSE(plain.m_queued);
    EXPECT_EQ(plain.m_pending, 0u);

    ClientInternalEvent second(KivEvent::CP_Terminated, 2);
    EXPECT_EQ(second.toString(), "CP_Terminated, display 2");
    // Display 0 is a display like any other and is named; the value for all displays is the one
    // that drops the suffix.
    ClientInternalEvent zero(KivEvent::CP_Terminated, 0);
    EXPECT_EQ(zero.toString(), "CP_Terminated, display 0");
    ClientInternalEvent all(KivEvent::CP_Terminated, KivEvent::KIV_ALL_DISPLAYS);
    EXPECT_EQ(all.toString(), "CP_Terminated");
    // Through the base, as a dispatching loop logs it.
    BaseInternalEvent& asBase = second;
    EXPECT_EQ(asBase.toString(), "CP_Terminated, display 2");
}

TEST(EventQueue, The729thEventIsRefusedAndDeleted)
{
    std::atomic<int> deleted{0};
    {
        MessageQueue queue;
        EXPECT_EQ(queue.capacity(), 728);
        unsigned long count = 0;
        // The count handed back includes the event just added, hence 1 for the first.
        ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, 0), count));
        EXPECT_EQ(count, 1u);
        for (int i = 1; i < 728; ++i)
            ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, i))) << i;
        EXPECT_EQ(queue.length(), 728u);
        EXPECT_EQ(deleted, 0);

        // A refused event is already deleted when the call returns, so the caller must not touch
        // or release it.
        EXPECT_FALSE(queue.addEvent(new CountedEvent(deleted, 728)));
        EXPECT_EQ(deleted, 1);
        count = 0;
        EXPECT_FALSE(queue.addEvent(new CountedEvent(deleted, 729), count));
        // The count is set on refusal too. It was cleared just before, so 728 is the length found
        // by this call and not a leftover.
        EXPECT_EQ(count, 728u);
        EXPECT_EQ(deleted, 2);
        // Adding at the front obeys the same limit and doesn't push out an event at the back.
        EXPECT_FALSE(queue.addFrontEvent(new CountedEvent(deleted, 730)));
        EXPECT_EQ(deleted, 3);
        EXPECT_EQ(queue.length(), 728u);

        // One signal per accepted event, none for the refused ones.
        EXPECT_EQ(drainSignals(queue), 728);

        // The oldest is still at the front.
        BaseEvent* front = nullptr;
        std::size_t remaining = 0;
        ASSERT_TRUE(queue.takeFront(front, remaining));
        EXPECT_EQ(tagOf(front), 0);
        EXPECT_EQ(remaining, 727u);
        // Three refused events and this one make 4 deletions. The 727 left in the queue bring that
        // to 731, the number of events created with tags 0 to 730.
        front->release();
        EXPECT_EQ(deleted, 4);
    }
    // Destroying the queue deletes what it still held.
    EXPECT_EQ(deleted, 4 + 727);
}

TEST(EventQueue, RefusedThroughAnEventThreadThatNeverRan)
{
    std::atomic<int> deleted{0};
    {
        // Without a start nothing consumes, so the thread's own queue fills up like a bare one.
        // The inner block ends its life before the last count: 728 held and 1 refused give 729.
        RecordingThread thread("Idle");
        for (int i = 0; i < 728; ++i)
            ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, i)));
        unsigned long count = 0;
        EXPECT_FALSE(thread.addEvent(new CountedEvent(deleted, 728), count));
        EXPECT_EQ(count, 728u);
        EXPECT_EQ(deleted, 1);
        EXPECT_TRUE(thread.dispatched().empty());
    }
    EXPECT_EQ(deleted, 729);
}

TEST(EventQueue, FrontEventIsTakenNext)
{
    std::atomic<int> deleted{0};
    MessageQueue queue;
    ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, 1)));
    ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, 2)));
    // Goes ahead of both waiting events, which keep their own order: 3, 1, 2.
    ASSERT_TRUE(queue.addFrontEvent(new CountedEvent(deleted, 3)));
    EXPECT_EQ(drainSignals(queue), 3);

    std::vector<int> order;
    std::vector<std::size_t> left;
    BaseEvent* event = nullptr;
    std::size_t remaining = 0;
    while (queue.takeFront(event, remaining))
    {
        order.push_back(tagOf(event));
        // The remaining number excludes the event just taken, so three events give 2, 1 and 0.
        left.push_back(remaining);
        event->release();
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(left, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(deleted, 3);
}

TEST(EventQueue, SingleEventHandsTheOlderOneBack)
{
    std::atomic<int> deleted{0};
    MessageQueue queue;
    EXPECT_EQ(queue.addSingleEvent(new CountedEvent(deleted, 1)), nullptr);
    // A second single event replaces the waiting one. The old one comes back undeleted and belongs
    // to the caller, who has to release it.
    BaseEvent* displaced = queue.addSingleEvent(new CountedEvent(deleted, 2));
    ASSERT_NE(displaced, nullptr);
    EXPECT_EQ(tagOf(displaced), 1);
    displaced->release();
    EXPECT_EQ(deleted, 1);

    EXPECT_EQ(queue.length(), 1u);
    // The replacement adds no second signal. With two signals for one event a consumer would wake
    // once for nothing.
    EXPECT_EQ(drainSignals(queue), 1);
    BaseEvent* event = nullptr;
    std::size_t remaining = 0;
    ASSERT_TRUE(queue.takeFront(event, remaining));
    EXPECT_EQ(tagOf(event), 2);
    EXPECT_EQ(remaining, 0u);
    event->release();

    // Empty again: the next one is queued and signalled.
    EXPECT_EQ(queue.addSingleEvent(new CountedEvent(deleted, 3)), nullptr);
    EXPECT_EQ(drainSignals(queue), 1);
    // addSingleEvent knows no capacity.
    MessageQueue tiny(1, 2);
    EXPECT_EQ(tiny.addSingleEvent(new CountedEvent(deleted, 4)), nullptr);
    // Event 4 comes back, while event 5 stays behind and is deleted with the queue.
    BaseEvent* older = tiny.addSingleEvent(new CountedEvent(deleted, 5));
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(tagOf(older), 4);
    older->release();
}

TEST(EventQueue, TimeOutAtOnceWhenDeadlinePassedOnEmptyQueue)
{
    MessageQueueWithTimeout queue(728, 1456, 1000, true);
    const uint64_t before = getTickCount();
    // The tick count is unsigned, so taking 5 from a smaller value would wrap to a deadline far in
    // the future.
    ASSERT_GT(before, 10u);
    queue.setNextDeadline(before - 5);
    bool timedOut = false;
    EXPECT_EQ(queue.readMessageBuffer(timedOut), nullptr);
    const uint64_t after = getTickCount();
    EXPECT_TRUE(timedOut);
    // Waiting out a period would take 1000 ms; staying under 500 shows that the call didn't block
    // for one.
    EXPECT_LT(after - before, 500u);
    // Restart on: the next period counts from now.
    EXPECT_GE(queue.nextDeadline(), before + 1000);
    // The exact moment of the restart is unknown, but it lies between the two clock readings, so
    // these bound the new deadline.
    EXPECT_LE(queue.nextDeadline(), after + 1000);

    // Restart off: the deadlines stay on their grid.
    MessageQueueWithTimeout grid(728, 1456, 1000, false);
    // At 300 ms late, the next deadline is old + 1000, about 700 ms from now. The clock plays no
    // part in that sum, so the check can be exact.
    const uint64_t old = getTickCount() - 300;
    grid.setNextDeadline(old);
    EXPECT_EQ(grid.readMessageBuffer(timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(grid.nextDeadline(), old + 1000);
}

TEST(EventQueue, TimeOutOnlyWhenQueueIsEmpty)
{
    std::atomic<int> deleted{0};
    MessageQueueWithTimeout queue(728, 1456, 1000, true);
    const uint64_t overdue = getTickCount() - 5;
    queue.setNextDeadline(overdue);
    ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, 1)));
    ASSERT_TRUE(queue.addEvent(new CountedEvent(deleted, 2)));

    // Starts as true, so the check below proves that the call clears it.
    bool timedOut = true;
    BaseEvent* first = queue.readMessageBuffer(timedOut);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(tagOf(first), 1);
    EXPECT_TRUE(first->m_queued);
    // Two events were queued and one is taken, so one is still behind it. A consumer can read its
    // backlog from the event itself.
    EXPECT_EQ(first->m_pending, 1u);
    first->release();

    BaseEvent* second = queue.readMessageBuffer(timedOut);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(tagOf(second), 2);
    EXPECT_EQ(second->m_pending, 0u);
    second->release();
    // The overdue deadline was left alone while events came first.
    EXPECT_EQ(queue.nextDeadline(), overdue);

    const uint64_t before = getTickCount();
    // With the queue empty, the deadline that was overdue all along is now reported, again without
    // a wait.
    EXPECT_EQ(queue.readMessageBuffer(timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_LT(getTickCount() - before, 500u);
}

TEST(EventQueue, BoundedWaitRunsOutAtTheDeadline)
{
    MessageQueueWithTimeout queue(728, 1456, 150, true);
    // Zero means that no deadline is set yet. It isn't taken as overdue: the first read waits a
    // whole period.
    EXPECT_EQ(queue.nextDeadline(), 0u);
    const uint64_t before = getTickCount();
    bool timedOut = false;
    EXPECT_EQ(queue.readMessageBuffer(timedOut), nullptr);
    const uint64_t after = getTickCount();
    EXPECT_TRUE(timedOut);
    // The wait should take 150 ms; 10 are allowed for coarse clocks. The upper bound is wide so
    // that a busy machine doesn't fail the test.
    EXPECT_GE(after - before, 140u);
    EXPECT_LT(after - before, 5000u);
    // The wait ends at about before + 150 and the next period of 150 counts from there, giving
    // before + 300. With the same 10 ms of slack that is 290.
    EXPECT_GE(queue.nextDeadline(), before + 150 + 140);
    EXPECT_LE(queue.nextDeadline(), after + 150);
}

TEST(EventQueue, WakeUpWithoutEventIsNoTimeOut)
{
    // The period of a minute is far above the 5 seconds allowed below, so a return in time can't
    // come from the deadline.
    MessageQueueWithTimeout queue(728, 1456, 60000, true);
    queue.signal();
    bool timedOut = true;
    const uint64_t before = getTickCount();
    // A null event without a time-out is a valid result, and a consumer has to allow for it.
    EXPECT_EQ(queue.readMessageBuffer(timedOut), nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_LT(getTickCount() - before, 5000u);
}

TEST(EventThread, ConsumerTakesOldestFirstAndMarksBacklog)
{
    LogCapture capture("trace");
    std::atomic<int> deleted{0};
    RecordingThread thread("Cons");
    // All three are queued before the start. The consumer can't take one early, which makes both
    // the order and the backlog exact.
    ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, 1, KivEvent::CP_Key)));
    ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, 2, KivEvent::CP_Blur)));
    ASSERT_TRUE(thread.addFrontEvent(new CountedEvent(deleted, 0, KivEvent::SVR_KeepAlive)));
    ASSERT_TRUE(thread.startThread(0));
    ASSERT_TRUE(waitUntil([&] { return thread.dispatched().size() == 3; }, 10s));

    const auto seen = thread.dispatched();
    EXPECT_EQ(seen[0].tag, 0);
    EXPECT_EQ(seen[0].type, KivEvent::SVR_KeepAlive);
    EXPECT_EQ(seen[1].tag, 1);
    EXPECT_EQ(seen[2].tag, 2);
    EXPECT_EQ(seen[2].type, KivEvent::CP_Blur);
    for (std::size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_TRUE(seen[i].queued) << i;
        // The events leave with 2, 1 and 0 others behind them.
        EXPECT_EQ(seen[i].pending, 2 - i) << i;
    }
    // The record is written before the release, so seeing three records doesn't yet mean three
    // deletions; this needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return deleted == 3; }, 10s));

    // More arrive while it runs.
    for (int tag = 10; tag < 20; ++tag)
        ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, tag)));
    ASSERT_TRUE(waitUntil([&] { return thread.dispatched().size() == 13; }, 10s));
    // The first 3 records are those from before. For the 10 new ones only the tags are compared,
    // as the backlog depends on how fast the consumer keeps up.
    const auto all = thread.dispatched();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(all[3 + i].tag, 10 + i);

    const std::string number = thread.threadNumber();
    thread.stopThread();
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_EQ(deleted, 13);
    EXPECT_TRUE(capture.channel().contains("Cons: Triggering loop"));
    EXPECT_TRUE(capture.channel().contains("Cons: Thread (" + number + ") joined"));
}

TEST(EventThread, StopWakesAnIdleConsumerWhichDispatchesNothing)
{
    LogCapture capture("trace");
    RecordingThread thread("Waker");
    ASSERT_TRUE(thread.startThread(0));
    // The stop should meet a thread that is already running its loop, so the test waits for a
    // first sign from it.
    ASSERT_TRUE(waitUntil([&] { return thread.cpCount() > 0; }, 10s));
    const std::string number = thread.threadNumber();

    thread.stopThread();
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_TRUE(thread.dispatched().empty());

    std::vector<std::string> relevant;
    // Each line is joined with its priority, so a right text at the wrong level fails too.
    for (const auto& line : capture.channel().lines())
        relevant.push_back(std::to_string(line.priority) + " " + line.text);
    const std::vector<std::string> expected = {"8 Waker: Triggering loop", "8 Waker: Thread terminated",
                                               "7 Waker: Thread (" + number + ") joined"};
    // A "Joining thread" line may come between when the wake-up took over 20 ms.
    std::vector<std::string> withoutJoining;
    // Whether that line appears depends on timing, so it is dropped before the exact comparison.
    for (const auto& text : relevant)
        if (text.find("Joining thread (") == std::string::npos)
            withoutJoining.push_back(text);
    EXPECT_EQ(withoutJoining, expected);

    // Stopped and joined: a second stop writes nothing.
    capture.channel().clear();
    thread.stopThread();
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(EventThread, StopOfThreadNeverStarted)
{
    LogCapture capture("trace");
    RecordingThread thread("Never");
    thread.stopThread();
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"Never: Thread never started"});
    EXPECT_EQ(capture.channel().lines()[0].priority, 8);
    // Stopping leaves an unstarted thread as it was; it doesn't become joined.
    EXPECT_EQ(thread.state(), KivThread::THREAD_CREATED);

    TimeoutThread timed("NeverTO", 1000);
    capture.channel().clear();
    timed.stopThread();
    EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{"NeverTO: Thread never started"});
    // The text is the same for both kinds of thread, but the one with time-outs writes it at debug
    // (7) and the plain one at trace (8).
    EXPECT_EQ(capture.channel().lines()[0].priority, 7);

    // At debug level the event thread's trace lines stay out.
    capture.setLevel("debug");
    capture.channel().clear();
    thread.stopThread();
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(EventThread, DestroyingDeletesQueuedEventsUndispatched)
{
    std::atomic<int> deleted{0};
    std::vector<Dispatched> seen;
    {
        RecordingThread thread("Leaving");
        ASSERT_TRUE(thread.startThread(0));
        thread.stopThread();
        // Producers may still add after the stop; the queue keeps them.
        for (int tag = 0; tag < 5; ++tag)
            ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, tag)));
        EXPECT_EQ(deleted, 0);
        // The records live in the thread, so they are copied out before the block ends.
        seen = thread.dispatched();
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(deleted, 5);
}

// An event thread that leaves stopping to the base class's destructor.
class BareThread : public KivEventThread
{
public:
    // The count belongs to the test, so it can still be read after the thread object is gone.
    explicit BareThread(std::atomic<int>& dispatched) : m_dispatched(dispatched) { m_id = "Bare"; }

    void work() override
    {
        while (BaseEvent* event = takeEvent())
        {
            ++m_dispatched;
            event->release();
        }
    }

private:
    std::atomic<int>& m_dispatched;
};

TEST(EventThread, DestroyingARunningThreadStopsAndJoinsItBeforeTheQueueGoes)
{
    std::atomic<int> deleted{0};
    std::atomic<int> dispatched{0};
    {
        BareThread thread(dispatched);
        ASSERT_TRUE(thread.startThread(0));
        ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, 1)));
        ASSERT_TRUE(waitUntil([&] { return dispatched.load() == 1; }, 10s));
        // The loop now waits on the queue; only the destructor stops it.
    }
    // The loop released the event, and the queue's own clean-up did not delete it a second time.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(dispatched, 1);
}

TEST(EventThread, ThreadWithTimeoutsReportsPeriodsAndEvents)
{
    LogCapture capture("debug");
    std::atomic<int> deleted{0};
    TimeoutThread thread("TO", 40);
    ASSERT_TRUE(thread.startThread(0));
    // Two time-outs, not one, show that the period starts again after it has run out.
    ASSERT_TRUE(waitUntil([&] { return thread.m_timeouts >= 2; }, 10s));
    ASSERT_TRUE(thread.addEvent(new CountedEvent(deleted, 7)));
    ASSERT_TRUE(waitUntil([&] { return thread.m_events == 1; }, 10s));
    EXPECT_EQ(thread.m_lastTag, 7);

    const std::string number = thread.threadNumber();
    thread.stopThread();
    EXPECT_EQ(thread.state(), KivThread::THREAD_JOINED);
    EXPECT_EQ(deleted, 1);
    const auto lines = capture.channel().lines();
    ASSERT_FALSE(lines.empty());
    // The first and last lines are checked and those between left open. This kind of thread writes
    // the opening line at debug level, so the capture at "debug" sees it.
    EXPECT_EQ(lines.front().text, "TO: Triggering loop");
    EXPECT_EQ(lines.front().priority, 7);
    EXPECT_EQ(lines.back().text, "TO: Thread (" + number + ") joined");
}
