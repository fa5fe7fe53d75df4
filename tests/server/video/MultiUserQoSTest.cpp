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
    void interval(int backlog, unsigned int minFrameRate, long long minBitRate, int stable, int served,
                  unsigned int pageFrameRate = 4096)
    {
        m_minPageFrameRate = pageFrameRate;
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
    /// Takes the key-frame request as the source's loop does.
    using VideoSource::takeKeyFrameRequest;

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

TEST(MultiUserQoSTest, APageThatFallsBehindLowersTheSharedStreamAtOnceAndHoldsItsRaises)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 30, 4000000);
    ScriptedVideoSource source(spec, display.get());
    // Not yet settled since the set-up: nothing changes.
    source.interval(0, 30, 4000000, 2, 2, 20);
    EXPECT_FALSE(source.applyMultiUserQoS());
    EXPECT_EQ(30u, source.getVQS().m_frameRate);
    source.settled();
    {
        tessel_test::LogCapture capture("debug");
        source.interval(0, 30, 4000000, 2, 2, 20);
        EXPECT_TRUE(source.applyMultiUserQoS());
        EXPECT_EQ(20u, source.getVQS().m_frameRate);
        EXPECT_EQ(1, source.m_applied);
        EXPECT_TRUE(capture.channel().contains(": (Mu-QoS): Reduced framerate 30 to 20 for a page that falls behind"));
    }
    // Stable sessions that want 30 raise the stream only as far as the page
    // offers, and all the way once it offers any rate.
    const int stable = kiv::QoS::g_qosMultiUserStableInterval.get();
    for (int i = 0; i < 2 * stable; ++i)
    {
        source.interval(0, 30, 4000000, 2, 2, 20);
        EXPECT_FALSE(source.applyMultiUserQoS());
    }
    EXPECT_EQ(20u, source.getVQS().m_frameRate);
    auto raisedWithin = [&](unsigned int page) {
        for (int i = 0; i < stable; ++i)
        {
            source.interval(0, 30, 4000000, 2, 2, page);
            if (source.applyMultiUserQoS())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(raisedWithin(27));
    EXPECT_EQ(27u, source.getVQS().m_frameRate);
    EXPECT_TRUE(raisedWithin(4096));
    EXPECT_EQ(30u, source.getVQS().m_frameRate);
    // An offer below the encoding's least rate lowers it to that rate.
    source.interval(0, 30, 4000000, 2, 2, 0);
    EXPECT_TRUE(source.applyMultiUserQoS());
    EXPECT_EQ(kiv::QoS::minFrameRate(spec.m_streamSpec), source.getVQS().m_frameRate);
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
    source.distributeVideoFrame(codedFrame(5, false));
    source.distributeVideoFrame(codedFrame(6, false));
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_EQ(0u, joiner.spsFrames().size());
    EXPECT_TRUE(source.takeKeyFrameRequest());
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

// A source that numbers its encoders as the stream source does: setUp is
// the loop's set-up of a new encoder, whose frames carry its generation.
class GenerationSource : public ScriptedVideoSource
{
public:
    GenerationSource(VideoQualitySpec& spec, kiv::MacOSDisplayEntry* display, bool newEncoderForNewOutput = true)
        : ScriptedVideoSource(spec, display), m_newEncoderForNewOutput(newEncoderForNewOutput)
    {
    }
    bool doSetup() override
    {
        specForNewEncoder(m_generation);
        return true;
    }
    bool newOutputNeedsNewEncoder() const override { return m_newEncoderForNewOutput; }
    /// A new encoder; the generation of its frames.
    uint32_t setUp()
    {
        EXPECT_TRUE(setup());
        return m_generation;
    }
    /// A frame of the encoder of that generation.
    Poco::AutoPtr<VideoFrame> frame(uint32_t generation, bool key)
    {
        Poco::AutoPtr<VideoFrame> made(new VideoFrame(1280, 720, ++m_sequence));
        made->m_flags = key ? (VideoFrame::FLAG_ID_FRAME | VideoFrame::FLAG_START) : 0;
        made->m_encoderGeneration = generation;
        made->allocateImageDataBuffer(10);
        distributeVideoFrame(made);
        return made;
    }

    const bool m_newEncoderForNewOutput;
    uint32_t m_generation = 0;
    int m_sequence = 0;
};

std::vector<const VideoFrame*> handedFrames(tessel_test::RecordingVideoSourceClient& client, size_t from = 0)
{
    std::vector<const VideoFrame*> result;
    const auto frames = client.frames();
    for (size_t i = from; i < frames.size(); ++i)
        result.push_back(frames[i].frame.get());
    return result;
}

/// No frame after the first was handed over with the queue emptied.
::testing::AssertionResult neverFlushedAfterItsStart(tessel_test::RecordingVideoSourceClient& client)
{
    const auto frames = client.frames();
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i].flush)
            return ::testing::AssertionFailure() << "frame " << i << " of " << frames.size() << " emptied the queue";
    if (client.m_flushes != 0)
        return ::testing::AssertionFailure() << client.m_flushes << " flushes";
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(FrameDistributionTest, RequestsWhileAKeyFrameIsDueShareItAndTheOldEncoderDeliversUntilItsSuccessorDoes)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(9, 125, 8), 10, 0);
    GenerationSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient first("first");
    tessel_test::RecordingVideoSourceClient joiner("joiner");
    tessel_test::RecordingVideoSourceClient late("late");
    const uint32_t old = source.setUp();
    source.addCaptureSession(&first);
    EXPECT_FALSE(source.takeKeyFrameRequest()) << "the new encoder's first picture is a key frame anyway";
    source.frame(old, true);
    source.frame(old, false);

    // A joiner asks; the loop takes the request and restarts the encoder.
    // Another session that asks meanwhile shares that key frame.
    source.addCaptureSession(&joiner);
    EXPECT_TRUE(source.keyFrameOutstanding());
    EXPECT_TRUE(source.takeKeyFrameRequest());
    source.addCaptureSession(&late);
    EXPECT_TRUE(source.resyncAtKeyFrame(&late));
    EXPECT_FALSE(source.takeKeyFrameRequest()) << "a second restart for the same key frame";
    const uint32_t successor = source.setUp();
    EXPECT_GT(successor, old);

    // The old encoder goes on until its successor delivers: the first
    // session gets its frames, those waiting get none of them.
    const auto overlap1 = source.frame(old, false);
    const auto overlap2 = source.frame(old, false);
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_EQ(0u, late.frameCount());
    EXPECT_TRUE(source.resyncAtKeyFrame(&late));
    EXPECT_FALSE(source.takeKeyFrameRequest()) << "still due";
    EXPECT_TRUE(source.keyFrameOutstanding());

    // The successor's first picture: a key frame for every session, the
    // waiting ones with their queues emptied, the first one without.
    const auto key = source.frame(successor, true);
    const auto next = source.frame(successor, false);
    EXPECT_FALSE(source.keyFrameOutstanding());
    EXPECT_EQ((std::vector<const VideoFrame*>{key.get(), next.get()}), handedFrames(joiner));
    EXPECT_EQ((std::vector<const VideoFrame*>{key.get(), next.get()}), handedFrames(late));
    EXPECT_TRUE(joiner.frames()[0].flush);
    EXPECT_EQ((std::vector<const VideoFrame*>{overlap1.get(), overlap2.get(), key.get(), next.get()}),
              handedFrames(first, 2));
    EXPECT_TRUE(neverFlushedAfterItsStart(first));
    EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());

    // Once it is out, a request asks again.
    EXPECT_TRUE(source.resyncAtKeyFrame(&late));
    EXPECT_TRUE(source.takeKeyFrameRequest());
    for (auto* session : {&late, &joiner, &first})
        source.removeCaptureSession(session);
}

TEST(FrameDistributionTest, AKeyFrameOfTheEncoderBeingReplacedServesThoseWaitingWhileTheSuccessorsStaysDue)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    GenerationSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient first("first");
    tessel_test::RecordingVideoSourceClient joiner("joiner");
    const uint32_t old = source.setUp();
    source.addCaptureSession(&first);
    source.frame(old, true);
    source.addCaptureSession(&joiner);
    EXPECT_TRUE(source.takeKeyFrameRequest());
    const uint32_t successor = source.setUp();
    const auto oldKey = source.frame(old, true);
    const auto oldNext = source.frame(old, false);
    EXPECT_EQ((std::vector<const VideoFrame*>{oldKey.get(), oldNext.get()}), handedFrames(joiner));
    EXPECT_TRUE(source.keyFrameOutstanding()) << "the successor's key frame is still on its way";
    EXPECT_TRUE(source.resyncAtKeyFrame(&joiner));
    EXPECT_FALSE(source.takeKeyFrameRequest());
    const auto key = source.frame(successor, true);
    EXPECT_EQ(key.get(), handedFrames(joiner).back());
    EXPECT_FALSE(source.keyFrameOutstanding());
    source.removeCaptureSession(&joiner);
    source.removeCaptureSession(&first);
}

TEST(FrameDistributionTest, AKeyFrameAskedForThatDoesNotComeIsAskedForAgain)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    GenerationSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient first("first");
    tessel_test::RecordingVideoSourceClient joiner("joiner");
    const uint32_t generation = source.setUp();
    source.addCaptureSession(&first);
    source.frame(generation, true);
    source.addCaptureSession(&joiner);
    EXPECT_TRUE(source.takeKeyFrameRequest());
    // The encoder's next picture was no key frame after all.
    source.frame(generation, false);
    EXPECT_EQ(0u, joiner.frameCount());
    EXPECT_TRUE(source.takeKeyFrameRequest());
    // Nobody waits: a late ordinary frame asks for nothing.
    const auto key = source.frame(generation, true);
    EXPECT_EQ(key.get(), handedFrames(joiner).front());
    source.frame(generation, false);
    EXPECT_FALSE(source.takeKeyFrameRequest());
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
        if (m_full)
            return false;
        return RecordingVideoSourceClient::addVideoFrame(frame, unused, stats, flush);
    }
    bool connectedToClient() override { return m_connected; }
    std::atomic<bool> m_full{false};
    std::atomic<bool> m_connected{true};
};

} // namespace

TEST(FrameDistributionTest, ASessionWhoseQueueRefusesAFrameAsksForAKeyFrameOnlyOnceItsQueueHasDrained)
{
    struct Case
    {
        const char* name;
        bool connected; ///< the session has its client connection
    };
    for (const Case c : {Case{"connected", true}, Case{"no connection: nothing to skip", false}})
    {
        SCOPED_TRACE(c.name);
        tessel_test::TestDisplay display(0, 1280, 720);
        VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
        GenerationSource source(spec, display.get());
        QueueingClient slow("slow");
        slow.m_connected = c.connected;
        tessel_test::RecordingVideoSourceClient other("other");
        const uint32_t generation = source.setUp();
        source.addCaptureSession(&slow);
        source.addCaptureSession(&other);
        std::vector<Poco::AutoPtr<VideoFrame>> sent;
        sent.push_back(source.frame(generation, true));
        sent.push_back(source.frame(generation, false));
        // The client stops reading: its queue is full, and stays so.
        slow.m_full = true;
        slow.m_drained = false;
        for (int i = 0; i < 5; ++i)
        {
            sent.push_back(source.frame(generation, false));
            EXPECT_FALSE(source.takeKeyFrameRequest()) << "while its queue holds frames, frame " << i;
        }
        // It reads again: its queue drains, and only then is a key frame asked for.
        slow.m_full = false;
        slow.m_drained = true;
        sent.push_back(source.frame(generation, false));
        EXPECT_EQ(c.connected, source.takeKeyFrameRequest());
        sent.push_back(source.frame(generation, true));
        sent.push_back(source.frame(generation, false));
        const std::vector<const VideoFrame*> expected =
            c.connected ? std::vector<const VideoFrame*>{sent[0].get(), sent[1].get(), sent[8].get(), sent[9].get()}
                        : std::vector<const VideoFrame*>{sent[0].get(), sent[1].get(), sent[7].get(), sent[8].get(),
                                                         sent[9].get()};
        EXPECT_EQ(expected, handedFrames(slow));
        // The others miss nothing and are never flushed after their start.
        EXPECT_EQ(sent.size(), other.frameCount());
        EXPECT_TRUE(neverFlushedAfterItsStart(other));
        EXPECT_EQ(0, source.sessionsAwaitingKeyFrame());
        source.removeCaptureSession(&other);
        source.removeCaptureSession(&slow);
    }
}

TEST(FrameDistributionTest, AResyncingSessionWaitsForTheKeyFrameItAsksFor)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
    GenerationSource source(spec, display.get());
    tessel_test::RecordingVideoSourceClient client("client");
    tessel_test::RecordingVideoSourceClient stranger("stranger");
    const uint32_t generation = source.setUp();
    EXPECT_FALSE(source.resyncAtKeyFrame(&client)) << "not bound";
    source.addCaptureSession(&client);
    source.frame(generation, true);
    source.frame(generation, false);
    EXPECT_TRUE(source.resyncAtKeyFrame(&client));
    EXPECT_FALSE(source.resyncAtKeyFrame(&stranger));
    EXPECT_TRUE(source.takeKeyFrameRequest());
    const auto key = source.frame(generation, true);
    ASSERT_EQ(3u, client.frameCount());
    EXPECT_EQ(key.get(), client.frames()[2].frame.get());
    EXPECT_TRUE(client.frames()[2].flush);
    source.removeCaptureSession(&client);
}

TEST(FrameDistributionTest, ANewOutputSizeOrStreamSpecDropsTheFramesOfTheEncodersStartedBefore)
{
    struct Case
    {
        const char* name;
        void (*change)(VideoQualitySpec&);
        bool newEncoderForNewOutput; ///< the source starts a new encoder for a new output
        bool dropped;                ///< the old encoders' frames are dropped from then on
    };
    const Case cases[] = {
        {"output size",
         [](VideoQualitySpec& s) {
             s.m_outputWidth = 640;
             s.m_outputHeight = 360;
         },
         true, true},
        {"stream spec", [](VideoQualitySpec& s) { s.setEncoding(KivVideoStreamSpec(9, 125, 8)); }, true, true},
        {"frame rate", [](VideoQualitySpec& s) { s.setFrameRate(20); }, true, false},
        {"output size, a source that keeps its encoder",
         [](VideoQualitySpec& s) {
             s.m_outputWidth = 640;
             s.m_outputHeight = 360;
         },
         false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        tessel_test::TestDisplay display(0, 1280, 720);
        VideoQualitySpec spec = specOf(KivVideoStreamSpec(3, 0, 8), 10, 1000000);
        GenerationSource source(spec, display.get(), c.newEncoderForNewOutput);
        tessel_test::RecordingVideoSourceClient client("client");
        const uint32_t old = source.setUp();
        source.addCaptureSession(&client);
        EXPECT_EQ(0u, client.m_firstValidGeneration.load());
        source.frame(old, true);
        source.frame(old, false);
        // A restart for a key frame is under way when the change comes.
        const uint32_t successor = source.setUp();
        source.frame(old, false);

        VideoQualitySpec changed = source.getVQS();
        c.change(changed);
        ASSERT_TRUE(source.updateVSCaptureQualityData(changed));
        EXPECT_EQ(c.dropped ? 1 : 0, client.m_generationFlushes.load()) << "the session's queue emptied";
        if (c.dropped)
        {
            EXPECT_GT(client.m_firstValidGeneration.load(), successor);
        }
        const size_t before = client.frameCount();
        source.frame(old, false);
        source.frame(successor, true);
        EXPECT_EQ(before + (c.dropped ? 0 : 2), client.frameCount());

        // The encoder started with the new spec is what the session gets.
        const uint32_t fresh = source.setUp();
        const auto key = source.frame(fresh, true);
        EXPECT_EQ(key.get(), handedFrames(client).back());
        // A session that binds from now on is told where the valid frames begin.
        tessel_test::RecordingVideoSourceClient joiner("joiner");
        source.addCaptureSession(&joiner);
        EXPECT_EQ(client.m_firstValidGeneration.load(), joiner.m_firstValidGeneration.load());
        source.removeCaptureSession(&joiner);
        source.removeCaptureSession(&client);
    }
}
