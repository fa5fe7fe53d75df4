/*
 * Covers the recursive mutex, its scoped lock and the check that reports blocking work done under
 * such a lock. Atomic flags bring the threads into a known order before a busy mutex is tried, and
 * each thread is joined before the objects it uses go away. The lock count belongs to the calling
 * thread, whereas the violation count only grows, so it is compared with its value before the
 * step. The last test runs every blocking operation twice, first without a lock and then with one.
 */
#include "KivAsyncJob.h"
#include "KivExecuteCmd.h"
#include "KivExternalCmd.h"
#include "KivMutex.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace kiv;

namespace {
// Runs a function on a Poco::Thread, so that the owner id is that thread's.
class FunctionRunnable : public Poco::Runnable
{
public:
    explicit FunctionRunnable(std::function<void()> f) : m_f(std::move(f)) {}
    void run() override { m_f(); }

private:
    std::function<void()> m_f;
};

// A try from the same thread would succeed by nesting, so the question has to be asked from
// another one. That thread also unlocks, since the lock is its own, and the join makes the result
// readable without a race.
bool tryLockFromOtherThread(KivMutex& m)
{
    bool result = true;
    std::thread other([&] {
        result = m.tryLock();
        if (result)
            m.unlock();
    });
    other.join();
    return result;
}
} // namespace

TEST(KivMutex, NestsForTheHolderAndExcludesOthers)
{
    KivMutex m;
    // The value -1 means that the mutex has not been locked yet.
    EXPECT_EQ(m.owner(), -1);
    EXPECT_FALSE(m.locked());
    m.lock();
    EXPECT_TRUE(m.tryLock()) << "the holder may lock again";
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(tryLockFromOtherThread(m));
    m.unlock();
    // After two locks and one unlock the flag is already false while the mutex is still held, so
    // locked() can't be used to tell that the mutex is free.
    EXPECT_FALSE(m.locked()) << "the flag follows the last unlock, not the nesting";
    EXPECT_FALSE(tryLockFromOtherThread(m)) << "still held once";
    m.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(m));
}

TEST(KivMutex, OwnerIsTheLastPocoThreadOrZero)
{
    KivMutex m;
    m.lock();
    EXPECT_EQ(m.owner(), 0) << "the test's main thread is not a Poco::Thread";
    m.unlock();

    Poco::Thread thread;
    int pocoId = -1;
    FunctionRunnable body([&] {
        // The body runs on a Poco thread, so current() isn't null here; on the test's main thread
        // it would be.
        pocoId = Poco::Thread::current()->id();
        m.lock();
        m.unlock();
    });
    thread.start(body);
    thread.join();
    EXPECT_GT(pocoId, 0);
    // The owner is therefore the last thread to have locked, not proof that anyone holds the mutex
    // now.
    EXPECT_EQ(m.owner(), pocoId) << "unlock keeps the last owner";
    EXPECT_FALSE(m.locked());
}

TEST(KivMutex, BoundedScopedLockOnABusyMutex)
{
    KivMutex m;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        m.lock();
        held = true;
        while (!release)
            std::this_thread::yield();
        m.unlock();
    });
    // Without this wait the main thread could get the mutex first and the bounded locks would
    // succeed.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return held.load(); }, std::chrono::seconds(5)));
    {
        // A limit of 0 tries once and gives up, while 30 waits for a while first. Both end without
        // the lock, which held() reports.
        KivScopedLock zero(&m, 0);
        EXPECT_FALSE(zero.held());
        KivScopedLock bounded(&m, 30);
        EXPECT_FALSE(bounded.held());
    } // neither destructor may unlock the other thread's lock
    EXPECT_TRUE(m.locked());
    // The holder spins until this is set, so joining it earlier would never return.
    release = true;
    holder.join();
    {
        KivScopedLock plain(&m);
        EXPECT_TRUE(plain.held());
        EXPECT_TRUE(m.locked());
    }
    EXPECT_FALSE(m.locked());
    EXPECT_TRUE(tryLockFromOtherThread(m));
}

TEST(KivMutex, BoundedWaitSucceedsWhenReleasedInTime)
{
    KivMutex m;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        m.lock();
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.unlock();
    });
    ASSERT_TRUE(tessel_test::waitUntil([&] { return held.load(); }, std::chrono::seconds(5)));
    // The limit is far above the 20 ms that the holder sleeps, which leaves room for a slow
    // machine.
    EXPECT_TRUE(m.tryLock(10000));
    m.unlock();
    holder.join();
}

TEST(LockCheck, CountsTheScopedLocksOfTheCallingThreadOnly)
{
    KivMutex a, b;
    EXPECT_EQ(0, LockCheck::heldByThisThread());
    {
        KivScopedLock first(&a);
        KivScopedLock nested(&a);
        KivScopedLock second(&b);
        // Locks are counted, not mutexes: two on a and one on b make 3.
        EXPECT_EQ(3, LockCheck::heldByThisThread());
        std::thread other([&] {
            EXPECT_EQ(0, LockCheck::heldByThisThread());
            KivScopedLock missed(&a, 0);
            EXPECT_FALSE(missed.held());
            EXPECT_EQ(0, LockCheck::heldByThisThread()) << "a bounded wait that failed holds nothing";
        });
        other.join();
    }
    EXPECT_EQ(0, LockCheck::heldByThisThread());
    {
        KivScopedLock timed(&a, 100);
        EXPECT_TRUE(timed.held());
        EXPECT_EQ(1, LockCheck::heldByThisThread());
    }
    EXPECT_EQ(0, LockCheck::heldByThisThread());
}

namespace {

bool returnsTrue()
{
    return true;
}

struct Blocking
{
    const char* name;
    // Does the whole operation by itself, so it can be run once freely and once under a lock.
    std::function<void()> run;
};

// Each operation the lock discipline forbids under a KivScopedLock.
const Blocking kBlocking[] = {
    {"joining a thread",
     [] {
         KivAsyncJob job("lock check job", &returnsTrue);
         EXPECT_TRUE(job.join());
     }},
    {"starting a process",
     [] {
         std::string output;
         EXPECT_TRUE(executeCmd("lock check", "/bin/echo", "started", output, false));
     }},
    {"starting and waiting for a process",
     [] {
         KivExternalCmd command;
         EXPECT_TRUE(command.runCommand("lock check", "/bin/true", {}, true, false));
     }},
    {"starting a detached process",
     [] { EXPECT_TRUE(KivExternalCmd::runCommandBackground("lock check", "/bin/true", {}, false)); }},
};

} // namespace

TEST(LockCheck, JoinsAndProcessStartsAreReportedOnlyUnderAScopedLock)
{
    // In this style the death test starts the test program afresh instead of only forking, which
    // matters because the operations here start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Blocking& blocking : kBlocking)
    {
        SCOPED_TRACE(blocking.name);
        const uint64_t before = LockCheck::violations();
        blocking.run();
        EXPECT_EQ(before, LockCheck::violations()) << "no lock held: nothing to report";

        KivMutex guard;
        // A violation either ends the process or is only logged and counted, so each setting needs
        // its own check.
        if (LockCheck::aborts())
        {
            // The statement runs in the child process, so neither the lock nor the violation
            // reaches this one.
            EXPECT_DEATH(
                {
                    KivScopedLock lock(&guard);
                    blocking.run();
                },
                "Lock discipline: .* while holding 1 lock");
        }
        else
        {
            tessel_test::LogCapture log("error");
            {
                KivScopedLock lock(&guard);
                blocking.run();
            }
            // A lower bound is used because one operation may be reported more than once, for
            // instance for starting and for waiting.
            EXPECT_GE(LockCheck::violations(), before + 1);
            EXPECT_TRUE(log.channel().contains("Lock discipline: "));
            EXPECT_TRUE(log.channel().contains("while holding 1 lock(s)"));
        }
    }
}
