// The video session's QoS decision: reports replayed on the test clock into
// a session whose source records each quality change.

#include "KivUserMessage.h"
#include "QoSTestSupport.h"

#include <gtest/gtest.h>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

constexpr long long K = 1024;

struct RowCase
{
    const char* name;
    unsigned int vsFrameRate;
    unsigned int clntFrameRate;
    double queue;
    int backlog;
    uint64_t outstandingMs;
    const char* line; ///< the row's debug line up to its count
    int bad;          ///< bad-state count after the cycle (0 for row i)
};

class ScoringRowTest : public ::testing::TestWithParam<RowCase>
{
};

} // namespace

TEST_P(ScoringRowTest, ScoresTheCycle)
{
    const RowCase& c = GetParam();
    tessel_test::LogCapture log("debug");
    ManualClock clock;
    QoSRig rig(c.vsFrameRate, 4000 * K);
    rig.source->justSetUp();
    rig.control().m_vqs.m_frameRate = c.clntFrameRate;
    rig.control().m_statRequestStats.markStatRequestSent(5, 0);
    clock.advance(c.outstandingMs);
    // A first report fills the frame-number rings without a decision.
    Report first;
    first.decodeAvg = 30.0;
    first.clntFrameNo = 1000;
    ASSERT_TRUE(rig.control().parseClientStatMessage(first.message(), 0, 1001, rig.session));
    rig.sendQueue(c.queue);
    Report r;
    r.decodeAvg = 30.0;
    r.backlog = c.backlog;
    rig.frameCounter = 1001;
    rig.report(r, 30, false);
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), c.bad) << c.name;
    if (c.bad > 0)
    {
        EXPECT_TRUE(log.channel().contains(std::string("Client_7 (Video, CS 0): ") + c.line + std::to_string(c.bad)))
            << c.name;
        EXPECT_EQ(rig.session->m_qosGoodCycles.load(), 0);
    }
    else
    {
        EXPECT_EQ(rig.session->m_qosGoodCycles.load(), 1) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    QoSDecision, ScoringRowTest,
    ::testing::Values(
        RowCase{"a", 30, 30, 91.0, 0, 0, "QoS::getMaxClientBacklog(vsFrameRate) < frameQueueBacklog : bsval ", 100000},
        RowCase{"b", 30, 30, 2.0, 0, 0, "frameQueueBacklog 2 > 1 : bsval ", 2},
        RowCase{"c", 25, 20, 0.0, 0, 0, "vsFrameRate > clntFrameRate + 4 : bsval ", 3},
        RowCase{"d", 23, 20, 0.0, 0, 0, "vsFrameRate > clntFrameRate + 2 : bsval ", 2},
        RowCase{"e", 21, 20, 0.0, 0, 0, "vsFrameRate 21 > clntFrameRate 20: bsval ", 1},
        RowCase{"f", 20, 20, 0.0, 41, 0, "vsFrameRate * 2 < reportedBacklog 41: bsval ", 4},
        RowCase{"g half", 20, 20, 0.0, 30, 0, "vsFrameRate / 2 10 < reportedBacklog 30: bsval ", 1},
        RowCase{"g tolerated", 20, 20, 0.0, 8, 0, "reportedBacklog 8 > getToleratedClientBacklog() 4: bsval ", 1},
        RowCase{"h", 20, 20, 0.0, 0, 40000, "ticksStatsOutstanding() 40000 > QoS::clientDeadInterval() 36000 : bsval ",
                2},
        RowCase{"i at tolerated", 20, 20, 0.0, 1, 30000, "", 0}),
    [](const ::testing::TestParamInfo<RowCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

TEST(QoSDecision, ReducesOnlyAfterTheBadStateCountPassesItsLimit)
{
    ManualClock clock;
    QoSRig rig(21, 4000 * K);
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 30.0; // the client keeps up with 20 fps
    for (int cycle = 1; cycle <= 5; ++cycle)
    {
        EXPECT_FALSE(rig.report(r)) << "cycle " << cycle;
        EXPECT_EQ(rig.session->m_qosBadCycles.load(), cycle);
    }
    EXPECT_TRUE(rig.report(r));
    ASSERT_EQ(rig.source->applied().size(), 1u);
    EXPECT_EQ(rig.source->applied().back().m_frameRate, 20u);
    // An applied reduction starts the counts and the client rings afresh.
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), 0);
    EXPECT_EQ(rig.control().m_remoteClientStats.decodeAvg.getCount(), 0);
}

TEST(QoSDecision, ABitRateReductionAlsoLowersTheFrameRateByOne)
{
    ManualClock clock;
    auto off = setting(kiv::QoS::g_qosIgnoreBadState, 1);
    QoSRig rig(24, 4000 * K);
    Report r;
    r.decodeAvg = 30.0;
    rig.control().m_vqs.m_frameRate = 24;
    rig.sendQueue(2.0);
    EXPECT_TRUE(rig.report(r)); // row b: bad state at once with the limit 1
    ASSERT_FALSE(rig.source->applied().empty());
    EXPECT_EQ(rig.source->applied().back().m_frameRate, 23u);
    EXPECT_EQ(rig.source->applied().back().m_avgBitRate, static_cast<long long>(4000 * K * 0.88));
}

TEST(QoSDecision, ImprovesAfterMoreThanTheStableIntervals)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    Report r;
    r.decodeAvg = 10.0; // the client could take 60 fps
    EXPECT_FALSE(rig.report(r));
    EXPECT_FALSE(rig.report(r));
    EXPECT_TRUE(rig.report(r));
    // The increase is regulated by the web-client matrix: 20 fps steps to the band limit 24.
    EXPECT_EQ(rig.source->applied().back().m_frameRate, 24u);
    EXPECT_EQ(rig.session->m_qosGoodCycles.load(), 0);
}

TEST(QoSDecision, ChangesToTheSourceAreAtLeastFiveSecondsApart)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    Report quick;
    quick.decodeAvg = 10.0;
    // One report a second, as the statistics requests come.
    auto everySecond = [&](const Report& r) {
        clock.advance(1000);
        return rig.report(r);
    };
    EXPECT_FALSE(everySecond(quick));
    EXPECT_FALSE(everySecond(quick));
    ASSERT_TRUE(everySecond(quick));
    ASSERT_EQ(rig.source->applied().back().m_frameRate, 24u);

    // The client could take more at once, but the next increase waits for
    // the spacing, counted in one-second intervals: a change anywhere in
    // one is more than 5 s before the sixth begins. Five more good seconds
    // change nothing, the sixth does.
    for (int second = 1; second <= 5; ++second)
        EXPECT_FALSE(everySecond(quick)) << "second " << second;
    EXPECT_GT(rig.session->m_qosGoodCycles.load(), rig.control().stableInterval());
    ASSERT_TRUE(everySecond(quick));
    ASSERT_EQ(rig.source->applied().size(), 2u);
    const unsigned int raised = rig.source->applied().back().m_frameRate;
    EXPECT_GT(raised, 24u);

    // A client that falls behind right after: its reduction is held back
    // just as long, and then applied.
    Report slow;
    slow.decodeAvg = 150.0;
    int seconds = 0;
    while (rig.source->applied().size() == 2u && seconds < 20)
    {
        everySecond(slow);
        ++seconds;
    }
    ASSERT_EQ(rig.source->applied().size(), 3u) << "no reduction within 20 s";
    EXPECT_EQ(seconds, 6) << "held until the sixth interval after the increase";
    EXPECT_LT(rig.source->applied().back().m_frameRate, raised);
}

TEST(QoSDecision, AFrameRateTheClientChoseIsTheCeilingOfIncreases)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    auto ask = [&](long long frameRate) {
        kiv::KivMessage change(kiv::KvlCSCom::CLNT_PARAM_CHANGE);
        change.addField(kiv::KvlCSCom::KIV_CLNT_PARAM_CHANGE_FR, frameRate);
        return rig.session->processQualityChangeMessage(change);
    };
    ASSERT_TRUE(ask(15));
    ASSERT_EQ(rig.source->getVQS().m_frameRate, 15u);
    // A client that could take 60 frames/s reports for 20 s: the rate stays.
    Report quick;
    quick.decodeAvg = 10.0;
    for (int second = 0; second < 20; ++second)
    {
        clock.advance(1000);
        rig.report(quick);
    }
    EXPECT_EQ(rig.source->getVQS().m_frameRate, 15u);
    // Asked for more, it gets more, and the quality control may go on up to it.
    ASSERT_TRUE(ask(24));
    EXPECT_EQ(rig.source->getVQS().m_frameRate, 24u);
    for (int second = 0; second < 20; ++second)
    {
        clock.advance(1000);
        rig.report(quick);
    }
    EXPECT_EQ(rig.source->getVQS().m_frameRate, 24u);
}

TEST(QoSDecision, ASharedSourceIsLeftToItsOwnControl)
{
    ManualClock clock;
    QoSRig rig(30, 4000 * K);
    rig.source->acquire();
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 30.0;
    for (int cycle = 0; cycle < 8; ++cycle)
        EXPECT_FALSE(rig.report(r));
    EXPECT_TRUE(rig.source->applied().empty());
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), 24);
    rig.source->release();
}

TEST(QoSDecision, WithQoSOffNothingIsCountedOrChanged)
{
    ManualClock clock;
    auto off = setting(kiv::QoS::g_qosEnabled, false);
    QoSRig rig(30, 4000 * K);
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    for (int cycle = 0; cycle < 8; ++cycle)
        EXPECT_FALSE(rig.report(r));
    EXPECT_TRUE(rig.source->applied().empty());
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), 0);
    EXPECT_EQ(rig.session->m_networkWarningThreshold, 0);
}

namespace {

struct DelayCase
{
    uint64_t roundTripMs; ///< one answered request beside the first, unanswered entry
    unsigned int increment;
};

class DelayedResponseTest : public ::testing::TestWithParam<DelayCase>
{
};

} // namespace

TEST_P(DelayedResponseTest, WidensTheSafetyMarginAndForcesBadState)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    rig.source->justSetUp();
    rig.control().m_statRequestStats.markStatRequestSent(7, 0);
    clock.advance(GetParam().roundTripMs);
    rig.control().m_statRequestStats.markStatsReceived(7);
    Report r;
    r.decodeAvg = 30.0;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 1000, rig.session));
    rig.session->doQoSChanges(0.0, true);
    EXPECT_EQ(rig.control().m_safetyMargin, GetParam().increment);
}

INSTANTIATE_TEST_SUITE_P(QoSDecision, DelayedResponseTest,
                         ::testing::Values(DelayCase{150, 2}, DelayCase{203, 3}, DelayCase{1200, 4},
                                           DelayCase{2000, 6}));

TEST(QoSDecision, RaisesTheBandwidthWarningAfterThirtyLowCyclesAndClearsItOnceOnly)
{
    ManualClock clock;
    auto changes = setting(kiv::QoS::g_qosBitRateChangesEnabled, true);
    auto ceiling = setting(kiv::QoS::g_qosMaxBitRateIncreaseFactor, 2.0);
    // 1000k is below a third of the 6000k a 1920x1080 stream should get.
    QoSRig rig(30, 1000 * K);
    rig.source->justSetUp();
    rig.control().m_vqs.m_frameRate = 20;
    Report slow;
    slow.decodeAvg = 30.0;
    auto warningsOf = [&](bool set) {
        int n = 0;
        for (const auto& w : rig.rig.proxy.warnings())
            n += (w.code == 21 && w.set == set && w.display == 0) ? 1 : 0;
        return n;
    };
    for (int cycle = 1; cycle < 30; ++cycle)
    {
        rig.control().m_vqs.m_frameRate = 20;
        rig.report(slow);
    }
    EXPECT_EQ(rig.session->m_networkWarningThreshold, 29);
    EXPECT_FALSE(rig.session->m_networkWarningSet);
    rig.control().m_vqs.m_frameRate = 20;
    rig.report(slow);
    EXPECT_TRUE(rig.session->m_networkWarningSet);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return warningsOf(true) == 1; }, 5s));
    // The reductions were held back by the source; none reached it.
    EXPECT_TRUE(rig.source->applied().empty());

    // Good cycles at a healthy bit rate, one a second: the count decays by
    // one per cycle and the first improving cycle at 0 clears the warning.
    rig.source->settled();
    rig.source->runAt(20, 6000 * K);
    rig.control().m_vqs.m_frameRate = 20;
    int cycles = 0;
    while (warningsOf(false) == 0 && cycles < 80)
    {
        clock.advance(1000);
        rig.report(slow);
        ++cycles;
        tessel_test::waitUntil([&] { return warningsOf(false) > 0; }, 10ms);
    }
    ASSERT_EQ(warningsOf(false), 1);
    EXPECT_GE(cycles, 30);
    EXPECT_EQ(rig.session->m_networkWarningThreshold, 0);
    // One-shot: the flag stays, so low cycles never raise it again.
    EXPECT_TRUE(rig.session->m_networkWarningSet);
    rig.source->justSetUp();
    rig.source->runAt(30, 1000 * K);
    for (int cycle = 0; cycle < 35; ++cycle)
    {
        rig.control().m_vqs.m_frameRate = 20;
        rig.report(slow);
    }
    EXPECT_GE(rig.session->m_networkWarningThreshold, 30);
    EXPECT_EQ(warningsOf(true), 1);
}

TEST(QoSDecision, AFailedWarningLookupIsTriedAgainAtTheNextCycle)
{
    tessel_test::LogCapture log("debug");
    ManualClock clock;
    QoSRig rig(21, 4000 * K);
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 30.0;
    const std::string giveUp = "Client_7 (Video, CS 0): Can't find network warnings with code 20 or 21, giving up";
    // Nothing found yet, and the first lookup fails: the low-bandwidth
    // warning's row is hidden from it.
    kiv::VideoCaptureSession::s_networkWarningLow.store(nullptr);
    kiv::VideoCaptureSession::s_networkWarningLossless.store(nullptr);
    kiv::KivUserMessage* low = kiv::getKivUserMessage(21);
    ASSERT_NE(low, nullptr);
    low->m_code = -21;
    rig.report(r);
    low->m_code = 21;
    EXPECT_TRUE(log.channel().contains(giveUp));
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), 0) << "the cycle that gave up decides nothing";

    // The next cycle finds both and decides.
    const std::size_t gaveUp = log.channel().texts().size();
    rig.report(r);
    const std::vector<std::string> lines = log.channel().texts();
    for (std::size_t i = gaveUp; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("Can't find network warnings"), std::string::npos) << lines[i];
    EXPECT_EQ(kiv::VideoCaptureSession::s_networkWarningLow.load(), low);
    EXPECT_EQ(kiv::VideoCaptureSession::s_networkWarningLossless.load(), kiv::getKivUserMessage(20));
    EXPECT_EQ(rig.session->m_qosBadCycles.load(), 1);
}
