// The video sender thread and the frame intake of a video session: one
// binary WebSocket frame per encoded frame, byte for byte, the reference
// frame resent before the first frame that needs it, a failed write
// reported to the proxy, and the bounds a stalled client meets.

#include "CaptureTestSupport.h"

#include <Poco/Net/StreamSocket.h>

#include <thread>

#include <gtest/gtest.h>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

enum class Step
{
    Reference, ///< addSPSFrame
    Start,     ///< addVideoFrame of a start frame (flush)
    Delta,     ///< addVideoFrame of a frame that needs its predecessors
};

struct ReferenceCase
{
    const char* name;
    std::vector<Step> steps;
    /// Indices into steps of the frames the client receives, in order.
    std::vector<int> received;
};

class ReferenceFrameTest : public ::testing::TestWithParam<ReferenceCase>
{
};

} // namespace

TEST_P(ReferenceFrameTest, ClientReceivesExactlyTheExpectedFrames)
{
    const ReferenceCase& c = GetParam();
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
    {
        const std::string bytes =
            annexB(static_cast<int>(i), c.steps[i] != Step::Delta, 100 + 37 * static_cast<int>(i));
        payloads.push_back(bytes);
        Poco::AutoPtr<kiv::VideoFrame> frame = makeFrame(bytes, c.steps[i] != Step::Delta);
        if (c.steps[i] == Step::Reference)
            client.session->addSPSFrame(frame);
        else
            client.session->addVideoFrame(frame, 0, &rig.stats, c.steps[i] == Step::Start);
        // One frame at a time: a later start frame's flush must not drop an earlier frame unsent.
        if (c.steps[i] != Step::Reference)
        {
            ASSERT_TRUE(tessel_test::waitUntil([&] { return client.session->m_sender->queueLength() == 0; }, 5s));
        }
    }
    std::vector<std::string> expected;
    for (int index : c.received)
        expected.push_back(payloads[index]);
    EXPECT_EQ(client.readFrames(expected.size(), 5s), expected);
    EXPECT_TRUE(client.noMoreFrames(300ms));
}

INSTANTIATE_TEST_SUITE_P(
    Sender, ReferenceFrameTest,
    ::testing::Values(
        ReferenceCase{"StartFrameDropsTheReference", {Step::Reference, Step::Start}, {1}},
        ReferenceCase{"DeltaGetsTheReferenceFirst", {Step::Reference, Step::Delta, Step::Delta}, {0, 1, 2}},
        ReferenceCase{"OnlyTheSecondOfTwoReferences", {Step::Reference, Step::Reference, Step::Delta}, {1, 2}},
        ReferenceCase{"DeltaWithoutReferenceAlone", {Step::Delta, Step::Delta}, {0, 1}}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

TEST(VideoSender, FramesGoOutByteForByteInOrder)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i)
    {
        sent.push_back(annexB(i, i % 10 == 0, 200 + (i * 7919) % 5000));
        // No flush: every frame must reach the client.
        ASSERT_TRUE(client.session->addVideoFrame(makeFrame(sent.back(), i % 10 == 0), 0, &rig.stats, false));
    }
    EXPECT_EQ(client.readFrames(sent.size(), 10s), sent);
    EXPECT_EQ(client.session->m_frameNumber.load(), 41);
}

TEST(VideoSender, FailedWriteEndsOnlyThatSessionAndTellsTheProxy)
{
    SessionRig rig;
    SessionClient& broken = rig.addSession(0);
    SessionClient& healthy = rig.addSession(1);
    // The client goes away: the next writes fail.
    broken.socket->close();
    broken.socket.reset();
    int tag = 0;
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            const std::string bytes = annexB(tag++, false, 64 * 1024);
            broken.session->addVideoFrame(makeFrame(bytes, false), 0, &rig.stats, false);
            return rig.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed) > 0;
        },
        10s));
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] { return (broken.session->m_sender->state() & kiv::KivThread::THREAD_RUNNING) == 0; }, 5s));
    // The frame number of the failed frame is taken back.
    const int32_t number = broken.session->m_frameNumber.load();
    EXPECT_GE(number, 1);
    // The other session of the client goes on.
    const std::string bytes = annexB(1000, true, 500);
    ASSERT_TRUE(healthy.session->addVideoFrame(makeFrame(bytes, true), 0, &rig.stats, true));
    EXPECT_EQ(healthy.readFrames(1, 5s), std::vector<std::string>{bytes});
    EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 0);
}

TEST(VideoSender, StalledClientHoldsBoundedMemory)
{
    SessionRig rig;
    SessionClient& stalled = rig.addSession(0);
    // The client never reads; frames of 256 KiB pile up behind the blocked write.
    const std::string bytes = annexB(1, false, 256 * 1024);
    Poco::AutoPtr<kiv::VideoFrame> frame = makeFrame(bytes, false);
    int refused = 0;
    for (int i = 0; i < 600; ++i)
        if (!stalled.session->addVideoFrame(frame, 0, &rig.stats, false))
            ++refused;
    EXPECT_GT(refused, 0);
    EXPECT_LE(stalled.session->m_sender->queuedBytes(), stalled.session->m_sender->maxQueuedBytes());
    // A start frame's flush releases the backlog at once: only the start
    // frame is left queued. The byte count may still hold a frame the sender
    // thread took just before the flush (it subtracts a frame's bytes right
    // after taking it), so that count is awaited.
    const std::string start = annexB(2, true, 1000);
    stalled.session->addVideoFrame(makeFrame(start, true), 0, &rig.stats, true);
    EXPECT_LE(stalled.session->m_sender->queueLength(), 1u);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return stalled.session->m_sender->queuedBytes() <= 1000u; }, 5s))
        << stalled.session->m_sender->queuedBytes();
}

TEST(VideoSender, StartFrameBeforeTheSocketGoesFirstOnceItIsAttached)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(0, false);
    const std::string start = annexB(1, true, 900);
    const std::string lost = annexB(2, false, 300);
    const std::string next = annexB(3, false, 300);
    // Without a socket the intake drops frames, but keeps the start frame.
    EXPECT_FALSE(client.session->addVideoFrame(makeFrame(start, true), 0, &rig.stats, true));
    EXPECT_FALSE(client.session->addVideoFrame(makeFrame(lost, false), 0, &rig.stats, false));
    rig.attach(client);
    ASSERT_NE(client.serverSocket, nullptr);
    ASSERT_TRUE(client.session->addVideoFrame(makeFrame(next, false), 0, &rig.stats, false));
    EXPECT_EQ(client.readFrames(2, 5s), (std::vector<std::string>{start, next}));
}

TEST(VideoSender, SecondVideoSocketIsRefusedAndLeftToTheCaller)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    tessel_test::WebSocketPair pair = tessel_test::connectPair(rig.server);
    auto second = std::make_unique<kiv::KivWebSocket>(pair.server.release(), true, false, rig.proxy.id());
    EXPECT_FALSE(client.session->addVideoSocket(second.get()));
    // Frames still go to the first socket.
    const std::string bytes = annexB(5, true, 400);
    ASSERT_TRUE(client.session->addVideoFrame(makeFrame(bytes, true), 0, &rig.stats, true));
    EXPECT_EQ(client.readFrames(1, 5s), std::vector<std::string>{bytes});
}

TEST(VideoSender, SessionIsDeletedWhileItsSenderIsBlockedInAWrite)
{
    auto rig = std::make_unique<SessionRig>();
    SessionClient& stalled = rig->addSession(0);
    const std::string bytes = annexB(1, false, 1024 * 1024);
    for (int i = 0; i < 16; ++i)
        stalled.session->addVideoFrame(makeFrame(bytes, false), 0, &rig->stats, false);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return stalled.session->m_frameNumber.load() > 1; }, 5s));
    // The destructor must not wait on the stream lock the sender takes per frame;
    // closing the peer lets the blocked write fail. The closer holds its own
    // reference to the peer's socket: the rig and its clients go meanwhile.
    Poco::Net::StreamSocket peer(*stalled.socket);
    std::thread closer([peer]() mutable {
        std::this_thread::yield();
        peer.shutdown();
    });
    rig.reset();
    closer.join();
    SUCCEED();
}

TEST(VideoIntake, StartingUpSessionsReportNoTargets)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    kiv::VideoSourceStats stats;
    stats.m_minSessionBitRate = 5000000;
    stats.m_minSessionFrameRate = 30;
    ASSERT_TRUE(client.session->addVideoFrame(makeFrame(annexB(1, true, 100), true), 0, &stats, true));
    EXPECT_EQ(stats.m_minSessionBitRate, -1);
    EXPECT_EQ(stats.m_minSessionFrameRate, 30u);
    EXPECT_EQ(stats.m_servedSessions, 1);
    EXPECT_EQ(stats.m_maxQueueBacklog, 0);
}

TEST(VideoIntake, TheLowestRateAPageOffersReachesTheSourcesRecord)
{
    SessionRig rig;
    SessionClient& offering = rig.addSession(0);
    SessionClient& other = rig.addSession(1);
    for (SessionClient* client : {&offering, &other})
        client->session->m_startingUp = false;
    offering.session->m_qosControl.setSharedPageLimit(15);
    offering.session->m_qosControl.publishTargets();
    other.session->m_qosControl.publishTargets();
    kiv::VideoSourceStats stats;
    stats.rollOverInterval();
    ASSERT_TRUE(other.session->addVideoFrame(makeFrame(annexB(1, true, 100), true), 0, &stats, true));
    EXPECT_EQ(stats.m_minPageFrameRate, 4096u) << "no page limits the source yet";
    ASSERT_TRUE(offering.session->addVideoFrame(makeFrame(annexB(1, true, 100), true), 0, &stats, true));
    EXPECT_EQ(stats.m_minPageFrameRate, 15u);
    // A new interval starts without limit; an offer withdrawn is gone.
    stats.rollOverInterval();
    offering.session->m_qosControl.setSharedPageLimit(0);
    offering.session->m_qosControl.publishTargets();
    ASSERT_TRUE(offering.session->addVideoFrame(makeFrame(annexB(2, false, 100), false), 0, &stats, false));
    EXPECT_EQ(stats.m_minPageFrameRate, 4096u);
}
