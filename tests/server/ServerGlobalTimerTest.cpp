// The one-second heartbeat and its watchdog.

#include "ServerTestSupport.h"

#include "KivThread.h"
#include "ServerStats.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <Poco/Timer.h>

#include <iostream>

using namespace kiv;
using namespace server_test;

namespace {

/// A hub whose thread is not started, so that it takes no event: the
/// watchdog's view of a blocked hub. Keep-alive events collect in its queue.
class WatchdogTest : public ::testing::Test
{
protected:
    tessel_test::LogCapture capture{"trace"};
    Server* hub = nullptr;
    // Never started; it is only the argument that onTimer() needs, and the tests make each tick
    // themselves.
    Poco::Timer timer{0, 0};

    void SetUp() override
    {
        configuration();
        hub = new Server();
    }
    void TearDown() override { delete hub; }

    /// One tick at interval count n (the tick advances the count to n).
    void tickTo(uint64_t n)
    {
        // For n = 130 this stores 129 and the tick makes it 130. Since the count is set outright,
        // a test may also go back, as from 131 to 130. n must be at least 1, or the unsigned
        // subtraction wraps.
        s_globalIntervalCount.store(n - 1);
        ServerGlobalTimer().onTimer(timer);
    }
};

} // namespace

// Two conditions must meet for a report: at least 30 ticks since the last event and a count that
// is a multiple of five. At 129 neither holds, at 130 both do, and at 131 the count is wrong
// although 31 ticks have passed.
TEST_F(WatchdogTest, BlockedHubIsReportedEveryFiveTicksWhenRestartIsOff)
{
    // The setting outlives the test and is set to true again at its end.
    setSetting(s_bRestartOnError, false);
    Server::m_lastEventReceived.store(100);
    tickTo(129);
    EXPECT_FALSE(capture.channel().contains("Server not responding"));
    tickTo(130);
    EXPECT_TRUE(capture.channel().contains("Server not responding, last time active 30 seconds ago"));
    EXPECT_FALSE(capture.channel().contains("ServerThread ("));
    capture.channel().clear();
    tickTo(131);
    EXPECT_FALSE(capture.channel().contains("Server not responding"));
    // Now the count fits but only 29 ticks have passed, so 130 stays silent. The next multiple of
    // five, 135, reports 34 seconds.
    Server::m_lastEventReceived.store(101);
    tickTo(130);
    EXPECT_FALSE(capture.channel().contains("Server not responding"));
    tickTo(135);
    EXPECT_TRUE(capture.channel().contains("Server not responding, last time active 34 seconds ago"));
    // A tick on a multiple of 300 where the watchdog fires writes no keep-alive line.
    capture.channel().clear();
    Server::m_lastEventReceived.store(200);
    tickTo(300);
    EXPECT_TRUE(capture.channel().contains("Server not responding"));
    EXPECT_FALSE(capture.channel().contains("Adding server keep alive event"));
    // 600 - 299 is 301 ticks, so the watchdog fires here too and the keep-alive line must be
    // absent.
    Server::m_lastEventReceived.store(299);
    tickTo(600);
    EXPECT_FALSE(capture.channel().contains("Adding server keep alive event, 299"));
    // Only 5 ticks have passed, so the watchdog is quiet and the line due at a multiple of 300
    // appears.
    Server::m_lastEventReceived.store(595);
    tickTo(600);
    EXPECT_TRUE(capture.channel().contains("Adding server keep alive event, 595, now 600"));
    setSetting(s_bRestartOnError, true);
}

TEST_F(WatchdogTest, FirstTickOfTheProcessIsLogged)
{
    // Earlier tests may have ticked already; setting the count to 0 makes the next tick the first
    // one again.
    s_globalIntervalCount.store(0);
    ServerGlobalTimer().onTimer(timer);
    EXPECT_EQ(getGlobalIntervalCount(), 1u);
    EXPECT_TRUE(capture.channel().contains("ServerGlobalTimer: Started"));
    capture.channel().clear();
    ServerGlobalTimer().onTimer(timer);
    EXPECT_FALSE(capture.channel().contains("ServerGlobalTimer: Started"));
}

TEST(WatchdogDeathTest, BlockedHubIsNamedWithItsCheckpointAndTheServerEnds)
{
    // This style runs the test program anew for the child instead of going on in a forked copy,
    // which matters once a process has had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The tick takes the count from 39 to 40, which is 30 after the last event and a multiple of
    // five, so the watchdog fires. The checkpoint number 4711 must come back in the message. The
    // expected text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            configuration();
            // The child's log lines go to standard error, where the death test reads them.
            static tessel_test::LogCapture capture("debug");
            Poco::Logger::get("KIV").setChannel(new Poco::ConsoleChannel(std::cerr));
            auto* hub = new Server();
            hub->checkpoint(4711, Server::kCheckpointFile);
            Server::m_lastEventReceived.store(10);
            s_globalIntervalCount.store(39);
            Poco::Timer timer(0, 0);
            ServerGlobalTimer().onTimer(timer);
        },
        ::testing::ExitedWithCode(255), "ServerThread \\(Server\\) blocked, at 4711");
}

// No tick is made by hand here: the count moves because the started hub has its timer running. The
// timer pointer is set while the hub runs and null after stopThread().
TEST(ServerHeartbeatIntegration, RunningHubTakesKeepAlivesAndNeverLooksBlocked)
{
    tessel_test::LogCapture capture("debug");
    configuration();
    auto* hub = new Server();
    hub->startThread(-1);
    const uint64_t start = getGlobalIntervalCount();
    EXPECT_TRUE(tessel_test::waitUntil([&] { return getGlobalIntervalCount() >= start + 2; }, 5000ms));
    // A value beyond the starting count shows that the hub has taken an event from a later tick,
    // not just one from its start.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return Server::m_lastEventReceived.load() >= start + 1; }, 5000ms));
    EXPECT_NE(serverIntervalIDTimer.load(), nullptr);
    EXPECT_FALSE(capture.channel().contains("Server not responding"));
    hub->stopThread();
    EXPECT_EQ(serverIntervalIDTimer.load(), nullptr);
    delete hub;
}

TEST(ServerStats, ReportsCountPerKindAndIntervalsClose)
{
    tessel_test::LogCapture capture("debug");
    configuration();
    ServerStats::initInstance();
    ServerStats* stats = ServerStats::m_instance.load();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->id(), "ServerStats");
    // Closes whatever interval is open, so the current bits start at zero. The byte totals are not
    // reset by this, so the checks below compare against values read now.
    ServerStats::svrStatsStorePreviousValues();
    const int64_t total = stats->totalBytes();
    const int64_t video = stats->videoBytes();
    const int64_t audio = stats->audioBytes();
    // An argument of -1 adds nothing for its kind.
    ServerStats::svrStatsReportSendIntervalBytes(-1, -1);
    EXPECT_EQ(stats->totalBytes(), total);
    EXPECT_EQ(stats->currentTotalBits(), 0);
    // 1000 bytes of video raise the total and the video bytes by 1000 and the current video bits
    // by 1000 * 8 = 8000; audio stays as it was.
    ServerStats::svrStatsReportSendIntervalBytes(1000, -1);
    EXPECT_EQ(stats->totalBytes(), total + 1000);
    EXPECT_EQ(stats->videoBytes(), video + 1000);
    EXPECT_EQ(stats->audioBytes(), audio);
    EXPECT_EQ(stats->currentVideoBits(), 8000);
    EXPECT_EQ(stats->currentAudioBits(), 0);
    // Closing the interval moves its 8000 bits to index 0 of the ring and starts the next one at
    // zero.
    ServerStats::svrStatsStorePreviousValues();
    EXPECT_EQ(stats->currentTotalBits(), 0);
    EXPECT_EQ(stats->totalRing().getValue(0), 8000);
    EXPECT_LE(stats->totalRing().getCount(), 4);
    // Twenty more intervals are more than either ring holds, so the counts stop at 4 for the total
    // and 12 for audio.
    for (int i = 0; i < 20; ++i)
        ServerStats::svrStatsStorePreviousValues();
    EXPECT_EQ(stats->totalRing().getCount(), 4);
    EXPECT_EQ(stats->audioRing().getCount(), 12);
    // Without a connected client nothing is logged.
    ServerStats::svrStatsReportSendIntervalBytes(50000, -1);
    ServerStats::svrStatsStorePreviousValues();
    ServerStats::svrStatsLogBandwidth();
    EXPECT_FALSE(capture.channel().contains("ServerStats: Bandwidth"));
}
