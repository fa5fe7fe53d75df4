// A video session's QoS control on its own: the client report parser, the
// backlog-free weights, the effective frame rate, the frame-rate estimate
// and its runs, and the frame-rate, bit-rate and lossless steps.

#include "QoSTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

// Typed long long, so products such as 4000 * K are computed in 64 bits before they reach the
// bit-rate fields and comparisons.
constexpr long long K = 1024;

// One client report and what the parser must leave behind. The entry counts show how far it got: a
// message may be rejected after some of its values have already been stored.
struct ParseCase
{
    // Becomes the test's name, so it must be unique and made of letters, digits and underscores.
    // The test body also compares it with "string_config", so renaming that case changes what is
    // expected.
    const char* name;
    // Starts with a comma, because it is pasted right behind the "MsgType" value.
    const char* json; ///< members beside "MsgType"
    bool accepted;
    int decodeAvgCount;   ///< entries of decodeAvg afterwards
    int clientFrameCount; ///< entries of clntRecvFrameNr afterwards
    int fpiCount;         ///< entries of framesPerInterval afterwards
    const char* error;    ///< an error line expected, or ""
};

class ParserTest : public ::testing::TestWithParam<ParseCase>
{
};

} // namespace

// Each case starts on a fresh rig, so a count of 1 means this one message stored the value and 0
// means that it was dropped or never reached.
TEST_P(ParserTest, AcceptsOrRejectsAndStoresWhatItRead)
{
    const ParseCase& c = GetParam();
    tessel_test::LogCapture log("debug");
    QoSRig rig(24, 4000 * K);
    kiv::KivMessage message(std::string("{\"MsgType\":16") + c.json + "}");
    // The 3 is the current configuration number: the older_config case reports number 1 and
    // expects the line "Stats for config 1 currently at 3", yet is accepted.
    EXPECT_EQ(rig.control().parseClientStatMessage(message, 3, 500, rig.session), c.accepted) << c.name;
    const kiv::RemoteClientStats& stats = rig.control().m_remoteClientStats;
    EXPECT_EQ(stats.decodeAvg.getCount(), c.decodeAvgCount) << c.name;
    EXPECT_EQ(stats.clntRecvFrameNr.getCount(), c.clientFrameCount) << c.name;
    EXPECT_EQ(stats.framesPerInterval.getCount(), c.fpiCount) << c.name;
    // An unreadable parameter-set number rejects the message before anything is stored.
    EXPECT_EQ(stats.svrRecvFrameNr.getCount(), std::string(c.name) == "string_config" ? 0 : 1) << c.name;
    // Counts rejected messages as well: it is 1 even where the parser returns false.
    EXPECT_EQ(stats.m_reportsParsed, 1);
    // An empty expectation skips the log check; it does not claim that nothing was logged.
    if (*c.error != '\0')
    {
        EXPECT_TRUE(log.channel().contains(c.error)) << c.name << ": " << c.error;
    }
    // Whatever was read, the effective frame rate is never negative.
    EXPECT_GE(rig.control().getClientEffectiveFrameRate(true, 3), 0);
}

// A macro and not a constant, because the preprocessor has to join it with the string literal in
// front of it, as in the two SrvVSCnfNo cases.
#define FULL ",\"CSDas\":10.5,\"CSDss\":4,\"CSDms\":12.9,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24"
// The two frame numbers are required: missing, null or unreadable, they reject the message. A
// missing or null CSFpInt is only logged, while one of the wrong type rejects. A bad decode time
// or frame size never rejects; its value is left out and the later fields are still read. In
// no_client_frame decodeAvg has its entry but framesPerInterval has none, although CSFpInt was
// sent: parsing stopped at CSFno.
INSTANTIATE_TEST_SUITE_P(
    QoSControl, ParserTest,
    ::testing::Values(
        ParseCase{"complete", FULL, true, 1, 1, 1, ""},
        ParseCase{"no_fpi", ",\"CSDas\":10,\"CSFno\":490,\"CSSvrFno\":480", true, 1, 1, 0,
                  "Client stat message incomplete KIV_CLNT_STATS_CLNT_FRPINT missing"},
        ParseCase{"null_fpi", ",\"CSDas\":10,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":null", true, 1, 1, 0,
                  "KIV_CLNT_STATS_CLNT_FRPINT missing"},
        ParseCase{"string_fpi", ",\"CSDas\":10,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":\"x\"", false, 1, 1, 0,
                  "Retrieved invalid value for CSFpInt (KIV_CLNT_STATS_CLNT_FRPINT)"},
        ParseCase{"no_client_frame", ",\"CSDas\":10,\"CSSvrFno\":480,\"CSFpInt\":24", false, 1, 0, 0,
                  "Client stat message incomplete KIV_CLNT_STATS_CLNT_FRAMENO missing"},
        ParseCase{"string_client_frame", ",\"CSDas\":10,\"CSFno\":\"x\",\"CSSvrFno\":480", false, 1, 0, 0,
                  "Retrieved invalid value for CSFno (KIV_CLNT_STATS_CLNT_FRAMENO)"},
        ParseCase{"huge_client_frame", ",\"CSDas\":10,\"CSFno\":99999999999999,\"CSSvrFno\":480", false, 1, 0, 0,
                  "Retrieved invalid value for CSFno"},
        ParseCase{"negative_client_frame", ",\"CSDas\":10,\"CSFno\":-2147483648,\"CSSvrFno\":480,\"CSFpInt\":3", true,
                  1, 1, 1, ""},
        ParseCase{"no_server_frame", ",\"CSDas\":10,\"CSFno\":490", false, 1, 1, 0,
                  "Client stat message incomplete KIV_CLNT_STATS_SVR_FRAMENO missing"},
        ParseCase{"null_server_frame", ",\"CSDas\":10,\"CSFno\":490,\"CSSvrFno\":null", false, 1, 1, 0,
                  "KIV_CLNT_STATS_SVR_FRAMENO missing"},
        ParseCase{"string_decode", ",\"CSDas\":\"x\",\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24", true, 0, 1, 1,
                  "Retrieved invalid value for 'CSDas' (KIV_CLNT_STATS_DECODE_AVG)"},
        ParseCase{"negative_decode", ",\"CSDas\":-5,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24", true, 0, 1, 1,
                  "Retrieved invalid value for 'CSDas' (KIV_CLNT_STATS_DECODE_AVG)"},
        ParseCase{"huge_decode", ",\"CSDas\":1e300,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24", true, 0, 1, 1,
                  "Retrieved invalid value for 'CSDas'"},
        ParseCase{"null_decode", ",\"CSDas\":null,\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24", true, 0, 1, 1,
                  "KIV_CLNT_STATS_DECODE_AVG is missing in stat message"},
        ParseCase{"string_frame_size", ",\"CSFSa\":\"x\",\"CSFno\":490,\"CSSvrFno\":480,\"CSFpInt\":24", true, 0, 1, 1,
                  "Retrieved invalid value for 'CSFSa' (KIV_CLNT_STATS_FRAMESIZE_AVG)"},
        ParseCase{"string_config", ",\"SrvVSCnfNo\":\"x\"" FULL, false, 0, 0, 0,
                  "Retrieved invalid value for SrvVSCnfNo (KIV_SVR_VS_PARAM_CONFIG_NO)"},
        ParseCase{"older_config", ",\"SrvVSCnfNo\":1" FULL, true, 1, 1, 1, "Stats for config 1 currently at 3"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });
#undef FULL

TEST(QoSControl, ParserStoresTruncatedDecodeMaxAndMarksTheAnsweredRequest)
{
    ManualClock clock;
    QoSRig rig(24, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    // The report below carries the same frame number, 480, and that is how it is matched to this
    // request.
    control.m_statRequestStats.markStatRequestSent(480, 3);
    clock.advance(40);
    Report r;
    r.svrFrameNo = 480;
    r.clntFrameNo = 470;
    kiv::KivMessage m = r.message();
    m.addFieldDbl(kiv::KvlCSCom::KIV_CLNT_STATS_DECODE_MAX, 12.9);
    ASSERT_TRUE(control.parseClientStatMessage(m, 0, 500, rig.session));
    // The fraction is cut off, not rounded: 12.9 is stored as 12.
    EXPECT_EQ(control.m_remoteClientStats.decodeMax.getValue(0), 12);
    // 40 ms round trip averaged with the constructor's unanswered entry.
    EXPECT_DOUBLE_EQ(control.m_statRequestStats.avgResponseTime(), 19.5);
    // Frame number 0 answers nothing.
    r.svrFrameNo = 0;
    ASSERT_TRUE(control.parseClientStatMessage(r.message(), 0, 501, rig.session));
    // The average is unchanged from above, so a report for frame 0 neither completes a request nor
    // adds a round trip.
    EXPECT_DOUBLE_EQ(control.m_statRequestStats.avgResponseTime(), 19.5);
}

TEST(QoSControl, SummaryLineFollowsTheGlobalIntervalsAndTheReportInterval)
{
    tessel_test::LogCapture log("debug");
    ManualClock clock(100000);
    QoSRig rig(24, 4000 * K);
    // The backlog is the distance between the report's two frame numbers: 480 - 470 = 10.
    const std::string line = "Client_7 #0 client: 24 fpi, 10.00ms avg dec, 4.00 std dev, frame 480, backlog 10";
    Report r;
    r.svrFrameNo = 480;
    r.clntFrameNo = 470;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    EXPECT_TRUE(log.channel().contains(line));
    // Cleared before each further report, so that a line written earlier can't satisfy or spoil
    // the next check.
    log.channel().clear();
    // Not again within ten intervals.
    clock.advance(5000);
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    EXPECT_FALSE(log.channel().contains("client: 24 fpi"));
    // Together with the 5000 ms above, 11000 ms have passed since the line was last written, which
    // is more than ten intervals.
    clock.advance(6000);
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    EXPECT_TRUE(log.channel().contains(line));
    // A report interval of 0 asks for no periodic line: only a backlog of 3 or more writes it.
    auto none = setting(kiv::CaptureSession::m_reportInterval, 0);
    log.channel().clear();
    clock.advance(11000);
    // A backlog of 480 - 478 = 2 stays below the limit. The 11000 ms just passed would have been
    // enough for the periodic line, so its absence comes from the report interval of 0.
    r.clntFrameNo = 478;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    EXPECT_FALSE(log.channel().contains("client: 24 fpi"));
    clock.advance(11000);
    // One frame more, 480 - 477 = 3, reaches the limit exactly.
    r.clntFrameNo = 477;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    EXPECT_TRUE(log.channel().contains("frame 480, backlog 3"));
}

// Each frame rate has a weight that grows in intervals without backlog and shrinks with the size
// of a backlog. Entry 90 of the same array holds the sum of the weights.
TEST(QoSControl, BacklogFreeWeights)
{
    QoSRig rig(24, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    control.cleanBacklogFreeCount();
    control.recordFrameRate(30, 0);
    EXPECT_EQ(control.m_backlogFreeCount[30], 89);
    EXPECT_EQ(control.m_backlogFreeCount[90], 89);
    // A backlog of 10 takes 16 off (89 to 73), one of 30 takes 46 off (73 to 27).
    control.recordFrameRate(30, 10);
    EXPECT_EQ(control.m_backlogFreeCount[30], 73);
    control.recordFrameRate(30, 30);
    EXPECT_EQ(control.m_backlogFreeCount[30], 27);
    control.recordFrameRate(30, 30);
    // Only 27 were left for the second backlog of 30 to take, and the weight stops at 0 instead of
    // going negative.
    EXPECT_EQ(control.m_backlogFreeCount[30], 0);
    // 90 addresses the sum, which is recomputed; rates beyond the table are ignored.
    control.recordFrameRate(20, 0);
    control.recordFrameRate(90, 0);
    EXPECT_EQ(control.m_backlogFreeCount[20], 88);
    EXPECT_EQ(control.m_backlogFreeCount[90], 88);
    // Neither a rate past the end of the table nor a negative one may write to the array; the
    // weight and the sum below stay at 88.
    control.recordFrameRate(4096, 0);
    control.recordFrameRate(-1, 0);
    EXPECT_EQ(control.m_backlogFreeCount[20], 88);
    EXPECT_EQ(control.m_backlogFreeCount[90], 88);
    // The reset does two things: it empties the weights, and it makes the given rate the new
    // estimate.
    control.resetQoSCalc(20);
    EXPECT_EQ(control.m_backlogFreeCount[90], 0);
    EXPECT_EQ(control.m_frameRateEstimate, 20);
}

TEST(QoSControl, EffectiveFrameRate)
{
    QoSRig rig(24, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    // With no report stored yet, both getters answer 0.
    EXPECT_EQ(control.getClientEffectiveFrameRate(true, 3), 0);
    EXPECT_EQ(control.getClientMaxEffectiveFrameRate(3), 0);
    // The ring is written under the statistics mutex. The lock ends with the lambda, so it is not
    // held while the getters run.
    auto push = [&](int value) {
        kiv::KivScopedLock lock(&control.m_statsMutex);
        control.m_remoteClientStats.framesPerInterval.addValue(value);
    };
    push(25);
    push(24);
    // (25 + 24) / 2 = 24.5 gives 24, whereas the five entries below, 123 / 5 = 24.6, give 25.
    EXPECT_EQ(control.getClientEffectiveFrameRate(true, 2), 24); // 24.5
    push(25);
    push(25);
    push(24);
    EXPECT_EQ(control.getClientEffectiveFrameRate(true, 5), 25); // 24.6
    push(-1);
    // The -1 is left out: averaged in, the six entries would give 122 / 6, about 20.
    EXPECT_EQ(control.getClientEffectiveFrameRate(false, 1), 25);
    for (int v : {40, 25, 31, 20})
        push(v);
    // The last three entries are 25, 31 and 20. The 40 is the fourth from the end, so the window
    // of three no longer sees it.
    EXPECT_EQ(control.getClientMaxEffectiveFrameRate(3), 31);
}

namespace {

// Decode times in milliseconds and the frame rate the control must derive from them, for a web or
// a native client.
struct EstimateCase
{
    bool web;
    double decodeAvg;
    double decodeStd;
    unsigned int safetyMargin;
    int expected;
};

class EstimateTest : public ::testing::TestWithParam<EstimateCase>
{
};

} // namespace

// The report has to be parsed first: without one, calcNewFrameRate just returns the current rate.
TEST_P(EstimateTest, FrameRateTheClientKeepsUpWith)
{
    const EstimateCase& c = GetParam();
    QoSRig rig(24, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), c.web);
    Report r;
    r.decodeAvg = c.decodeAvg;
    r.decodeStd = c.decodeStd;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    rig.control().m_safetyMargin = c.safetyMargin;
    EXPECT_EQ(rig.control().calcNewFrameRate(), c.expected);
}

// For the native client 2 ms or 5% of the decode time, whichever is more, comes on top of it, and
// the result is cut to a whole number: 1000 / (10 + 2) gives 83, and 1000 / (40 + 2) = 23.8 gives
// 23. With almost no decode time the 2 ms remain, hence 500. The same times give a web client a
// lower rate, and a safety margin of 6 lowers it further, from 60 to 37.
INSTANTIATE_TEST_SUITE_P(QoSControl, EstimateTest,
                         ::testing::Values(EstimateCase{true, 10, 4, 0, 60}, EstimateCase{false, 10, 4, 0, 83},
                                           EstimateCase{true, 40, 0, 0, 15}, EstimateCase{false, 40, 0, 0, 23},
                                           EstimateCase{true, 10, 4, 6, 37},
                                           // A tiny decode time saturates instead of overflowing.
                                           EstimateCase{false, 1e-300, 0, 0, 500}));

// No report has arrived, so there is nothing to estimate from. The current rate comes back, and
// the interval must not count towards a run of higher estimates.
TEST(QoSControl, WhileStartingUpTheEstimateIsTheCurrentRate)
{
    QoSRig rig(24, 4000 * K);
    rig.control().m_vqs.m_frameRate = 24;
    EXPECT_EQ(rig.control().calcNewFrameRate(), 24);
    rig.control().calculateQoSFrameRateParameter();
    EXPECT_EQ(rig.control().m_maxEstimateCount, 0);
}

namespace {

// Decode times whose estimate (native client, no spread) is the wanted rate.
double decodeFor(int frameRate)
{
    // Turns the estimate around: a frame costs its decode time plus 2 ms, so for 30 frames/s this
    // is 33.33 - 2 = 31.33 ms.
    double d = 1000.0 / frameRate - 2.0;
    // Above 40 ms the 5% share exceeds the 2 ms and takes their place. For 20 frames/s the first
    // formula gives 48 ms, whose share is 2.4 ms, so the time becomes 1000 / 21 = 47.62 ms.
    if (0.05 * d > 2.0)
        d = 1000.0 / (1.05 * frameRate);
    // Slightly shorter than the exact time, because the estimate is cut to a whole number: a
    // rounding error could otherwise turn 30 into 29.
    return d - 1e-6;
}

// Plays one interval: a report, then one frame-rate calculation. It returns void because the
// ASSERT macros need that.
void feed(QoSRig& rig, int estimate)
{
    Report r;
    r.decodeAvg = decodeFor(estimate);
    r.decodeStd = 0.0;
    ASSERT_TRUE(rig.control().parseClientStatMessage(r.message(), 0, 500, rig.session));
    // Confirms that decodeFor hit the wanted estimate, so that a wrong frame rate later on points
    // to the run logic and not to the input.
    ASSERT_EQ(rig.control().calcNewFrameRate(), estimate);
    rig.control().calculateQoSFrameRateParameter();
}

} // namespace

// A single estimate does not move the frame rate; a run of estimates on the same side of it does,
// and then the lowest of the run is taken.
TEST(QoSControl, FrameRateRuns)
{
    // The last argument makes this a native client, which the decodeFor formula relies on.
    QoSRig rig(24, 4000 * K, kiv::KivVideoStreamSpec(3, 0, 8), false);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    control.m_vqs.m_frameRate = 24;
    feed(rig, 30);
    // The first higher estimate only opens a run. The second, 28, completes it, and the rate
    // becomes the lower of 30 and 28.
    EXPECT_EQ(control.m_vqs.m_frameRate, 24u);
    feed(rig, 28);
    EXPECT_EQ(control.m_vqs.m_frameRate, 28u);
    feed(rig, 35);
    feed(rig, 40);
    EXPECT_EQ(control.m_vqs.m_frameRate, 30u); // 35, clamped to the maximum
    control.m_vqs.m_frameRate = 24;
    // Drops what the earlier estimates left behind, so the two low estimates that follow form a
    // run of their own.
    control.resetQoSCalc(24);
    feed(rig, 20);
    feed(rig, 22);
    // The same holds downwards: of 20 and 22 the lower is taken.
    EXPECT_EQ(control.m_vqs.m_frameRate, 20u);
    // With all backlog-free weight at the source rate a max run needs 2 + 3 intervals.
    control.resetQoSCalc(20);
    // The source now runs at 20, the rate that gets the backlog-free weight on the next line. This
    // is what makes the control slow to leave it.
    rig.source->runAt(20, 4000 * K);
    control.recordFrameRate(20, 0);
    for (int i = 0; i < 4; ++i)
    {
        // Intervals one to four leave the rate at 20, and only the fifth, after the loop, raises
        // it. In the first part of the test two were enough.
        feed(rig, 25);
        EXPECT_EQ(control.m_vqs.m_frameRate, 20u) << i;
    }
    feed(rig, 25);
    EXPECT_EQ(control.m_vqs.m_frameRate, 25u);
}

// Two ways to give a slow client relief: a forced step down from the source's frame rate, and
// wider timing allowances, which are raised bit by bit up to a limit.
TEST(QoSControl, ForcedReductionStepsAndTimingWidening)
{
    QoSRig rig(30, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    for (auto [vs, expected] : {std::pair<unsigned, unsigned>{30, 23}, {24, 18}, {2, 1}})
    {
        // Set back to 30 for each case, so the result depends on the source rate passed in. 30
        // loses 7, 24 loses 6, and 2 still loses 1.
        control.m_vqs.m_frameRate = 30;
        ASSERT_TRUE(control.calcReducedFrameRate(vs, true, true)) << vs;
        EXPECT_EQ(control.m_vqs.m_frameRate, expected) << vs;
    }
    // With a source rate of 0 there is nothing to reduce, and the step is refused.
    EXPECT_FALSE(control.calcReducedFrameRate(0, true, true));
    int widened = 0;
    // Runs until the control refuses to widen further; the bound of 100 keeps the test from
    // hanging if it never does.
    while (control.reduceFrameRateParameter() && widened < 100)
        ++widened;
    EXPECT_EQ(widened, 12);
    // Both allowances have grown by the same factor of about 1.609: from 6.0 to 9.654 and from
    // 0.05 to 0.08045.
    EXPECT_NEAR(control.m_interframeMinInterval, 9.654, 0.001);
    EXPECT_NEAR(control.m_interframeProcFactor, 0.08045, 0.00001);
    // The hard reset also takes back the widening; both allowances return to their starting
    // values.
    control.resetQoSCalcHard(20);
    EXPECT_DOUBLE_EQ(control.m_interframeMinInterval, 6.0);
    EXPECT_DOUBLE_EQ(control.m_interframeProcFactor, 0.05);
}

TEST(QoSControl, IncreaseWaitsForQuickAnswers)
{
    ManualClock clock;
    QoSRig rig(24, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    Report r;
    ASSERT_TRUE(control.parseClientStatMessage(r.message(), 0, 500, rig.session));
    control.m_vqs.m_frameRate = 24;
    // Before any answer the check passes.
    EXPECT_TRUE(control.calcIncreasedFrameRate(20));
    // The successful call above may have changed the rate, so the second attempt starts from 24
    // again.
    control.m_vqs.m_frameRate = 24;
    control.m_statRequestStats.markStatsReceived(0);
    control.m_statRequestStats.markStatRequestSent(9, 0);
    // The clock moves between request and answer, so this request gets a response time of exactly
    // 301 ms.
    clock.advance(301);
    control.m_statRequestStats.markStatsReceived(9);
    // (0 + 301 + 0 ... ) averaged: 150.5 ms minus the 12 ms ping is above 2 x 41.
    ASSERT_GT(control.m_statRequestStats.avgResponseTime() - 12, 82);
    // 150.5 - 12 = 138.5 is well above 82, so the increase that was allowed before is now refused
    // although the source rate is the same.
    EXPECT_FALSE(control.calcIncreasedFrameRate(20));
}

TEST(QoSControl, BitRateCalculation)
{
    QoSRig rig(24, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    Report r;
    ASSERT_TRUE(control.parseClientStatMessage(r.message(), 0, 500, rig.session));
    // A send queue of 2.5 is a backlog, and the bit rate drops to 88% of what the source runs at.
    rig.sendQueue(2.5);
    control.calculateQoSBitRateParameter();
    EXPECT_EQ(control.m_vqs.m_avgBitRate, static_cast<long long>(0.88 * 4000 * K));
    rig.source->runAt(24, 1700 * K);
    control.calculateQoSBitRateParameter();
    // 88% of 1700 K would be 1496 K; the reduction stops at 1680 K instead.
    EXPECT_EQ(control.m_vqs.m_avgBitRate, 1680 * K);
    rig.sendQueue(0.5);
    control.calculateQoSBitRateParameter();
    // At 0.5 the queue no longer forces a reduction, and the bit rate returns to the source's 1700
    // K.
    EXPECT_EQ(control.m_vqs.m_avgBitRate, 1700 * K);
    rig.sendQueue(0.0005);
    for (int i = 1; i <= 19; ++i)
        control.calculateQoSBitRateParameter();
    // A queue of 0.0005 still counts as free of backlog. All 19 intervals are counted, but they
    // have not raised the bit rate.
    EXPECT_EQ(control.m_sendQueueWithoutBacklogCount, 19);
    EXPECT_EQ(control.m_vqs.m_avgBitRate, 1700 * K);
    // The reduction step: below the source at once; refused for constant bit rate.
    control.m_vqs.setAvgBitRate(1600 * K);
    EXPECT_TRUE(control.calcReducedBitRate(1700 * K));
    // The target was already below the source's 1700 K, so the step succeeds without lowering it
    // again.
    EXPECT_EQ(control.m_vqs.m_avgBitRate, 1600 * K);
    EXPECT_FALSE(control.calcIncreasedBitRate(1700 * K));
    auto constant = setting(kiv::QoS::m_bitRateConstant, true);
    EXPECT_FALSE(control.calcReducedBitRate(1700 * K));
}

// A lossless stream has no bit rate to trade, so the same control moves its frame rate instead,
// down on a backlog and up after a long spell without one.
TEST(QoSControl, LosslessSteps)
{
    QoSRig rig(10, 4000 * K, kiv::KivVideoStreamSpec(9, 125, 8));
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    Report r;
    ASSERT_TRUE(control.parseClientStatMessage(r.message(), 0, 500, rig.session));
    // Refused for a lossless stream, unlike in the bit-rate test; the frame-rate steps below take
    // over.
    EXPECT_FALSE(control.calcReducedBitRate(4000 * K));
    // An empty send-queue ring counts as no backlog.
    control.m_vqs.m_frameRate = 10;
    EXPECT_TRUE(control.calcReducedLosslessQoS(10));
    EXPECT_EQ(control.m_vqs.m_frameRate, 8u);
    // A queue of 1.0 costs one frame per second; 9.0 and 0.0 both cost two.
    for (auto [queue, expected] : {std::pair<double, unsigned>{1.0, 9}, {9.0, 8}, {0.0, 8}})
    {
        rig.sendQueue(queue);
        control.m_vqs.m_frameRate = 10;
        EXPECT_TRUE(control.calcReducedLosslessQoS(10));
        EXPECT_EQ(control.m_vqs.m_frameRate, expected) << queue;
    }
    // Already below the 8 that the step would give, so the rate stays at 7, and the call still
    // reports success.
    control.m_vqs.m_frameRate = 7;
    EXPECT_TRUE(control.calcReducedLosslessQoS(10));
    EXPECT_EQ(control.m_vqs.m_frameRate, 7u);
    // The step up is two at 10 and one at 4 and at 1, so even the slowest stream gains a frame.
    for (auto [vs, expected] : {std::pair<unsigned, unsigned>{10, 12}, {4, 5}, {1, 2}})
    {
        control.m_vqs.m_frameRate = vs;
        EXPECT_TRUE(control.calcImprovedLosslessQoS(vs));
        EXPECT_EQ(control.m_vqs.m_frameRate, expected) << vs;
    }
    // 19 backlog-free intervals raise a lossless stream from 10 to 12.
    rig.sendQueue(0.0);
    // The loops above left another rate behind; the count of intervals has to start from the
    // source's 10.
    control.m_vqs.m_frameRate = 10;
    for (int i = 0; i < 19; ++i)
        control.calculateQoSBitRateParameter();
    EXPECT_EQ(control.m_vqs.m_frameRate, 12u);
    // Raising the rate starts the count afresh, so the next raise has to be earned by new
    // backlog-free intervals.
    EXPECT_EQ(control.m_sendQueueWithoutBacklogCount, 0);
}

TEST(QoSControl, StatRequestRoundTripOnTheTestClock)
{
    ManualClock clock;
    kiv::StatRequestStats stats(60);
    stats.markStatRequestSent(500, 3);
    clock.advance(40);
    stats.markStatsReceived(500);
    int64_t response = 0, sent = 0;
    int32_t frame = 0;
    // Index 0 is the newest entry, the request that has just been answered.
    ASSERT_TRUE(stats.entry(0, response, frame, sent));
    EXPECT_EQ(response, 40);
    // The constructor's unanswered entry counts as -1: (40 - 1) / 2 = 19.5.
    EXPECT_DOUBLE_EQ(stats.avgResponseTime(), 19.5);
}

namespace {

/// Two reports in a row: the frames sent between the requests they answer
/// and what the second says the page painted.
struct PageVerdictCase
{
    const char* name;
    int firstRequestFrame;
    int secondRequestFrame;
    const char* painted; ///< the CSFpInt member of the second report, "" for none
    // The distance between the two request frames, 130 - 100 = 30 in most cases. It is unknown
    // when no frame lies between them, when the second request frame is 0, or when the page
    // decoded nothing before.
    int sent;            ///< frames the control counts sent, -1 unknown
    kiv::VideoCaptureSessionQoSControl::PageInterval verdict;
    // This and the members below have defaults, so a case names them only when it is about
    // replaced or late pictures.
    const char* firstDecodeMs = "10"; ///< the first report's CSDas: "0" while the page decodes nothing
    // Added to the painted pictures: 30 painted and 5 replaced make 35 of 36, Good, where 30 alone
    // would be 83%.
    const char* replaced = "";        ///< the CSFoInt member of the second report, "" for none
    const char* secondDecodeMs = "10"; ///< the second report's CSDas
    // Sets how long six frames last, and so when pictures count as late: 200 ms at 30 frames/s,
    // 500 ms at 12.
    unsigned int rate = 30;            ///< the stream's frame rate
};

class PageVerdictTest : public ::testing::TestWithParam<PageVerdictCase>
{
};

using Verdict = kiv::VideoCaptureSessionQoSControl::PageInterval;

} // namespace

// A verdict needs two reports, since the frames sent are counted from one request to the next. The
// first report only provides the starting point.
TEST_P(PageVerdictTest, SetsThePicturesPaintedAgainstTheFramesSent)
{
    const PageVerdictCase& c = GetParam();
    QoSRig rig(c.rate, 4000 * K);
    kiv::VideoCaptureSessionQoSControl& control = rig.control();
    // Builds a report whose client and server frame numbers are equal, so there is no backlog. An
    // empty string leaves the member out altogether, which is different from sending 0.
    auto report = [&](int requestFrame, const std::string& painted, const char* decodeMs = "10",
                      const std::string& replaced = "") {
        const std::string fpi = (painted.empty() ? std::string() : ",\"CSFpInt\":" + painted) +
                                (replaced.empty() ? std::string() : ",\"CSFoInt\":" + replaced);
        kiv::KivMessage m("{\"MsgType\":16,\"CSDas\":" + std::string(decodeMs) + ",\"CSFno\":" +
                          std::to_string(requestFrame) + ",\"CSSvrFno\":" + std::to_string(requestFrame) + fpi + "}");
        return control.parseClientStatMessage(m, 0, requestFrame + 1, rig.session);
    };
    ASSERT_TRUE(report(c.firstRequestFrame, "30", c.firstDecodeMs));
    // Nothing to set the first interval against.
    EXPECT_EQ(control.judgePageInterval(), Verdict::Unknown);
    ASSERT_TRUE(report(c.secondRequestFrame, c.painted, c.secondDecodeMs, c.replaced));
    EXPECT_EQ(control.pageFramesSent(), c.sent);
    EXPECT_EQ(control.judgePageInterval(), c.verdict);
}

// With 30 sent, 27 painted (90%) is Good, 24 (80%) is Held and 23 is Low. Two missing pictures are
// forgiven in a short interval: 3 of 5 is Good, 2 of 5 is Low. Lateness overrides a full count:
// 201 ms at 30 frames/s is Low, 200 ms is not. Falling from 400 to 300 ms is a quarter less and is
// accepted, 301 ms is not. In replaced_huge, painted and replaced together exceed a 32-bit int,
// and the verdict must still be Good.
INSTANTIATE_TEST_SUITE_P(
    QoSControl, PageVerdictTest,
    ::testing::Values(PageVerdictCase{"all_painted", 100, 130, "30", 30, Verdict::Good},
                      PageVerdictCase{"ninety_percent", 100, 130, "27", 30, Verdict::Good},
                      PageVerdictCase{"eighty_percent", 100, 130, "24", 30, Verdict::Held},
                      PageVerdictCase{"below_eighty_percent", 100, 130, "23", 30, Verdict::Low},
                      PageVerdictCase{"two_missing_of_five", 100, 105, "3", 5, Verdict::Good},
                      PageVerdictCase{"three_missing_of_five", 100, 105, "2", 5, Verdict::Low},
                      PageVerdictCase{"more_painted_than_sent", 100, 110, "14", 10, Verdict::Good},
                      PageVerdictCase{"nothing_sent", 100, 100, "0", -1, Verdict::Unknown},
                      PageVerdictCase{"no_pictures_reported", 100, 130, "", 30, Verdict::Unknown},
                      PageVerdictCase{"negative_pictures_reported", 100, 130, "-1", 30, Verdict::Unknown},
                      PageVerdictCase{"request_frame_zero", 100, 0, "0", -1, Verdict::Unknown},
                      // The interval in which the page began to decode.
                      PageVerdictCase{"first_decoding_interval", 100, 130, "4", -1, Verdict::Unknown, "0"},
                      // Pictures replaced within one animation frame were not missed.
                      PageVerdictCase{"replaced_in_time", 100, 136, "30", 36, Verdict::Good, "10", "5"},
                      PageVerdictCase{"replaced_yet_below_eighty", 100, 130, "20", 30, Verdict::Low, "10", "3"},
                      PageVerdictCase{"replaced_without_painted", 100, 130, "", 30, Verdict::Unknown, "10", "30"},
                      PageVerdictCase{"replaced_negative", 100, 130, "23", 30, Verdict::Low, "10", "-5"},
                      // Pictures out of the decoder late on average, over 150 ms
                      // and over six frames, unless the lateness shrinks by a
                      // quarter.
                      PageVerdictCase{"late", 100, 130, "30", 30, Verdict::Low, "10", "", "201"},
                      PageVerdictCase{"six_frames_late", 100, 130, "30", 30, Verdict::Good, "10", "", "200"},
                      // A decoder that keeps four pictures at 12 frames/s.
                      PageVerdictCase{"few_frames_late_at_a_low_rate", 100, 112, "12", 12, Verdict::Good, "10", "",
                                      "400", 12},
                      PageVerdictCase{"many_frames_late_at_a_low_rate", 100, 112, "12", 12, Verdict::Low, "10", "",
                                      "600", 12},
                      PageVerdictCase{"late_and_later", 100, 130, "30", 30, Verdict::Low, "250", "", "400"},
                      PageVerdictCase{"late_shrinking_less_than_a_quarter", 100, 130, "30", 30, Verdict::Low, "400",
                                      "", "301"},
                      PageVerdictCase{"late_shrinking_by_a_quarter", 100, 130, "30", 30, Verdict::Good, "400", "",
                                      "300"},
                      PageVerdictCase{"replaced_huge", 100, 130, "2147483000", 30, Verdict::Good, "10",
                                      "2147483000"}),
    [](const ::testing::TestParamInfo<PageVerdictCase>& info) { return std::string(info.param.name); });
