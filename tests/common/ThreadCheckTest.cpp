// The thread-rule check: who may call an owner's thread-only members, and
// what a violation does in each mode (logged with both thread names, or the
// end of the process).

#include "ThreadCheck.h"
#include "KivThread.h"
#include "TestSupport.h"

#include <Poco/Event.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace kiv;

namespace {

/// A named thread that runs one action on its own thread, then (when told)
/// waits for its release before work() returns.
class ActionThread : public KivThread
{
public:
    ActionThread(const std::string& name, std::function<void()> action, bool hold)
        : KivThread(false), m_action(std::move(action)), m_hold(hold)
    {
        m_id = name;
    }
    // The release has to precede the join: a thread held in work() would otherwise wait forever,
    // and the join with it. Stopping here also ends work() before the members it uses are
    // destroyed.
    ~ActionThread() override
    {
        m_release.set();
        stopThread(true, false);
    }

    void work() override
    {
        if (m_action)
            m_action();
        // Set after the action, so whoever returns from waitDone() may read what the action wrote,
        // while a held thread still counts as running.
        m_done.set();
        if (m_hold)
            m_release.wait();
    }

    /// Waits until the action ran.
    bool waitDone() { return m_done.tryWait(10000); }
    void release() { m_release.set(); }

private:
    std::function<void()> m_action;
    bool m_hold;
    Poco::Event m_done;
    // The event stays set until a wait consumes it, so a release that comes before work() gets to
    // its wait is not lost.
    Poco::Event m_release;
};

/// Sets TESSEL_THREAD_CHECK for the life of the object.
class CheckMode
{
public:
    explicit CheckMode(const char* mode)
    {
        // The value is copied into m_old below because the pointer from getenv may become invalid
        // with the next setenv.
        const char* old = std::getenv("TESSEL_THREAD_CHECK");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv("TESSEL_THREAD_CHECK", mode, 1);
    }
    ~CheckMode()
    {
        // A variable that was not set is removed again, as an empty value would be a different
        // state.
        if (m_had)
            ::setenv("TESSEL_THREAD_CHECK", m_old.c_str(), 1);
        else
            ::unsetenv("TESSEL_THREAD_CHECK");
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace

TEST(ThreadCheck, OnlyAnotherThreadWhileTheOwnerRunsIsAViolation)
{
    CheckMode mode("log");
    // The counter is shared by the whole process and may already be above 0, so the test compares
    // differences only.
    const uint64_t before = ThreadCheck::violations();
    bool ownResult = false;
    // The action runs on the owner's thread, where current() is the owner itself. The hold keeps
    // that thread running for the checks that follow.
    ActionThread owner(
        "Owner", [&] { ownResult = assertOnThread(KivThread::current(), "own member"); }, true);

    EXPECT_TRUE(assertOnThread(nullptr, "no owner"));
    // An owner that is null or not yet started has no thread to protect, so a call from here is
    // allowed.
    EXPECT_TRUE(assertOnThread(&owner, "before the start"));
    owner.startThread(-1);
    ASSERT_TRUE(owner.waitDone());
    EXPECT_TRUE(ownResult) << "the owner's own thread";
    EXPECT_EQ(ThreadCheck::violations(), before);

    tessel_test::LogCapture log("error");
    bool intruderResult = true;
    {
        ActionThread intruder(
            "Intruder", [&] { intruderResult = assertOnThread(&owner, "hub-only member"); }, false);
        intruder.startThread(-1);
        ASSERT_TRUE(intruder.waitDone());
    }
    EXPECT_FALSE(intruderResult);
    EXPECT_FALSE(assertOnThread(&owner, "hub-only member")) << "the test's own thread is another one too";
    // Two violations were counted: one from the intruder thread and one from the test's own
    // thread, which is no KivThread of its own.
    EXPECT_EQ(ThreadCheck::violations(), before + 2);
    EXPECT_TRUE(
        log.channel().contains("Thread check: hub-only member called on thread 'Intruder', owned by thread 'Owner'"));

    owner.release();
    // After the join the owner no longer runs, so the same call from the same thread is allowed
    // again and the count stays.
    owner.stopThread(true, false);
    EXPECT_TRUE(assertOnThread(&owner, "after the owner ended"));
    EXPECT_EQ(ThreadCheck::violations(), before + 2);
}

TEST(ThreadCheck, AViolationEndsTheProcessInAbortMode)
{
    // This style runs the test program anew for the death test instead of going on in a bare fork,
    // which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CheckMode mode("abort");
            ActionThread owner("Owner", nullptr, true);
            owner.startThread(-1);
            owner.waitDone();
            ActionThread intruder(
                "Intruder", [&] { assertOnThread(&owner, "proxy-only member"); }, false);
            intruder.startThread(-1);
            intruder.waitDone();
        },
        "Thread check: proxy-only member called on thread 'Intruder', owned by thread 'Owner'");
}
