// A display that several clients share: one stream, lowered at once for a
// page that falls behind and raised again once it keeps up, and never above
// the rate any of its clients asked for.

#include "QoSTestSupport.h"
#include "RecordingVideoSourceClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace capture_test;

namespace {

constexpr long long K = 1024;

// A web session's statistics answers, each for the frames sent since its last.
struct PageFeed
{
    kiv::VideoCaptureSession* session;
    int frameCounter = 1000;

    void report(int painted, int sent)
    {
        Report r;
        r.framesPerInterval = painted;
        session->m_qosControl.m_statRequestStats.markStatRequestSent(frameCounter, 0);
        r.svrFrameNo = frameCounter;
        frameCounter += sent;
        r.clntFrameNo = frameCounter - 1;
        auto* event = new kiv::ClientStatMessageEvent(0, r.message(), frameCounter);
        session->processStatsAndHandleQoSChanges(event);
        event->release();
        // As the session's event loop does after each event.
        session->m_qosControl.publishTargets();
    }
};

void bindTo(QoSRig& rig, kiv::VideoCaptureSession* session)
{
    session->m_VideoSourceInterface = rig.handle;
    session->m_qosControl.m_vqs = rig.source->getVQS();
    session->m_qosControl.resetQoSCalc(static_cast<int>(rig.source->getVQS().m_frameRate));
    session->m_connectedToVS = true;
}

} // namespace

namespace {

struct ShortfallCase
{
    const char* name;
    /// The page falls short before the second page joins, while it is the
    /// display's only viewer, instead of while the display is shared.
    bool alone;
    /// The shared rate the stream comes back through on its way to 30; 0
    /// when it may come straight back.
    unsigned int stepBelow;
    /// Seconds from the page keeping up again to the rate asked.
    int fewestBack;
    int mostBack;
};

void PrintTo(const ShortfallCase& c, std::ostream* os)
{
    *os << c.name;
}

class SharedShortfallTest : public ::testing::TestWithParam<ShortfallCase>
{
};

} // namespace

// A page falls short for a few seconds (its machine was busy) and then keeps
// up again, with a second page on its display: the stream goes down for it
// at once, and comes back to the rate asked once that page's hold is over.
// A page lowered while it was alone asks no longer for its lowered rate once
// the display is shared: each page wants the most its client lets it, and
// offers what it can take, so the shared stream comes back up.
TEST_P(SharedShortfallTest, TheSharedRateReturnsToTheRateAskedAfterAPageThatFellShortKeepsUpAgain)
{
    const ShortfallCase& c = GetParam();
    ManualClock clock;
    QoSRig rig(30, 4000 * K);
    // Two pages with their video sockets, on the rig's source; the rig's
    // own session takes no part.
    rig.source->release();
    SessionClient& first = rig.rig.addSession(0, true);
    SessionClient& second = rig.rig.addSession(0, true);
    auto join = [&](SessionClient& page) {
        bindTo(rig, page.session);
        rig.source->acquire();
        rig.source->addCaptureSession(page.session);
    };
    join(first);
    if (!c.alone)
        join(second);
    rig.source->settled();
    PageFeed slow{first.session};
    PageFeed steady{second.session};

    std::vector<unsigned int> rates{rig.source->getVQS().m_frameRate};
    int frame = 0;
    auto second_ = [&](bool slowPageFallsShort) {
        clock.advance(1000);
        kiv::incrGlobalIntervalCount();
        const int rate = static_cast<int>(rig.source->getVQS().m_frameRate);
        const bool shared = rig.source->users() >= 2;
        slow.report(slowPageFallsShort ? rate / 3 : rate, rate);
        if (shared)
            steady.report(rate, rate);
        // One frame of the interval through the sessions' frame intake,
        // then the source's multi-user control, as its loop runs them. The
        // pages read all they are sent: the senders' queues are empty first.
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] { return first.session->sendQueueDrained() && second.session->sendQueueDrained(); },
            std::chrono::seconds(30)));
        rig.source->distributeVideoFrame(makeFrame("frame " + std::to_string(frame), frame == 0));
        ++frame;
        if (shared)
            rig.source->applyMultiUserQoS();
        rig.source->rollOverInterval();
        if (rig.source->getVQS().m_frameRate != rates.back())
            rates.push_back(rig.source->getVQS().m_frameRate);
    };
    for (int i = 0; i < 5; ++i)
        second_(false);
    EXPECT_EQ(rates, (std::vector<unsigned int>{30u}));
    for (int i = 0; i < 4; ++i)
        second_(true);
    ASSERT_GE(rates.size(), 2u);
    EXPECT_LT(rates.back(), 30u) << "lowered for the page that fell short";
    if (c.alone)
    {
        join(second);
        // The newcomer takes over the stream the source runs.
        second.session->m_qosControl.publishTargets();
    }
    int back = 0;
    for (int i = 1; i <= 60 && rig.source->getVQS().m_frameRate != 30u; ++i)
    {
        second_(false);
        back = i;
    }
    std::string steps;
    for (const unsigned int rate : rates)
        steps += " " + std::to_string(rate);
    EXPECT_EQ(rig.source->getVQS().m_frameRate, 30u) << "still down a minute after the page keeps up:" << steps;
    EXPECT_EQ(rates.back(), 30u);
    if (c.stepBelow != 0)
    {
        EXPECT_EQ(rates[rates.size() - 2], c.stepBelow) << steps;
    }
    EXPECT_GE(back, c.fewestBack) << steps;
    EXPECT_LE(back, c.mostBack) << steps;
    for (SessionClient* page : {&first, &second})
    {
        rig.source->removeCaptureSession(page->session);
        page->session->m_connectedToVS = false;
        page->session->m_VideoSourceInterface = nullptr;
    }
}

// Shared: up in two changes, first to a tenth below 30, then to 30 after the
// hold, each once the stream has seen the raised offer for its stable
// intervals.
INSTANTIATE_TEST_SUITE_P(
    QoSSharedSource, SharedShortfallTest,
    ::testing::Values(ShortfallCase{"falls short while the display is shared", false, 27, 10, 30},
                      ShortfallCase{"lowered alone before a second page joins", true, 0, 1, 30}),
    [](const ::testing::TestParamInfo<ShortfallCase>& info) { return tessel_test::testNameOf(info.param.name); });

namespace {

struct CeilingCase
{
    const char* name;
    kiv::KivVideoStreamSpec streamSpec;
    unsigned int asked;
    bool askBeforeJoin;
};

class SharedCeilingTest : public ::testing::TestWithParam<CeilingCase>
{
};

} // namespace

// A native client asks for a rate; a second client, which asks nothing,
// shares its display. The shared stream stays at the rate asked or below
// while the asking client stays, and may go up once it leaves. The second
// client is told once that another viewer chose the rate, also while the
// stream dips below it and comes back, and once that the choice no longer
// holds; the asking client is told nothing.
TEST_P(SharedCeilingTest, TheSharedStreamStaysAtTheRateAClientAsked)
{
    const CeilingCase& c = GetParam();
    ManualClock clock;
    QoSRig rig(30, 4000 * K, c.streamSpec, false);
    tessel_test::RecordingVideoSourceClient other("other");
    rig.source->addCaptureSession(rig.session);
    const std::string ask = "{\"ChFr\":" + std::to_string(c.asked) + "}";
    auto join = [&] {
        rig.source->acquire();
        rig.source->addCaptureSession(&other);
    };
    if (c.askBeforeJoin)
    {
        ASSERT_TRUE(rig.ask(ask));
        EXPECT_EQ(rig.source->getVQS().m_frameRate, c.asked);
        join();
    }
    else
    {
        join();
        ASSERT_TRUE(rig.ask(ask)) << "taken as the client's ceiling";
    }
    EXPECT_TRUE(rig.rig.proxy.warnings().empty()) << "no warning for a frame rate alone";
    EXPECT_EQ(rig.session->frameRateCeiling(), c.asked);
    rig.source->settled();
    // Every session stable and wanting 30, for longer than any hold.
    auto run = [&](int intervals) {
        unsigned int highest = 0;
        for (int i = 0; i < intervals; ++i)
        {
            kiv::incrGlobalIntervalCount();
            rig.source->interval(30, 4000 * K, 2, 2);
            rig.source->applyMultiUserQoS();
            rig.source->tellFrameRateChoices();
            highest = std::max(highest, rig.source->getVQS().m_frameRate);
        }
        return highest;
    };
    using Marks = std::vector<std::pair<int, bool>>;
    const unsigned int highest = run(60);
    EXPECT_LE(highest, c.asked);
    EXPECT_EQ(rig.source->getVQS().m_frameRate, c.asked);
    EXPECT_EQ(other.warningMarks(), (Marks{{32, true}}));
    // A page that falls behind holds the stream below the choice for a
    // while, and then lets it back up to it: the other client stays told
    // all along, without a clear and a second telling in between.
    const long long bitRate = rig.source->getVQS().m_avgBitRate;
    rig.source->runAt(c.asked / 2, bitRate);
    rig.source->tellFrameRateChoices();
    rig.source->runAt(c.asked, bitRate);
    rig.source->tellFrameRateChoices();
    EXPECT_EQ(other.warningMarks(), (Marks{{32, true}})) << "told while the stream is at or below the choice";
    // The asking client leaves: its ceiling goes with it.
    rig.source->removeCaptureSession(rig.session);
    EXPECT_GT(run(60), c.asked);
    EXPECT_EQ(other.warningMarks(), (Marks{{32, true}, {32, false}}));
    EXPECT_TRUE(rig.rig.proxy.warnings().empty()) << "the asking client is told nothing";
    rig.source->removeCaptureSession(&other);
}

INSTANTIATE_TEST_SUITE_P(
    QoSSharedSource, SharedCeilingTest,
    ::testing::Values(CeilingCase{"asked before the second joins", kiv::KivVideoStreamSpec(3, 0, 8), 24, true},
                      CeilingCase{"asked after the second joined", kiv::KivVideoStreamSpec(3, 0, 8), 24, false},
                      CeilingCase{"lossless, asked before", kiv::KivVideoStreamSpec(9, 125, 8), 10, true},
                      CeilingCase{"lossless, asked after", kiv::KivVideoStreamSpec(9, 125, 8), 10, false}),
    [](const ::testing::TestParamInfo<CeilingCase>& info) { return tessel_test::testNameOf(info.param.name); });

// What the clients are told of the frame rate (102, 122, the client list) is
// the rate the source's encoder runs at, which may be below the rate the
// quality settings ask for, and a change of it is announced.
TEST(QoSAnnouncedRate, ClientsAreToldTheRateTheEncoderRunsAtAndEachChangeOfIt)
{
    using namespace std::chrono_literals;
    ManualClock clock;
    QoSRig rig(30, 4000 * K);
    RecordingSessionProxy& proxy = rig.rig.proxy;
    rig.source->m_encoderRate = 10;
    ASSERT_TRUE(rig.session->sendVSParameter());
    kiv::KivMessage parameters(0u);
    ASSERT_TRUE(proxy.waitForMessage(102, parameters, 5s));
    EXPECT_EQ(10, parameters.getIntValue("SrvVSFr"));
    const unsigned int rates[] = {10, 10, 14, 17, 17, 30, 8};
    int requests = 0;
    int announced = 1;
    unsigned int previous = 10;
    for (const unsigned int rate : rates)
    {
        SCOPED_TRACE("encoder at " + std::to_string(rate));
        rig.source->m_encoderRate = rate;
        ASSERT_TRUE(rig.session->sendStatRequest());
        kiv::KivMessage request(0u);
        ASSERT_TRUE(proxy.waitForMessage(122, request, 5s, requests++));
        EXPECT_EQ(static_cast<int>(rate), request.getIntValue("StatCFrmPI"));
        // A new rate is announced in new parameters before the request.
        if (rate != previous)
        {
            ASSERT_TRUE(proxy.waitForMessage(102, parameters, 5s, announced++));
            EXPECT_EQ(static_cast<int>(rate), parameters.getIntValue("SrvVSFr"));
        }
        EXPECT_EQ(announced, proxy.messageCount(102));
        EXPECT_EQ(rate, rig.session->statusFigures().supportedFrameRate);
        previous = rate;
        // The client answers.
        rig.control().m_statRequestStats.markStatsReceived(rig.session->m_frameNumber.load());
    }
    // The quality settings keep the rate asked for.
    EXPECT_EQ(30u, rig.source->getVQS().m_frameRate);
}
