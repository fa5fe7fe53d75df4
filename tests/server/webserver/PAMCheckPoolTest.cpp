// The password-check pool's admission: a check that finds a thread idle
// runs, whatever the waiting-queue limit; only checks that would have to
// wait count against it.

#include "PAMCheckPool.h"

#include "PAMPoolTestSupport.h"
#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kiv;

namespace {

PAMCheckPool::Outcome quickCheck(int& result)
{
    return PAMCheckPool::instance().run([] { return 7; }, PAMCheckPool::Standing{}, "127.0.0.10", result);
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
        web_test::HeldChecks held;
        const int holding = held.holdAll();
        EXPECT_GE(holding, 2);
        EXPECT_LT(holding, 32);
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
