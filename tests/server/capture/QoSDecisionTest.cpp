// The video session's QoS decision: reports replayed on the test clock into
// a session whose source records each quality change. Native clients are
// judged by their decode times; browser pages by the pictures they paint.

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
    bool web = false; ///< a browser page instead of a native client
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
    QoSRig rig(c.vsFrameRate, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), c.web);
    rig.source->justSetUp();
    rig.control().m_vqs.m_frameRate = c.clntFrameRate;
    rig.control().m_statRequestStats.markStatRequestSent(5, 0);
    clock.advance(c.outstandingMs);
    // A first report fills the frame-number rings without a decision.
    // Decode times for which a native client's estimate is the client's rate.
    const double decodeMs = c.clntFrameRate == 20 ? 47.0 : 30.0;
    Report first;
    first.decodeAvg = decodeMs;
    first.clntFrameNo = 1000;
    ASSERT_TRUE(rig.control().parseClientStatMessage(first.message(), 0, 1001, rig.session));
    rig.sendQueue(c.queue);
    Report r;
    r.decodeAvg = decodeMs;
    r.backlog = c.backlog;
    r.framesPerInterval = 30;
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
        RowCase{"g tolerated", 20, 20, 0.0, 8, 0, "reportedBacklog 8 > getToleratedClientBacklog() 3: bsval ", 1},
        RowCase{"h", 20, 20, 0.0, 0, 40000, "ticksStatsOutstanding() 40000 > QoS::clientDeadInterval() 36000 : bsval ",
                2},
        RowCase{"i at tolerated", 20, 20, 0.0, 1, 30000, "", 0},
        // A page's rate is not set against the decode-time estimate; the
        // queue and the frames on the wire count as for any client.
        RowCase{"page b", 30, 30, 2.0, 0, 0, "frameQueueBacklog 2 > 1 : bsval ", 2, true},
        RowCase{"page c", 25, 20, 0.0, 0, 0, "", 0, true}, RowCase{"page e", 21, 20, 0.0, 0, 0, "", 0, true},
        RowCase{"page g tolerated", 20, 20, 0.0, 8, 0, "reportedBacklog 8 > getToleratedClientBacklog() 4: bsval ", 1,
                true}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return tessel_test::testNameOf(info.param.name); });

TEST(QoSDecision, ReducesOnlyAfterTheBadStateCountPassesItsLimit)
{
    ManualClock clock;
    QoSRig rig(21, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), false);
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 47.0; // the native client keeps up with 20 fps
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
    // A page that keeps up goes in one change to the highest rate of its encoding.
    EXPECT_EQ(rig.source->applied().back().m_frameRate, 30u);
    EXPECT_EQ(rig.session->m_qosGoodCycles.load(), 0);
}

TEST(QoSDecision, ChangesToTheSourceAreAtLeastFiveSecondsApart)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    // The client asked for 24 first.
    rig.control().setClientFrameRateCeiling(24);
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
    const unsigned int first = rig.source->applied().back().m_frameRate;
    ASSERT_EQ(first, 24u);
    rig.control().setClientFrameRateCeiling(0);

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
    EXPECT_GT(raised, first);

    // A page that falls behind right after: its reduction is held back
    // just as long, and then applied.
    Report slow;
    slow.framesPerInterval = 10;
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
    QoSRig rig(30, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), false);
    rig.source->acquire();
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 47.0;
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
    QoSRig rig(30, 1000 * K, kiv::KivVideoStreamSpec(3, 0, 8), false);
    rig.source->justSetUp();
    rig.control().m_vqs.m_frameRate = 20;
    Report slow;
    slow.decodeAvg = 47.0;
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
    QoSRig rig(21, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), false);
    rig.control().m_vqs.m_frameRate = 20;
    Report r;
    r.decodeAvg = 47.0;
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

namespace {

/// One client's frame-rate requests (88) and what the quality control does
/// after them: the ceiling they leave and the rate the source runs at after
/// a minute of reports from a client that could take far more.
struct CeilingCase
{
    const char* name;
    kiv::KivVideoStreamSpec sourceSpec;
    unsigned int startRate;
    std::vector<std::string> requests;
    kiv::KivVideoStreamSpec finalSpec; ///< the stream kind after the requests
    unsigned int ceiling;
    unsigned int finalRate;
};

class CeilingTest : public ::testing::TestWithParam<CeilingCase>
{
};

const kiv::KivVideoStreamSpec kH264(3, 0, 8);
const kiv::KivVideoStreamSpec kH264Main(2, 0, 8);
const kiv::KivVideoStreamSpec kLossless(9, 125, 8);

} // namespace

TEST_P(CeilingTest, TheRateAClientAskedForIsNeverExceeded)
{
    const CeilingCase& c = GetParam();
    ManualClock clock;
    // Without its thread: a change of stream kind posts a new set-up, which
    // the test makes itself with a fresh recording source.
    QoSRig rig(c.startRate, 4000 * K, c.sourceSpec, true, false);
    for (const std::string& request : c.requests)
    {
        rig.ask(request);
        if (!(rig.control().m_vqs.m_streamSpec == rig.source->getVQS().m_streamSpec))
        {
            const unsigned int asked = rig.control().m_vqs.m_frameRate;
            const kiv::KivVideoStreamSpec spec = rig.control().m_vqs.m_streamSpec;
            rig.unbind();
            rig.bind(asked, 4000 * K, spec);
        }
    }
    EXPECT_TRUE(rig.source->getVQS().m_streamSpec == c.finalSpec) << rig.source->getVQS().m_streamSpec.toString(false);
    EXPECT_EQ(rig.control().clientFrameRateCeiling(), c.ceiling);
    // A client that could take 60 frames/s and paints all it gets, for a
    // minute: every stream kind has been raised long before.
    Report quick;
    quick.decodeAvg = 10.0;
    for (int second = 0; second < 60; ++second)
    {
        clock.advance(1000);
        rig.report(quick);
        ASSERT_LE(rig.source->getVQS().m_frameRate, c.ceiling) << "second " << second;
    }
    EXPECT_EQ(rig.source->getVQS().m_frameRate, c.finalRate);
}

INSTANTIATE_TEST_SUITE_P(
    QoSDecision, CeilingTest,
    ::testing::Values(
        CeilingCase{"lossless", kLossless, 12, {R"({"ChFr":10})"}, kLossless, 10, 10},
        CeilingCase{"the rate the source runs", kH264, 20, {R"({"ChFr":20})"}, kH264, 20, 20},
        CeilingCase{"with a new stream kind", kH264, 24, {R"({"VConf":"2,0,8","ChFr":10})"}, kH264Main, 10, 10},
        CeilingCase{"replaced by a lower one", kH264, 24, {R"({"ChFr":20})", R"({"ChFr":12})"}, kH264, 12, 12},
        // Asked for 26 from 10, the source steps to 24; the quality control
        // goes on to 26 and no further.
        CeilingCase{"replaced by a higher one", kH264, 24, {R"({"ChFr":10})", R"({"ChFr":26})"}, kH264, 26, 26},
        // Asked for 26 from 20, the source steps to 25; asked for 25 then.
        CeilingCase{
            "replaced by the rate the source runs", kH264, 20, {R"({"ChFr":26})", R"({"ChFr":25})"}, kH264, 25, 25}),
    [](const ::testing::TestParamInfo<CeilingCase>& info) { return tessel_test::testNameOf(info.param.name); });

namespace {

/// One statistics interval of a client: the pictures it painted of the 30
/// frames sent, and its average decode time.
struct Interval
{
    int painted;
    double decodeMs;
};

/// Intervals replayed one a second into a session at 30 frames/s (the
/// H.264 maximum, so nothing is raised) and the rates applied to the source.
struct PageCase
{
    const char* name;
    bool web;
    std::vector<Interval> intervals;
    std::vector<unsigned int> applied;
};

class PageRuleTest : public ::testing::TestWithParam<PageCase>
{
};

} // namespace

TEST_P(PageRuleTest, LowersTheRateOfAPageThatPaintsTooFewFramesTwiceInARow)
{
    const PageCase& c = GetParam();
    ManualClock clock;
    QoSRig rig(30, 4000 * K, kH264, c.web);
    for (const Interval& interval : c.intervals)
    {
        Report r;
        r.framesPerInterval = interval.painted;
        r.decodeAvg = interval.decodeMs;
        r.decodeStd = 4.0;
        clock.advance(1000);
        rig.report(r, 30);
    }
    std::vector<unsigned int> rates;
    for (const kiv::VideoQualitySpec& spec : rig.source->applied())
        rates.push_back(spec.m_frameRate);
    EXPECT_EQ(rates, c.applied);
}

INSTANTIATE_TEST_SUITE_P(
    QoSDecision, PageRuleTest,
    ::testing::Values(
        // 30 of 30 painted, decode times of a page at ease.
        PageCase{"keeps up", true, {{30, 8}, {30, 8}, {30, 8}, {30, 8}}, {}},
        PageCase{"one low interval", true, {{30, 8}, {12, 8}, {30, 8}, {30, 8}, {30, 8}}, {}},
        PageCase{"low intervals apart", true, {{30, 8}, {12, 8}, {30, 8}, {12, 8}, {30, 8}, {12, 8}}, {}},
        // Painted 83 %: not low, and not a reason to raise either.
        PageCase{"just below the picture rate", true, {{30, 8}, {25, 8}, {25, 8}, {25, 8}, {25, 8}}, {}},
        // Lowered once to the best share painted in the run: 30 * 20 / 30.
        PageCase{"two low intervals", true, {{30, 8}, {18, 8}, {20, 8}, {30, 8}, {30, 8}, {30, 8}}, {20}},
        // Never by more than half a step.
        PageCase{"two nearly empty intervals", true, {{30, 8}, {2, 8}, {3, 8}, {30, 8}}, {15}},
        // A short stall: its burst of late decode times, with every picture painted.
        PageCase{"late decode times after a stall", true, {{30, 8}, {30, 150}, {30, 140}, {30, 90}, {30, 8}}, {}},
        // A stall across two intervals, then late decode times: one reduction.
        PageCase{"a stall over two intervals",
                 true,
                 {{30, 8}, {22, 150}, {23, 140}, {30, 120}, {30, 90}, {30, 60}, {30, 8}, {30, 8}},
                 {23}},
        // A decoder that falls behind paints every picture, later and later:
        // lowered by a quarter.
        PageCase{"a decoder falling behind", true, {{30, 8}, {30, 250}, {30, 300}, {30, 120}, {30, 8}}, {22}},
        PageCase{"a decoder that stays late", true, {{30, 8}, {30, 400}, {30, 380}, {30, 8}}, {22}},
        // A backlog that shrinks is being caught up: one late interval.
        PageCase{"a backlog caught up", true, {{30, 8}, {30, 600}, {30, 400}, {30, 250}, {30, 160}, {30, 8}}, {}},
        // A native client is judged by its decode times: the same late
        // decode times lower its rate.
        PageCase{"native client, late decode times", false, {{30, 8}, {30, 150}, {30, 140}, {30, 90}, {30, 8}}, {6}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return tessel_test::testNameOf(info.param.name); });

TEST(QoSDecision, APageIsRaisedOnlyAfterMoreThanTheStableGoodIntervals)
{
    ManualClock clock;
    QoSRig rig(20, 4000 * K);
    auto interval = [&](int painted) {
        Report r;
        r.framesPerInterval = painted;
        clock.advance(1000);
        return rig.report(r, 20);
    };
    // Good, 85 % (neither good nor low), good: two good intervals.
    EXPECT_FALSE(interval(20));
    EXPECT_FALSE(interval(17));
    EXPECT_FALSE(interval(20));
    // A low interval starts the count again.
    EXPECT_FALSE(interval(10));
    EXPECT_FALSE(interval(20));
    EXPECT_FALSE(interval(20));
    EXPECT_TRUE(interval(20));
    // In one change to the highest rate of the encoding.
    EXPECT_EQ(rig.source->applied().back().m_frameRate, 30u);
}

TEST(QoSDecision, APageThatFellShortIsRaisedBackToATenthBelowThatRate)
{
    ManualClock clock;
    QoSRig rig(30, 4000 * K);
    uint64_t intervals = 0;
    auto interval = [&](int painted, int sent) {
        Report r;
        r.framesPerInterval = painted;
        clock.advance(1000);
        ++intervals;
        rig.report(r, sent);
    };
    interval(30, 30);
    // Each time the page falls short at 30 it is lowered, raised in one
    // change to a tenth below 30 once it keeps up, and given 30 again after
    // its hold: 10 s after the first shortfall, twice as long after each
    // new one at that rate, never longer than 5 minutes.
    const uint64_t holds[] = {10, 20, 40, 80, 160, 300, 300};
    for (const uint64_t hold : holds)
    {
        SCOPED_TRACE("hold " + std::to_string(hold));
        ASSERT_EQ(rig.source->getVQS().m_frameRate, 30u);
        // Right after a change the next waits for the spacing of changes.
        const std::size_t before = rig.source->applied().size();
        for (int i = 0; i < 10 && rig.source->applied().size() == before; ++i)
            interval(12, 30);
        ASSERT_EQ(rig.source->applied().size(), before + 1);
        EXPECT_EQ(rig.source->applied().back().m_frameRate, 15u);
        EXPECT_EQ(rig.control().pageShortfallHold(), hold);
        const uint64_t fellShort = intervals;
        std::vector<unsigned int> rates;
        while (rig.source->getVQS().m_frameRate != 30u && intervals - fellShort < 400)
        {
            const unsigned int rate = rig.source->getVQS().m_frameRate;
            interval(static_cast<int>(rate), static_cast<int>(rate));
            if (rig.source->getVQS().m_frameRate != rate)
                rates.push_back(rig.source->getVQS().m_frameRate);
        }
        EXPECT_EQ(rates, (std::vector<unsigned int>{27u, 30u}));
        // 30 comes back once the hold is over and the page kept up at 27
        // for more than its stable interval, within the spacing of changes.
        const uint64_t took = intervals - fellShort;
        EXPECT_GE(took, hold);
        EXPECT_LE(took, hold + kiv::VideoCaptureSessionQoSControl::kParameterChangeIntervals + 2);
    }
}

TEST(QoSDecision, APageOnASharedSourceOffersTheRateItCanTakeInsteadOfChangingTheSource)
{
    ManualClock clock;
    QoSRig rig(30, 4000 * K);
    rig.source->acquire();
    auto interval = [&](int painted) {
        Report r;
        r.framesPerInterval = painted;
        clock.advance(1000);
        rig.report(r, 30);
        rig.control().publishTargets();
    };
    const unsigned int none = kiv::VideoCaptureSessionQoSControl::kNoPageLimit;
    interval(30);
    EXPECT_EQ(rig.control().publishedPageLimit(), none);
    // Two short intervals: the page offers 15 (never below half) and the
    // shared source itself is left to its own control.
    interval(12);
    interval(12);
    EXPECT_TRUE(rig.source->applied().empty());
    EXPECT_EQ(rig.control().publishedPageLimit(), 15u);
    // Keeping up, it offers a tenth below the rate it fell short at, in one
    // change, and once its hold of 10 s is over, any rate.
    std::vector<unsigned int> offers;
    int anyRateAfter = 0;
    for (int second = 1; second <= 40; ++second)
    {
        const unsigned int before = rig.control().publishedPageLimit();
        interval(30);
        if (rig.control().publishedPageLimit() != before)
            offers.push_back(rig.control().publishedPageLimit());
        if (anyRateAfter == 0 && rig.control().publishedPageLimit() == none)
            anyRateAfter = second;
    }
    EXPECT_EQ(offers, (std::vector<unsigned int>{27u, none}));
    EXPECT_GE(anyRateAfter, 10);
    EXPECT_LE(anyRateAfter, 20);
    // The page counts as steady for the source's control while it keeps up.
    EXPECT_TRUE(rig.control().sharedPageSteady());
    EXPECT_TRUE(rig.source->applied().empty());
    // Alone on the source again, the page's own rules apply and it offers nothing.
    interval(12);
    interval(12);
    EXPECT_EQ(rig.control().publishedPageLimit(), 15u);
    rig.source->release();
    interval(30);
    EXPECT_EQ(rig.control().publishedPageLimit(), none);
    for (int second = 0; second < 6; ++second)
        interval(30);
    interval(12);
    interval(12);
    EXPECT_EQ(rig.control().publishedPageLimit(), none);
    ASSERT_EQ(rig.source->applied().size(), 1u);
    EXPECT_LT(rig.source->applied().back().m_frameRate, 30u);
}
