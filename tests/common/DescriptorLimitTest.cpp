// The open-file limit at start and the connection cap it leaves.
#include "ConfigTestHelpers.h"
#include "KivDescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

using namespace kiv;

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne)
{
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        struct rlimit limit = {256, 512};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::string text;
        CHILD_EQ(checks, raiseOpenFileLimit(text), std::size_t(512));
        CHILD_EQ(checks, text, std::string("Raised the open-file limit from 256 to 512"));
        CHILD_EQ(checks, ::getrlimit(RLIMIT_NOFILE, &limit), 0);
        CHILD_EQ(checks, limit.rlim_cur, rlim_t(512));
        // Already at the hard limit: nothing to say.
        CHILD_EQ(checks, raiseOpenFileLimit(text), std::size_t(512));
        CHILD_EQ(checks, text, std::string());
    });
}

TEST(DescriptorLimit, TheConnectionCapLeavesTheServersOwnDescriptors)
{
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        struct rlimit limit = {512, 512};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::string reason;
        const std::size_t cap = connectionCap(1024, reason);
        CHILD_EQ(checks, cap, 512 - openDescriptorCount() - kDescriptorReserve);
        CHILD_TRUE(checks, reason.find("Allowing " + std::to_string(cap) +
                                       " connections instead of 1024: the "
                                       "open-file limit is 512") == 0);
        // A configured number that fits stays, without a reason.
        CHILD_EQ(checks, connectionCap(64, reason), std::size_t(64));
        CHILD_EQ(checks, reason, std::string());
        // A small limit keeps a quarter of itself free.
        limit = {64, 64};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        CHILD_EQ(checks, connectionCap(1024, reason), 64 - openDescriptorCount() - 16);
        // However low the limit, some connections stay possible.
        std::vector<int> taken;
        while (openDescriptorCount() < 60)
            taken.push_back(::dup(0));
        CHILD_EQ(checks, connectionCap(1024, reason), std::size_t(8));
    });
}

TEST(DescriptorLimit, TheCapOfARunningServerFollowsTheLimitInForce)
{
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        struct rlimit limit = {1024, 1024};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        ConnectionBudget budget(1000);
        std::string change;
        // Ten connections are held; the eleventh just came.
        std::vector<int> connections;
        for (int i = 0; i < 11; ++i)
            connections.push_back(::dup(0));
        const std::size_t own = openDescriptorCount() - 11;
        CHILD_EQ(checks, budget.cap(connections.back(), 10, change), 1024 - own - kDescriptorReserve);
        CHILD_TRUE(checks, change.find("the open-file limit is 1024") != std::string::npos);
        CHILD_EQ(checks, budget.cap(connections.back(), 10, change), 1024 - own - kDescriptorReserve);
        CHILD_EQ(checks, change, std::string());

        // The limit is lowered while the process runs: the next admission
        // reads it again.
        limit = {64, 64};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        CHILD_EQ(checks, budget.cap(connections.back(), 10, change), 64 - own - 16);
        CHILD_TRUE(checks, change.find("Allowing " + std::to_string(64 - own - 16) +
                                       " connections instead of 1000: the open-file limit is 64") == 0);

        // Descriptors taken by other parts of the process, found once the
        // newest connection comes near the limit.
        std::vector<int> other;
        while (openDescriptorCount() < 52)
            other.push_back(::dup(0));
        const int newest = ::dup(0);
        CHILD_EQ(checks, budget.cap(newest, 10, change), std::size_t(8));
        CHILD_TRUE(checks, !change.empty());

        // A configured number below what the limit leaves stays as it is.
        ConnectionBudget small(5);
        CHILD_EQ(checks, small.cap(newest, 0, change), std::size_t(5));
    });
}
