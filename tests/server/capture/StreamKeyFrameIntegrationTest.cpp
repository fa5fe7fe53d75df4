// Key frames on the real stream source, for each of its encoder templates:
// the staged "ffmpeg" stand-in encodes a noisy test pattern (every pixel
// changes in every frame, so that a queue fills fast), sessions of separate
// clients read it from real loopback video sockets, and a tap bound to the
// source records every frame it hands out. A client that resyncs, stops and
// plays, joins, or whose queue refused a frame and who reads again gets
// frames again from a key frame, made by a new encoder while the old one goes
// on delivering to the others, who miss nothing and are never flushed; a
// client that stops reading restarts nothing. A new output size that comes
// while such a restart is under way stops the old encoders before it is
// announced.

#include "../video/VideoTestSupport.h"
#include "CaptureTestSupport.h"
#include "ClientJSONMessageEvent.h"
#include "EncoderIntegrationSupport.h"
#include "SourceTap.h"
#include "SpsVuiReader.h"
#include "StreamDecodeSupport.h"
#include "StreamVideoSourceH264.h"
#include "VideoCaptureSessionSender.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

struct EncoderCase
{
    const char* name;
    kiv::KivVideoStreamSpec spec; ///< picks the template: Encoder.libx264, .libx264-lossless-rgb24, ...
};

void PrintTo(const EncoderCase& c, std::ostream* os)
{
    *os << c.name;
}

const EncoderCase ENCODERS[] = {
    {"libx264", kiv::KivVideoStreamSpec(3, 0, 8)},
    {"libx264_lossless_rgb24", kiv::KivVideoStreamSpec(9, 125, 8)},
    {"libx264_lossless_yuv444", kiv::KivVideoStreamSpec(9, 6, 8)},
    {"libx264_visual_lossless", kiv::KivVideoStreamSpec(6, 6, 8)},
};

/// The received frames are, from the first on, frames the source handed out
/// one after the other. (A restarted encoder repeats the pattern's bytes: any
/// place where the first one was handed out may be the start.)
::testing::AssertionResult handedOutWithoutAGap(const std::vector<std::string>& received,
                                                const std::vector<SourceTap::Handed>& handed)
{
    if (received.empty())
        return ::testing::AssertionFailure() << "no frame received";
    std::size_t longest = 0;
    for (std::size_t at = 0; at + received.size() <= handed.size(); ++at)
    {
        std::size_t same = 0;
        while (same < received.size() && handed[at + same].bytes == received[same])
            ++same;
        if (same == received.size())
            return ::testing::AssertionSuccess();
        longest = std::max(longest, same);
    }
    return ::testing::AssertionFailure() << "at most " << longest << " of " << received.size()
                                         << " frames in a row as the source handed them out";
}

class StreamSourceFixture
{
protected:
    static constexpr int WIDTH = 160;
    static constexpr int HEIGHT = 120;

    void start(int width, int height, const char* picture)
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        if (::access("/usr/bin/ffmpeg", X_OK) != 0)
            TESSEL_SKIP("/usr/bin/ffmpeg is not installed");
        tessel_test::videoConfiguration();
        tessel_test::useStagedTools();
        ::setenv("TESSEL_FFMPEG_SOURCE", picture, 1);
        m_display.reset(new tessel_test::TestDisplay(0, width, height));
        kiv::StreamVideoSourceH264::configureInstance();
        kiv::VideoSource::configureInstance();
        ASSERT_TRUE(kiv::StreamVideoSourceH264::configureEncoderParameter());
    }

    void finish()
    {
        if (m_tapped != nullptr)
            m_tapped->removeCaptureSession(&m_tap);
        m_tapped = nullptr;
        m_rigs.clear();
        EXPECT_TRUE(tessel_test::waitUntil(
            [] {
                kiv::VideoSourceFactory::cleanVSDeleteVSJob();
                return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
            },
            30s));
        EXPECT_EQ(0, kiv::VideoSourceFactory::activeVideoSourceCount());
        EXPECT_TRUE(tessel_test::waitUntil([] { return tessel_test::encoderChildren().empty(); }, 10s));
        m_display.reset();
        ::unsetenv("TESSEL_FFMPEG_SOURCE");
    }

    /// A client (its own proxy) with one session for display 0 that asks for spec.
    SessionRig& addClient(const std::string& name, kiv::KivVideoStreamSpec spec, int socketBufferBytes = 0)
    {
        m_rigs.push_back(std::make_unique<SessionRig>(name));
        m_rigs.back()->addSession(0, true, socketBufferBytes);
        kiv::VideoQualitySpec& wanted = session(*m_rigs.back())->m_qosControl.m_vqs;
        wanted.setEncoding(spec);
        // The best quality and a high rate: large frames fill a queue fast.
        wanted.setQuality(1);
        wanted.setAvgBitRate(20000000);
        return *m_rigs.back();
    }
    static kiv::VideoCaptureSession* session(SessionRig& rig) { return rig.clients.front()->session; }
    static Poco::Net::WebSocket& socket(SessionRig& rig) { return *rig.clients.front()->socket; }

    /// The client sets its video up; the session binds a source and announces it (102).
    void setUp(SessionRig& rig)
    {
        const int before = rig.proxy.messageCount(102);
        post(rig, kiv::KivEvent::RC_CPCS_VS_Setup);
        kiv::KivMessage announced(0u);
        ASSERT_TRUE(rig.proxy.waitForMessage(102, announced, 20s, before));
        ASSERT_NE(session(rig)->vsPtr(), nullptr);
    }
    static void post(SessionRig& rig, kiv::KivEvent::KivEventType type)
    {
        session(rig)->addEvent(new kiv::ClientInternalEvent(type, 0));
    }
    void tap(SessionRig& rig)
    {
        m_tapped = session(rig)->vsPtr();
        m_tapped->addCaptureSession(&m_tap);
    }

    tessel_test::XvfbDisplay m_xvfb;
    std::unique_ptr<tessel_test::TestDisplay> m_display;
    SourceTap m_tap;
    kiv::VideoSource* m_tapped = nullptr;
    std::vector<std::unique_ptr<SessionRig>> m_rigs;
};

class StreamKeyFrameIntegration : public StreamSourceFixture, public ::testing::TestWithParam<EncoderCase>
{
protected:
    void SetUp() override { start(WIDTH, HEIGHT, "noise"); }
    void TearDown() override { finish(); }
};

} // namespace

TEST_P(StreamKeyFrameIntegration, EveryClientThatNeedsAKeyFrameGetsOneAndTheOthersMissNothing)
{
    const kiv::KivVideoStreamSpec spec = GetParam().spec;
    SessionRig& first = addClient("Client_1", spec);
    setUp(first);
    tap(first);
    kiv::VideoSource* source = m_tapped;
    ASSERT_EQ(spec, source->getVQS().m_streamSpec);
    FrameRecorder firstReader(socket(first));
    post(first, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(firstReader.waitForCount(5, 60s)) << firstReader.count() << " frames";

    // A joiner: its first frame is a key frame a new encoder made for it.
    SessionRig& joiner = addClient("Client_2", spec);
    setUp(joiner);
    ASSERT_EQ(source, session(joiner)->vsPtr()) << "the joiner shares the running source";
    FrameRecorder joinerReader(socket(joiner));
    int setups = source->setupCount();
    post(joiner, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(joinerReader.waitForCount(5, 60s)) << "the joiner got " << joinerReader.count() << " frames";
    EXPECT_TRUE(isKeyUnit(joinerReader.frames().front())) << "the joiner's first frame";
    EXPECT_LT(setups, source->setupCount()) << "no new encoder for the joiner";
    // From here on the joiner is the other viewer that must miss nothing.
    const int joinerFlushes = session(joiner)->m_sender->flushCount();

    // Resync: frames again from a key frame.
    std::size_t from = firstReader.count();
    post(first, kiv::KivEvent::RC_CS_Resync);
    EXPECT_TRUE(firstReader.waitForKeyFrameRun(from, 5, 60s))
        << "after the resync: " << firstReader.count() - from << " frames, none a key frame with 5 after it";

    // Stop and play: the first frame after play is a key frame.
    post(first, kiv::KivEvent::RC_CS_VS_Stop);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !session(first)->m_connectedToVS.load(); }, 10s));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return session(first)->m_sender->queueLength() == 0; }, 10s));
    // Meanwhile the source goes on; a frame on its way at the stop arrives.
    ASSERT_TRUE(joinerReader.waitForCount(joinerReader.count() + 10, 30s));
    const std::size_t stopped = firstReader.count();
    post(first, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(firstReader.waitForCount(stopped + 5, 60s))
        << "after stop and play: " << firstReader.count() - stopped << " frames";
    EXPECT_TRUE(isKeyUnit(firstReader.frames()[stopped])) << "the first frame after play";

    // A client that stops reading: its queue fills to the bound and refuses
    // a frame. It asks for nothing while its queue holds frames.
    SessionRig& stalled = addClient("Client_3", spec, 65536);
    setUp(stalled);
    kiv::CaptureSessionSender& stalledQueue = *session(stalled)->m_sender;
    post(stalled, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return stalledQueue.queueLength() > 0; }, 60s))
        << "the stalled client's key frame never came";
    ASSERT_TRUE(tessel_test::waitUntil([&] { return source->sessionsAwaitingKeyFrame() > 0; }, 60s))
        << "its queue never refused a frame: " << stalledQueue.queuedBytes() << " bytes queued";
    setups = source->setupCount();
    ASSERT_TRUE(joinerReader.waitForCount(joinerReader.count() + 30, 30s));
    EXPECT_EQ(setups, source->setupCount()) << "encoder restarts while a client does not read";
    EXPECT_GT(stalledQueue.queueLength(), 0u);
    EXPECT_LE(stalledQueue.queuedBytes(), kiv::VideoCaptureSessionSenderThread::VIDEO_MAX_QUEUED_BYTES);

    // It reads again: what its queue held, then, once that has drained, the
    // stream again from a key frame (a new encoder's, or one the encoder
    // made on its own meanwhile), which the decoding below shows.
    const std::size_t held = stalledQueue.queueLength();
    FrameRecorder stalledReader(socket(stalled), 3s);
    ASSERT_TRUE(stalledReader.waitForCount(held + 15, 60s))
        << "the client that read again got " << stalledReader.count() << " frames, " << held << " held";
    EXPECT_LE(source->setupCount(), setups + 1) << "new encoders after it read again";

    firstReader.stop();
    joinerReader.stop();
    stalledReader.stop();
    const auto handed = m_tap.frames();
    const auto firstFrames = firstReader.frames();
    const auto joinerFrames = joinerReader.frames();
    const auto stalledFrames = stalledReader.frames();
    // Where a client skipped to a key frame, its stream still decodes.
    EXPECT_TRUE(decodesCleanly(firstFrames)) << "the first client, " << firstFrames.size() << " frames";
    EXPECT_TRUE(decodesCleanly(stalledFrames))
        << "the client that stopped reading, " << stalledFrames.size() << " frames";
    // The joiner, after its start, missed nothing of what the source handed
    // out through all these restarts, its queue never emptied for another's
    // key frame, and all of it decodes.
    EXPECT_TRUE(decodesCleanly(joinerFrames)) << "the joiner, " << joinerFrames.size() << " frames";
    EXPECT_EQ(joinerFlushes, session(joiner)->m_sender->flushCount());
    EXPECT_TRUE(handedOutWithoutAGap(joinerFrames, handed)) << "the joiner";
    EXPECT_EQ(0, joiner.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed));
    EXPECT_EQ(0, stalled.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed));
}

INSTANTIATE_TEST_SUITE_P(Encoders, StreamKeyFrameIntegration, ::testing::ValuesIn(ENCODERS),
                         [](const ::testing::TestParamInfo<EncoderCase>& info) { return info.param.name; });

namespace {

class StreamNewOutputIntegration : public StreamSourceFixture, public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_hold = m_dir.file("hold");
        ::setenv("TESSEL_FFMPEG_HOLD", m_hold.c_str(), 1);
        start(320, 240, "testsrc");
    }
    void TearDown() override
    {
        release();
        finish();
        ::unsetenv("TESSEL_FFMPEG_HOLD");
    }
    /// The encoders the stand-in starts from now on wait before they capture.
    void hold() { std::ofstream(m_hold.c_str()) << "held\n"; }
    void release() { std::remove(m_hold.c_str()); }

    tessel_test::TempDir m_dir;
    std::string m_hold;
};

} // namespace

TEST_F(StreamNewOutputIntegration, ANewOutputSizeDuringARestartStopsTheOldEncodersBeforeItIsAnnounced)
{
    SessionRig& rig = addClient("Client_1", kiv::KivVideoStreamSpec(3, 0, 8));
    kiv::VideoCaptureSession* client = session(rig);
    // The number the next frame the client receives gets, when each 102 was sent.
    std::mutex mutex;
    std::vector<int> numberAtAnnouncement;
    rig.proxy.m_onControlMessage = [&](const kiv::KivMessage& message) {
        if (message.getMsgType() != 102)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        numberAtAnnouncement.push_back(client->m_frameNumber.load());
    };
    setUp(rig);
    FrameRecorder reader(socket(rig));
    post(rig, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(reader.waitForCount(5, 60s)) << reader.count() << " frames";

    // A new frame rate restarts the encoder (size and stream spec stay); the
    // new one's start-up is held, and the old one goes on delivering meanwhile.
    hold();
    const unsigned rate = client->vsPtr()->getVQS().m_frameRate;
    const std::string change = "{\"ChFr\":" + std::to_string(rate > 10 ? 10 : rate + 2) + "}";
    client->addEvent(new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0, kiv::KivMessage(change)));
    ASSERT_TRUE(tessel_test::waitUntil([] { return tessel_test::encoderChildren().size() == 2; }, 20s))
        << "no second encoder";
    const std::size_t overlapFrom = reader.count();
    ASSERT_TRUE(reader.waitForCount(overlapFrom + 10, 30s)) << "the old encoder stopped delivering";

    // Now a smaller output size is asked for, while the restart is under way.
    const int announced = rig.proxy.messageCount(102);
    ASSERT_EQ(2, announced) << "the set-up's and the new frame rate's";
    client->addEvent(new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0,
                                                     kiv::KivMessage("{\"ChWdh\":160,\"ChHgt\":120}")));
    kiv::KivMessage message(0u);
    ASSERT_TRUE(rig.proxy.waitForMessage(102, message, 20s, announced));
    // The number is taken just after the message is recorded.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return numberAtAnnouncement.size() == static_cast<std::size_t>(announced + 1);
        },
        10s));
    std::size_t firstAfter = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        firstAfter = static_cast<std::size_t>(numberAtAnnouncement.back() - 1);
    }
    release();
    ASSERT_TRUE(reader.waitForCount(firstAfter + 10, 60s))
        << reader.count() << " frames, " << firstAfter << " before the announcement";
    reader.stop();
    const auto frames = reader.frames();

    // The first frame after the announcement is the new encoder's key frame,
    // of the new size.
    ASSERT_TRUE(isKeyUnit(frames[firstAfter])) << "frame " << firstAfter << " of " << frames.size();
    const SpsVui newSize = readSpsVui(frames[firstAfter]);
    ASSERT_TRUE(newSize.found) << newSize.error;
    EXPECT_EQ(160, newSize.width);
    EXPECT_EQ(120, newSize.height);
    const SpsVui oldSize = readSpsVui(frames.front());
    EXPECT_EQ(320, oldSize.width);
    EXPECT_EQ(240, oldSize.height);
    // No frame after it comes from the old encoders: all of them decode, as
    // pictures of the new size.
    const std::vector<std::string> before(frames.begin(), frames.begin() + static_cast<long>(firstAfter));
    const std::vector<std::string> after(frames.begin() + static_cast<long>(firstAfter), frames.end());
    EXPECT_TRUE(decodesCleanly(after)) << after.size() << " frames after the announcement";
    EXPECT_EQ((std::set<std::pair<int, int>>{{160, 120}}), decode(after).sizes);
    // Before it, the old encoder's stream, the frames of the overlap included.
    EXPECT_GE(before.size(), overlapFrom + 10);
    EXPECT_TRUE(decodesCleanly(before)) << before.size() << " frames before the announcement";
    EXPECT_EQ((std::set<std::pair<int, int>>{{320, 240}}), decode(before).sizes);
    EXPECT_TRUE(tessel_test::waitUntil([] { return tessel_test::encoderChildren().size() == 1; }, 10s));
}
