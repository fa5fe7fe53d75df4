// The password-check pool's admission: a check that finds a thread idle
// runs, whatever the waiting-queue limit; only checks that would have to
// wait count against it.

#include "PAMCheckPool.h"

#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

/// Checks that hold their pool thread until released.
class HeldChecks
{
public:
    ~HeldChecks()
    {
        release();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    /// Starts one more held check; true once it runs, false when the pool
    /// refused it.
    bool holdOne()
    {
        const int before = PAMCheckPool::instance().running();
        auto refused = std::make_shared<std::atomic<bool>>(false);
        m_threads.emplace_back([this, refused] {
            int result = 0;
            const PAMCheckPool::Outcome outcome = PAMCheckPool::instance().run(
                [this] {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_released; });
                    return 0;
                },
                0, "127.0.0.9", result);
            if (outcome != PAMCheckPool::Outcome::Checked)
                *refused = true;
        });
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] { return *refused || PAMCheckPool::instance().running() > before; }, std::chrono::seconds(10)));
        return !*refused;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::vector<std::thread> m_threads;
};

PAMCheckPool::Outcome quickCheck(int& result)
{
    return PAMCheckPool::instance().run([] { return 7; }, 0, "127.0.0.10", result);
}

} // namespace

TEST(PAMCheckPool, ALimitOfNoWaitingChecksRefusesOnlyWhenEveryThreadIsBusy)
{
    web_test::setValue(s_iPAMCheckThreads, 2);
    web_test::setValue(s_iPAMCheckQueueLimit, 0);
    // An idle pool runs every check, one after another.
    for (int i = 0; i < 5; ++i)
    {
        int result = 0;
        ASSERT_EQ(quickCheck(result), PAMCheckPool::Outcome::Checked) << i;
        EXPECT_EQ(result, 7);
    }
    {
        // Every thread busy (the pool may have more than the two set, from
        // an earlier setting): nothing may wait, so the next is refused.
        HeldChecks held;
        int holding = 0;
        while (held.holdOne())
            ASSERT_LT(++holding, 32);
        EXPECT_GE(holding, 2);
        int result = 0;
        EXPECT_EQ(quickCheck(result), PAMCheckPool::Outcome::Busy);
        EXPECT_EQ(PAMCheckPool::instance().waiting(), 0u);
        held.release();
    }
    ASSERT_TRUE(tessel_test::waitUntil([] { return PAMCheckPool::instance().running() == 0; },
                                       std::chrono::seconds(10)));
    int result = 0;
    EXPECT_EQ(quickCheck(result), PAMCheckPool::Outcome::Checked);
    web_test::setValue(s_iPAMCheckQueueLimit, 8);
}
