// The open-file limit at start and the connection cap it leaves.
#include "ConfigTestHelpers.h"
#include "KivDescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
        CHILD_TRUE(checks, reason.find("Allowing " + std::to_string(cap) + " connections instead of 1024: the "
                                       "open-file limit is 512") == 0);
        // A configured number that fits stays, without a reason.
        CHILD_EQ(checks, connectionCap(64, reason), std::size_t(64));
        CHILD_EQ(checks, reason, std::string());
        // However low the limit, some connections stay possible.
        limit = {64, 64};
        CHILD_EQ(checks, ::setrlimit(RLIMIT_NOFILE, &limit), 0);
        CHILD_EQ(checks, connectionCap(1024, reason), std::size_t(16));
    });
}
