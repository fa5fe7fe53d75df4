// The stat-request history and the client report rings of a video session.

#include "StatRequestStats.h"
#include "KivSystemHelpers.h"
#include "RemoteClientStats.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(StatRequestStats, StartsWithOneUnansweredEntry)
{
    kiv::StatRequestStats stats(60);
    EXPECT_DOUBLE_EQ(stats.avgResponseTime(), -1.0);
    EXPECT_EQ(stats.count(), 1);
    // The start values differ from the expected ones, so a newest() that returned true without
    // writing its outputs would fail.
    int64_t response = 0, sent = 7;
    int32_t frame = 9, config = 0;
    ASSERT_TRUE(stats.newest(response, frame, sent, config));
    EXPECT_EQ(response, -1);
    EXPECT_EQ(frame, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(config, -1);
}

// A round trip of 42 would give an average of (42 - 1) / 2 = 20.5.
TEST(StatRequestStats, AnswerStoresTheRoundTripAndAveragesWithTheFirstEntry)
{
    kiv::StatRequestStats stats(60);
    stats.markStatRequestSent(500, 3);
    int64_t response = 0, sent = 0;
    int32_t frame = 0, config = 0;
    ASSERT_TRUE(stats.newest(response, frame, sent, config));
    EXPECT_EQ(frame, 500);
    EXPECT_EQ(config, 3);
    EXPECT_EQ(response, -1);
    // Lets the clock move at least 40 ticks past the recorded send time, which gives the round
    // trip a known lower bound.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return kiv::getTickCount() >= static_cast<uint64_t>(sent) + 40; }, 2s));
    stats.markStatsReceived(500);
    ASSERT_TRUE(stats.entry(0, response, frame, sent));
    EXPECT_GE(response, 40);
    EXPECT_LT(response, 2000);
    // The constructor's entry (-1) still counts in the average.
    EXPECT_DOUBLE_EQ(stats.avgResponseTime(), (response - 1) / 2.0);
}

TEST(StatRequestStats, UnknownAnswerChangesNothing)
{
    tessel_test::LogCapture log("debug");
    kiv::StatRequestStats stats(60);
    stats.markStatRequestSent(500, 3);
    // No request was sent with frame 777, so the one for 500 must stay unanswered and the average
    // remains that of two -1 entries.
    stats.markStatsReceived(777);
    int64_t response = 0, sent = 0;
    int32_t frame = 0;
    ASSERT_TRUE(stats.entry(0, response, frame, sent));
    EXPECT_EQ(response, -1);
    EXPECT_DOUBLE_EQ(stats.avgResponseTime(), -1.0);
}

TEST(StatRequestStats, ZeroAnswersTheNewestOfTwoOutstanding)
{
    kiv::StatRequestStats stats(60);
    stats.markStatRequestSent(100, 1);
    stats.markStatRequestSent(200, 1);
    // Here 0 is no frame number but picks the latest request. Entry 0 is the newest and entry 1
    // the one before it, which must stay open.
    stats.markStatsReceived(0);
    int64_t response = 0, sent = 0;
    int32_t frame = 0;
    ASSERT_TRUE(stats.entry(0, response, frame, sent));
    EXPECT_EQ(frame, 200);
    // The answer may come within the same tick as the request, so 0 is a valid round trip.
    EXPECT_GE(response, 0);
    ASSERT_TRUE(stats.entry(1, response, frame, sent));
    EXPECT_EQ(frame, 100);
    EXPECT_EQ(response, -1);
}

TEST(StatRequestStats, ClearLeavesNothingToAnswer)
{
    kiv::StatRequestStats stats(60);
    stats.markStatRequestSent(100, 1);
    stats.clear();
    EXPECT_EQ(stats.count(), 0);
    // Both forms of answer are tried, since clear() also removes the constructor's entry and
    // neither may find or create one. With no entry the average is -1, the same as with only
    // unanswered ones.
    stats.markStatsReceived(0);
    stats.markStatsReceived(100);
    int64_t response = 0, sent = 0;
    int32_t frame = 0, config = 0;
    EXPECT_FALSE(stats.newest(response, frame, sent, config));
    EXPECT_DOUBLE_EQ(stats.avgResponseTime(), -1.0);
}

TEST(RemoteClientStats, ClearEmptiesEveryRingAndKeepsTheEffectiveRate)
{
    kiv::RemoteClientStats stats(8);
    // The rings are filled first, because empty ones would pass even if clear() did nothing.
    // Clearing must drop the values but leave the capacity at 8.
    stats.decodeAvg.addValue(3.5);
    stats.framesPerInterval.addValue(30);
    stats.m_lastEffectiveFrameRate = 30;
    stats.clear();
    EXPECT_EQ(stats.decodeAvg.getCount(), 0);
    EXPECT_EQ(stats.framesPerInterval.getCount(), 0);
    EXPECT_EQ(stats.decodeAvg.getCapacity(), 8);
    EXPECT_EQ(stats.m_lastEffectiveFrameRate, 30);
}
