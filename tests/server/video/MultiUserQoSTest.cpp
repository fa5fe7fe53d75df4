// The shared stream follows its slowest session: the multi-user quality
// control of a video source, and its frame distribution, on a source whose
// frames come from the test.

#include "KivServerGlobals.h"
#include "QoS.h"
#include "RecordingVideoSourceClient.h"
#include "TestSupport.h"
#include "VideoSource.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <tuple>

using kiv::KivVideoStreamSpec;
using kiv::VideoFrame;
using kiv::VideoQualitySpec;

namespace {

// A source that never runs its thread: the test drives distribution and the
// quality control directly and counts the quality changes applied.
class ScriptedVideoSource : public kiv::VideoSource
{
public:
    ScriptedVideoSource(VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display)
        : VideoSource(kiv::VideoSourceTypes::StreamVideoSource, spec, spec.m_streamSpec, display)
    {
    }
    bool heProcessEvent(kiv::VideoSourceEvent) override { return true; }
    bool doSetup() override { return true; }
    void doCleanup() override {}
    bool doTeardown() override { return true; }
    Poco::AutoPtr<VideoFrame> getNextVideoFrame() override { return new VideoFrame(VideoFrame::FS_ERROR); }
    bool isAvailable() override { return true; }
    bool doRestart() override { return true; }
    bool applyVQSToVS() override
    {
        ++m_applied;
        return true;
    }
    bool vsSupportsEncoding(KivVideoStreamSpec) override { return true; }

    /// One interval's statistics as the sessions would leave them.
    void interval(int backlog, unsigned int minFrameRate, long long minBitRate, int stable, int served)
    {
        m_maxQueueBacklog = backlog;
        m_minSessionFrameRate = minFrameRate;
        m_minSessionBitRate = minBitRate;
        m_stableSessions = stable;
        m_servedSessions = served;
    }
    void settled()
    {
        // Enough global intervals since the last setup for a change.
        for (int i = 0; i < 6; ++i)
            kiv::incrGlobalIntervalCount();
    }
    void changePending(bool on) { m_vqsChangePending = on; }
    /// Takes the key-frame request as the source's loop would.
    bool takeKeyFrameRequest() { return m_keyFrameRequested.exchange(false); }

    int m_applied = 0;
};

VideoQualitySpec specOf(KivVideoStreamSpec streamSpec, unsigned int frameRate, long long bitRate)
{
    VideoQualitySpec spec(streamSpec);
    spec.m_frameRate = frameRate;
    spec.m_serverWidth = spec.m_outputWidth = 1280;
    spec.m_serverHeight = spec.m_outputHeight = 720;
    spec.setAvgBitRate(bitRate);
    return spec;
}

} // namespace

TEST(MultiUserQoSTest, ALosslessStreamIsLoweredOnlyAfterTheHoldDown)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(9, 125, 8), 30, 0);
    ScriptedVideoSource source(spec, display.get());
    source.settled();
    const int holdDown = kiv::QoS::g_qosMultiUserHoldDownInterval.get();
    for (int i = 0; i < holdDown; ++i)
    {
        source.interval(31, 4096, 2147483647, 0, 2);
        EXPECT_FALSE(source.applyMultiUserQoS()) << "bad interval " << i + 1;
    }
    source.interval(31, 4096, 2147483647, 0, 2);
    tessel_test::LogCapture capture("debug");
    EXPECT_TRUE(source.applyMultiUserQoS());
    EXPECT_EQ(23u, source.getVQS().m_frameRate); // 30 x 0.75 + 0.5
    EXPECT_EQ(1, source.m_applied);
    EXPECT_TRUE(capture.channel().contains(": (Mu-QoS): Reduced framerate 30 -> 23 (lossless encoding)"));
}

TEST(MultiUserQoSTest, ABacklogWithinTheFrameRateChangesNothing)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 20, 3000000);
    ScriptedVideoSource source(spec, display.get());
    source.settled();
    for (int i = 0; i < 20; ++i)
    {
        source.interval(5, 10, 1000000, 2, 2);
        EXPECT_FALSE(source.applyMultiUserQoS());
    }
    EXPECT_EQ(20u, source.getVQS().m_frameRate);
    EXPECT_EQ(0, source.m_applied);
}

TEST(MultiUserQoSTest, StableSessionsThatWantMoreRaiseTheStream)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    ScriptedVideoSource source(spec, display.get());
    source.settled();
    const int stable = kiv::QoS::g_qosMultiUserStableInterval.get();
    for (int i = 1; i < stable; ++i)
    {
        source.interval(0, 20, 2000000, 2, 2);
        EXPECT_FALSE(source.applyMultiUserQoS());
    }
    source.interval(0, 20, 2000000, 2, 2);
    tessel_test::LogCapture capture("debug");
    EXPECT_TRUE(source.applyMultiUserQoS());
    EXPECT_EQ(20u, source.getVQS().m_frameRate);
    EXPECT_EQ(2000000, source.getVQS().m_avgBitRate);
    EXPECT_TRUE(capture.channel().contains("(Mu-QoS): Increased bitrate "));
    // A session that is not stable holds the stream where it is.
    for (int i = 0; i < 10; ++i)
    {
        source.interval(0, 30, 4000000, 1, 2);
        EXPECT_FALSE(source.applyMultiUserQoS());
    }
}

TEST(MultiUserQoSTest, AJoiningSessionLeavesTheSharedFrameRateAlone)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 7, 1000000);
    ScriptedVideoSource source(spec, display.get());
    source.settled();
    tessel_test::RecordingVideoSourceClient first("first");
    tessel_test::RecordingVideoSourceClient joiner("joiner");
    source.acquire();
    source.addCaptureSession(&first);
    source.acquire();
    source.addCaptureSession(&joiner);
    ASSERT_NE(static_cast<unsigned int>(kiv::QoS::startFrameRate(spec, true)), 7u);
    // The interval of the join: both sessions settled at the shared rate.
    source.interval(0, 7, 1000000, 2, 2);
    EXPECT_FALSE(source.applyMultiUserQoS());
    EXPECT_EQ(7u, source.getVQS().m_frameRate);
    EXPECT_EQ(0, source.m_applied);
    // A session still starting up reports a negative bit rate: no change.
    source.interval(0, 4096, -1, 0, 1);
    EXPECT_FALSE(source.applyMultiUserQoS());
    EXPECT_EQ(0, source.m_applied);
    source.removeCaptureSession(&joiner);
    source.removeCaptureSession(&first);
}

TEST(FrameDistributionTest, PausedSessionsGetStartFramesAsReferenceFramesOnly)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    ScriptedVideoSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient watching("watching");
    tessel_test::RecordingVideoSourceClient paused("paused");
    paused.m_paused = true;
    EXPECT_EQ(0u, source.addCaptureSession(&watching));
    source.addCaptureSession(&paused);

    Poco::AutoPtr<VideoFrame> start(new VideoFrame(1280, 720, 1));
    start->allocateImageDataBuffer(10);
    Poco::AutoPtr<VideoFrame> next(new VideoFrame(1280, 720, 2));
    next->allocateImageDataBuffer(10);
    source.distributeVideoFrame(start);
    source.distributeVideoFrame(next);
    const auto frames = watching.frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_TRUE(frames[0].flush);
    EXPECT_FALSE(frames[1].flush);
    EXPECT_EQ(start.get(), frames[0].frame.get());
    EXPECT_EQ(0u, paused.frameCount());
    ASSERT_EQ(1u, paused.spsFrames().size());
    EXPECT_EQ(start.get(), paused.spsFrames()[0].get());
    // One frame, many holders: no copies.
    EXPECT_EQ(4, start->refCount());

    // While a quality change is pending only start frames go out, as reference frames.
    source.changePending(true);
    source.distributeVideoFrame(next);
    EXPECT_EQ(2u, watching.frameCount());
    source.distributeVideoFrame(start);
    EXPECT_EQ(1u, watching.spsFrames().size());
    source.changePending(false);

    EXPECT_TRUE(source.removeCaptureSession(&paused));
    EXPECT_FALSE(source.removeCaptureSession(&paused));
    source.removeCaptureSession(&watching);
}

namespace {

Poco::AutoPtr<VideoFrame> codedFrame(int sequence, bool key)
{
    Poco::AutoPtr<VideoFrame> frame(new VideoFrame(1280, 720, sequence));
    frame->m_flags = key ? (VideoFrame::FLAG_ID_FRAME | VideoFrame::FLAG_START) : 0;
    frame->allocateImageDataBuffer(10);
    return frame;
}

} // namespace

TEST(FrameDistributionTest, JoiningAndResumingSessionsStartAtAFreshKeyFrame)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    ScriptedVideoSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient first("first");
    tessel_test::RecordingVideoSourceClient joiner("joiner");

    // Before the encoder's first picture nothing is asked for: it is a key frame anyway.
    source.addCaptureSession(&first);
    EXPECT_FALSE(source.takeKeyFrameRequest());
    EXPECT_EQ(1, source.sessionsAwaitingKeyFrame());
    const auto key1 = codedFrame(1, true);
    source.distributeVideoFrame(key1);
    EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
    for (int i = 2; i <= 4; ++i)
        source.distributeVideoFrame(codedFrame(i, false));
    EXPECT_EQ(4u, first.frameCount());

    // A joiner gets neither the old key frame nor the frames that depend on
    // it: a key frame is asked for and is its first frame.
    source.addCaptureSession(&joiner);
    EXPECT_TRUE(source.takeKeyFrameRequest());
    source.distributeVideoFrame(codedFrame(5, false));
    source.distributeVideoFrame(codedFrame(6, false));
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_EQ(0u, joiner.spsFrames().size());
    EXPECT_FALSE(source.takeKeyFrameRequest()) << "asked once, not per frame";
    EXPECT_EQ(6u, first.frameCount()) << "the others go on meanwhile";
    const auto key7 = codedFrame(7, true);
    source.distributeVideoFrame(key7);
    source.distributeVideoFrame(codedFrame(8, false));
    auto frames = joiner.frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(key7.get(), frames[0].frame.get());
    EXPECT_TRUE(frames[0].flush);
    EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
    // The joiner's key frame leaves the first session's queue alone.
    for (const auto& handed : first.frames())
    {
        EXPECT_TRUE(handed.frame.get() == key1.get() || !handed.flush) << handed.frame->toString();
    }

    // A paused session keeps key frames only as references; after the pause
    // it waits for, and asks for, a fresh key frame.
    joiner.m_paused = true;
    const auto key9 = codedFrame(9, true);
    source.distributeVideoFrame(key9);
    source.distributeVideoFrame(codedFrame(10, false));
    EXPECT_EQ(2u, joiner.frameCount());
    ASSERT_EQ(1u, joiner.spsFrames().size());
    EXPECT_FALSE(source.takeKeyFrameRequest());
    joiner.m_paused = false;
    source.distributeVideoFrame(codedFrame(11, false));
    EXPECT_TRUE(source.takeKeyFrameRequest());
    EXPECT_EQ(2u, joiner.frameCount());
    const auto key12 = codedFrame(12, true);
    source.distributeVideoFrame(key12);
    frames = joiner.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(key12.get(), frames[2].frame.get());
    EXPECT_EQ(12u, first.frameCount());

    // A session that left and comes back (stop, then play) waits again.
    source.removeCaptureSession(&joiner);
    source.addCaptureSession(&joiner);
    EXPECT_TRUE(source.takeKeyFrameRequest());
    source.distributeVideoFrame(codedFrame(13, false));
    EXPECT_EQ(3u, joiner.frameCount());
    source.removeCaptureSession(&joiner);
    source.removeCaptureSession(&first);
    EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
}

namespace {

// A source whose encoder makes key frames on request (the screen-capture
// encoder) or only on its own schedule (the stream source's outside encoder).
class KeyFrameScheduleSource : public ScriptedVideoSource
{
public:
    KeyFrameScheduleSource(VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display, bool onRequest)
        : ScriptedVideoSource(spec, display), m_onRequest(onRequest)
    {
    }
    bool makesKeyFrameOnRequest() const override { return m_onRequest; }
    bool forceKeyFrame() override
    {
        ++m_forced;
        return false;
    }
    bool m_onRequest;
    int m_forced = 0;
};

/// A display and a source of the kind under test.
struct DistributionRig
{
    explicit DistributionRig(bool keyFramesOnRequest)
        : spec(specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000)), source(spec, display.get(), keyFramesOnRequest)
    {
    }
    tessel_test::TestDisplay display{0, 1280, 720};
    VideoQualitySpec spec;
    KeyFrameScheduleSource source;
    tessel_test::RecordingVideoSourceClient first{"first"};
    tessel_test::RecordingVideoSourceClient joiner{"joiner"};
};

std::vector<const VideoFrame*> handedFrames(tessel_test::RecordingVideoSourceClient& client, size_t from = 0)
{
    std::vector<const VideoFrame*> result;
    const auto frames = client.frames();
    for (size_t i = from; i < frames.size(); ++i)
        result.push_back(frames[i].frame.get());
    return result;
}

} // namespace

TEST(FrameDistributionTest, WithScheduledKeyFramesJoinersGetTheRunSinceTheLastKeyFrameAtOnce)
{
    DistributionRig rig(false);
    auto [source, first, joiner] = std::tie(rig.source, rig.first, rig.joiner);
    source.addCaptureSession(&first);
    std::vector<Poco::AutoPtr<VideoFrame>> sent;
    for (int i = 1; i <= 6; ++i)
    {
        sent.push_back(codedFrame(i, i == 1 || i == 4));
        source.distributeVideoFrame(sent.back());
    }

    // The joiner gets the key frame 4 and what followed, the first of them
    // with its queue emptied; nothing is asked of the encoder.
    source.addCaptureSession(&joiner);
    EXPECT_FALSE(source.takeKeyFrameRequest());
    EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
    auto frames = joiner.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ((std::vector<const VideoFrame*>{sent[3].get(), sent[4].get(), sent[5].get()}), handedFrames(joiner));
    EXPECT_TRUE(frames[0].flush);
    EXPECT_FALSE(frames[1].flush);
    const auto next = codedFrame(7, false);
    source.distributeVideoFrame(next);
    EXPECT_EQ(next.get(), handedFrames(joiner).back());

    // Paused, then resumed: the run from the last key frame again, ending
    // with the frame of the resume.
    joiner.m_paused = true;
    const auto key8 = codedFrame(8, true);
    source.distributeVideoFrame(key8);
    source.distributeVideoFrame(codedFrame(9, false));
    const size_t before = joiner.frameCount();
    joiner.m_paused = false;
    const auto frame10 = codedFrame(10, false);
    source.distributeVideoFrame(frame10);
    frames = joiner.frames();
    ASSERT_EQ(before + 3, frames.size());
    EXPECT_EQ(key8.get(), frames[before].frame.get());
    EXPECT_TRUE(frames[before].flush);
    EXPECT_EQ(frame10.get(), frames.back().frame.get());
    EXPECT_FALSE(source.takeKeyFrameRequest());
    EXPECT_EQ(0, source.m_forced);

    // The first session was never flushed after its start.
    frames = first.frames();
    ASSERT_EQ(10u, frames.size());
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_FALSE(frames[i].flush) << i;
    source.removeCaptureSession(&joiner);
    source.removeCaptureSession(&first);
}

TEST(FrameDistributionTest, AKeyFrameRunPastItsBoundMakesAJoinerWaitForTheNextKeyFrame)
{
    DistributionRig rig(false);
    auto [source, first, joiner] = std::tie(rig.source, rig.first, rig.joiner);
    source.addCaptureSession(&first);
    source.distributeVideoFrame(codedFrame(1, true));
    // Frames of a quarter of the bound each: the fourth passes it.
    for (int i = 2; i <= 5; ++i)
    {
        Poco::AutoPtr<VideoFrame> big(new VideoFrame(1280, 720, i));
        big->allocateImageDataBuffer(kiv::VideoSource::MAX_KEY_FRAME_RUN_BYTES / 4);
        source.distributeVideoFrame(big);
    }
    source.addCaptureSession(&joiner);
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_EQ(1, source.sessionsAwaitingKeyFrame());
    source.distributeVideoFrame(codedFrame(6, false));
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_FALSE(source.takeKeyFrameRequest());
    const auto key7 = codedFrame(7, true);
    source.distributeVideoFrame(key7);
    ASSERT_EQ(1u, joiner.frameCount());
    EXPECT_EQ(key7.get(), joiner.frames()[0].frame.get());
    EXPECT_TRUE(joiner.frames()[0].flush);
    source.removeCaptureSession(&joiner);
    source.removeCaptureSession(&first);
}

namespace {

// A session whose send queue can be full, with or without a client connection.
class QueueingClient : public tessel_test::RecordingVideoSourceClient
{
public:
    using RecordingVideoSourceClient::RecordingVideoSourceClient;
    bool addVideoFrame(Poco::AutoPtr<VideoFrame> frame, int unused, kiv::VideoSourceStats* stats, bool flush) override
    {
        if (flush)
            m_full = false;
        if (m_full || m_room == 0)
            return false;
        if (m_room > 0)
            --m_room;
        return RecordingVideoSourceClient::addVideoFrame(frame, unused, stats, flush);
    }
    bool connectedToClient() override { return m_connected; }
    std::atomic<bool> m_full{false};
    std::atomic<bool> m_connected{true};
    /// Frames it takes before it refuses; -1 for no limit.
    std::atomic<int> m_room{-1};
};

struct FullQueueCase
{
    const char* name;
    bool keyFrameOnRequest; ///< the encoder makes a key frame when asked
    bool connected;         ///< the session has its client connection
};

} // namespace

TEST(FrameDistributionTest, ASessionWhoseQueueRefusesAFrameSkipsToTheNextKeyFrame)
{
    const FullQueueCase cases[] = {
        {"screen capture: a key frame is asked for", true, true},
        {"outside encoder: the next scheduled key frame", false, true},
        {"no connection: nothing to skip", true, false},
    };
    for (const FullQueueCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        DistributionRig rig(c.keyFrameOnRequest);
        KeyFrameScheduleSource& source = rig.source;
        QueueingClient slow("slow");
        slow.m_connected = c.connected;
        tessel_test::RecordingVideoSourceClient other("other");
        source.addCaptureSession(&slow);
        source.addCaptureSession(&other);
        std::vector<Poco::AutoPtr<VideoFrame>> sent;
        auto send = [&](int sequence, bool key) {
            sent.push_back(codedFrame(sequence, key));
            source.distributeVideoFrame(sent.back());
        };
        send(1, true);
        send(2, false);
        slow.m_full = true;
        send(3, false); // refused
        EXPECT_EQ(c.keyFrameOnRequest && c.connected, source.takeKeyFrameRequest());
        slow.m_full = false;
        send(4, false);
        send(5, true);
        send(6, false);
        const std::vector<const VideoFrame*> expected =
            c.connected ? std::vector<const VideoFrame*>{sent[0].get(), sent[1].get(), sent[4].get(), sent[5].get()}
                        : std::vector<const VideoFrame*>{sent[0].get(), sent[1].get(), sent[3].get(), sent[4].get(),
                                                         sent[5].get()};
        EXPECT_EQ(expected, handedFrames(slow));
        // The others miss nothing and are never flushed after their start.
        EXPECT_EQ(6u, other.frameCount());
        const auto frames = other.frames();
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_FALSE(frames[i].flush) << i;
        EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
        source.removeCaptureSession(&other);
        source.removeCaptureSession(&slow);
    }
}

TEST(FrameDistributionTest, AResyncingSessionWaitsForTheNextKeyFrame)
{
    for (const bool onRequest : {true, false})
    {
        SCOPED_TRACE(onRequest ? "key frames on request" : "scheduled key frames");
        DistributionRig rig(onRequest);
        KeyFrameScheduleSource& source = rig.source;
        tessel_test::RecordingVideoSourceClient client("client");
        tessel_test::RecordingVideoSourceClient stranger("stranger");
        EXPECT_FALSE(source.resyncAtKeyFrame(&client)) << "not bound";
        source.addCaptureSession(&client);
        source.distributeVideoFrame(codedFrame(1, true));
        source.distributeVideoFrame(codedFrame(2, false));
        EXPECT_TRUE(source.resyncAtKeyFrame(&client));
        EXPECT_FALSE(source.resyncAtKeyFrame(&stranger));
        EXPECT_EQ(onRequest, source.takeKeyFrameRequest());
        source.distributeVideoFrame(codedFrame(3, false));
        EXPECT_EQ(2u, client.frameCount());
        const auto key = codedFrame(4, true);
        source.distributeVideoFrame(key);
        ASSERT_EQ(3u, client.frameCount());
        EXPECT_EQ(key.get(), client.frames()[2].frame.get());
        EXPECT_TRUE(client.frames()[2].flush);
        source.removeCaptureSession(&client);
    }
}

TEST(FrameDistributionTest, AJoinerWhoseQueueTakesOnlyPartOfTheRunWaitsForTheNextKeyFrame)
{
    DistributionRig rig(false);
    QueueingClient joiner("joiner");
    joiner.m_room = 2;
    rig.source.addCaptureSession(&rig.first);
    for (int i = 1; i <= 4; ++i)
        rig.source.distributeVideoFrame(codedFrame(i, i == 1));
    rig.source.addCaptureSession(&joiner);
    EXPECT_EQ(2u, joiner.frameCount()) << "the key frame and one more";
    EXPECT_EQ(1, rig.source.sessionsAwaitingKeyFrame());
    joiner.m_room = -1;
    rig.source.distributeVideoFrame(codedFrame(5, false));
    EXPECT_EQ(2u, joiner.frameCount());
    const auto key = codedFrame(6, true);
    rig.source.distributeVideoFrame(key);
    ASSERT_EQ(3u, joiner.frameCount());
    EXPECT_EQ(key.get(), joiner.frames()[2].frame.get());
    EXPECT_TRUE(joiner.frames()[2].flush);
    rig.source.removeCaptureSession(&joiner);
    rig.source.removeCaptureSession(&rig.first);
}
