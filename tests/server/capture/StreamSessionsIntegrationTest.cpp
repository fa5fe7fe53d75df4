// Video sessions on the real stream source: the staged "ffmpeg" stand-in
// encodes a generated test pattern (lavfi) or the Xvfb screen, the source
// hands its access units to sessions of two clients, and each client reads
// them from a real loopback video socket. A tap bound to the same source
// records every frame the source hands out, in order, so that what the
// clients receive can be compared with it byte for byte.

#include "../video/VideoTestSupport.h"
#include "CaptureTestSupport.h"
#include "ClientJSONMessageEvent.h"
#include "EncoderIntegrationSupport.h"
#include "QoS.h"
#include "SourceTap.h"
#include "StreamDecodeSupport.h"
#include "StreamVideoSourceH264.h"
#include "VideoCaptureSessionSender.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace capture_test;
using namespace std::chrono_literals;
using FrameReader = FrameRecorder;

namespace {

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

class StreamSessionsIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        if (::access("/usr/bin/ffmpeg", X_OK) != 0)
            TESSEL_SKIP("/usr/bin/ffmpeg is not installed");
        tessel_test::videoConfiguration();
        tessel_test::useStagedTools();
        ::setenv("TESSEL_FFMPEG_SOURCE", "testsrc", 1);
        m_display.reset(new tessel_test::TestDisplay(0, WIDTH, HEIGHT));
        kiv::StreamVideoSourceH264::configureInstance();
        kiv::VideoSource::configureInstance();
        ASSERT_TRUE(kiv::StreamVideoSourceH264::configureEncoderParameter());
    }

    /// Released video sources are deleted by jobs of their own, which log:
    /// a test that captures the log and releases a source waits for them
    /// before its capture ends.
    static bool sourceDeletesDone()
    {
        return tessel_test::waitUntil(
            [] {
                kiv::VideoSourceFactory::cleanVSDeleteVSJob();
                return kiv::VideoSourceFactory::pendingDeleteJobCount() == 0;
            },
            30s);
    }

    void TearDown() override
    {
        untap();
        m_rigs.clear();
        EXPECT_TRUE(sourceDeletesDone());
        EXPECT_EQ(0, kiv::VideoSourceFactory::activeVideoSourceCount());
        EXPECT_TRUE(tessel_test::waitUntil([] { return tessel_test::encoderChildren().empty(); }, 10s));
        m_display.reset();
        ::unsetenv("TESSEL_FFMPEG_SOURCE");
    }

    /// A client (its own proxy) with one session for display 0.
    SessionRig& addClient(const std::string& name, int socketBufferBytes = 0)
    {
        m_rigs.push_back(std::make_unique<SessionRig>(name));
        m_rigs.back()->addSession(0, true, socketBufferBytes);
        return *m_rigs.back();
    }
    static SessionClient& sessionOf(SessionRig& rig) { return *rig.clients.front(); }

    /// The client sets its video up; the session binds a source and
    /// announces it (102).
    void setUp(SessionRig& rig)
    {
        const int before = rig.proxy.messageCount(102);
        sessionOf(rig).session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CPCS_VS_Setup, 0));
        kiv::KivMessage announced(0u);
        ASSERT_TRUE(rig.proxy.waitForMessage(102, announced, 20s, before));
        ASSERT_NE(sessionOf(rig).session->vsPtr(), nullptr);
    }
    void post(SessionRig& rig, kiv::KivEvent::KivEventType type)
    {
        sessionOf(rig).session->addEvent(new kiv::ClientInternalEvent(type, 0));
    }
    void tap(SessionRig& rig)
    {
        m_tapped = sessionOf(rig).session->vsPtr();
        m_tapped->addCaptureSession(&m_tap);
    }
    void untap()
    {
        if (m_tapped != nullptr)
            m_tapped->removeCaptureSession(&m_tap);
        m_tapped = nullptr;
    }

    tessel_test::XvfbDisplay m_xvfb;
    std::unique_ptr<tessel_test::TestDisplay> m_display;
    SourceTap m_tap;
    kiv::VideoSource* m_tapped = nullptr;
    std::vector<std::unique_ptr<SessionRig>> m_rigs;
};

} // namespace

TEST_F(StreamSessionsIntegration, TwoClientsGetTheSameFramesAndALateJoinerStartsAtAReference)
{
    SessionRig& first = addClient("Client_1");
    setUp(first);
    tap(first);
    FrameReader firstReader(*sessionOf(first).socket);
    post(first, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(firstReader.waitForCount(15, 60s)) << firstReader.count() << " frames";

    SessionRig& second = addClient("Client_2");
    const std::size_t handedBeforeJoin = m_tap.count();
    setUp(second);
    EXPECT_EQ(sessionOf(second).session->vsPtr(), m_tapped) << "the second client shares the running source";
    FrameReader secondReader(*sessionOf(second).socket);
    post(second, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(secondReader.waitForCount(30, 60s)) << secondReader.count() << " frames";
    firstReader.stop();
    secondReader.stop();
    EXPECT_EQ(1u, tessel_test::encoderChildren().size()) << "one encoder serves both";

    const auto handed = m_tap.frames();
    const auto one = firstReader.frames();
    const auto two = secondReader.frames();
    EXPECT_TRUE(followsTheSource(one, handed));
    // The joiner starts at a key frame made after it joined (a new encoder's
    // first), then gets what the source hands out.
    EXPECT_TRUE(followsTheSource(two, handed, handedBeforeJoin));
    // Both begin with a reference: parameter sets and an IDR slice.
    EXPECT_TRUE(isKeyUnit(one.front()));
    EXPECT_TRUE(isKeyUnit(two.front())) << "the late joiner's first frame";
    // The frames both received are the same access units.
    std::size_t common = 0;
    for (const std::string& frame : two)
        common += std::find(one.begin(), one.end(), frame) != one.end() ? 1 : 0;
    EXPECT_GE(common, 20u);

    // A frame rate asked for on the shared source is that client's ceiling,
    // taken without a warning; a request that changes more than the frame
    // rate is refused with a warning to that client. Neither announces new
    // parameters.
    tessel_test::LogCapture log("debug");
    const int announced = second.proxy.messageCount(102);
    sessionOf(second).session->addEvent(
        new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0, kiv::KivMessage("{\"ChFr\":12}")));
    ASSERT_TRUE(log.channel().waitFor("VideoSource using new parameter set", 10s));
    EXPECT_TRUE(second.proxy.warnings().empty());
    EXPECT_EQ(12u, sessionOf(second).session->frameRateCeiling());
    log.channel().clear();
    sessionOf(second).session->addEvent(new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0,
                                                                        kiv::KivMessage("{\"ChFr\":20,\"ChQt\":40}")));
    ASSERT_TRUE(log.channel().waitFor("VideoSource using old parameter set", 10s));
    EXPECT_EQ(12u, sessionOf(second).session->frameRateCeiling());
    const auto warnings = second.proxy.warnings();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(30, warnings[0].code);
    EXPECT_TRUE(warnings[0].set);
    EXPECT_EQ(announced, second.proxy.messageCount(102));
}

TEST_F(StreamSessionsIntegration, ASlowClientDoesNotSlowAFastOneItsQueueStaysBoundedInBytesAndItResumesAtAKeyFrame)
{
    SessionRig& fast = addClient("Client_1");
    // The slow client's kernel buffers are small, so its server-side writes
    // block after a few frames and the rest piles up in its queue.
    SessionRig& slow = addClient("Client_2", 4096);
    sessionOf(fast).session->m_qosControl.m_vqs.setFrameRate(30);
    setUp(fast);
    tap(fast);
    kiv::VideoSource* source = m_tapped;
    FrameReader fastReader(*sessionOf(fast).socket);
    post(fast, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(fastReader.waitForCount(10, 60s));
    setUp(slow);
    post(slow, kiv::KivEvent::RC_CS_VS_Play);

    // The slow client does not read. Its queue fills up to the byte bound;
    // the frame it refuses makes it wait for the next key frame.
    kiv::CaptureSessionSender& queue = *sessionOf(slow).session->m_sender;
    const std::size_t bound = kiv::VideoCaptureSessionSenderThread::VIDEO_MAX_QUEUED_BYTES;
    EXPECT_EQ(bound, queue.maxQueuedBytes());
    std::size_t maxBytes = 0;
    std::size_t maxLength = 0;
    auto sample = [&] {
        maxBytes = std::max(maxBytes, queue.queuedBytes());
        maxLength = std::max(maxLength, queue.queueLength());
    };
    const std::size_t handedBefore = m_tap.count();
    const std::size_t fastBefore = fastReader.count();
    const auto start = std::chrono::steady_clock::now();
    // Its first frame, the key frame it joined at, is queued first.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return queue.queueLength() > 0; }, 60s));
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            sample();
            return source->sessionsAwaitingKeyFrame() > 0;
        },
        120s))
        << "the slow client's queue reached " << maxBytes << " bytes, " << maxLength << " frames";
    // Some more frames meet the full queue; a client that does not read
    // asks for no key frame, so the encoder is not restarted for it.
    const int setups = source->setupCount();
    const std::size_t handedAtFull = m_tap.count();
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            sample();
            return m_tap.count() >= handedAtFull + 90;
        },
        60s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t handed = m_tap.count() - handedBefore;
    // Frames still in flight to the fast client are allowed for.
    ASSERT_TRUE(fastReader.waitForCount(fastBefore + handed - 5, 10s));
    fastReader.stop();
    EXPECT_LE(maxBytes, bound);
    EXPECT_TRUE(followsTheSource(fastReader.frames(), m_tap.frames()));
    std::printf("slow client: queue peaked at %zu frames / %zu bytes; the fast client received %zu frames of %zu "
                "handed out in %.1f s\n",
                maxLength, maxBytes, fastReader.count() - fastBefore, handed, seconds);
    EXPECT_EQ(0, fast.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed));
    EXPECT_EQ(setups, source->setupCount()) << "encoder starts while the slow client did not read";

    // The slow client reads again: what it held, then, once its queue has
    // drained, the stream again from a key frame (from at most one restart
    // of the encoder); all of it decodes.
    FrameReader slowReader(*sessionOf(slow).socket, 3s);
    const std::size_t handedAtRead = m_tap.count();
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            const auto frames = slowReader.frames();
            const auto all = m_tap.frames();
            // Received a frame the source handed out after the reading began.
            for (std::size_t i = handedAtRead; i < all.size(); ++i)
                if (!frames.empty() && all[i].bytes == frames.back())
                    return true;
            return false;
        },
        60s))
        << slowReader.count() << " frames read, " << queue.queueLength() << " queued, "
        << source->sessionsAwaitingKeyFrame() << " waiting, "
        << slow.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed) << " closed";
    slowReader.stop();
    const auto slowFrames = slowReader.frames();
    EXPECT_TRUE(followsTheSource(slowFrames, m_tap.frames()));
    EXPECT_TRUE(decodesCleanly(slowFrames)) << slowFrames.size() << " frames";
    // A key frame the encoder made on its own meanwhile may have served it.
    EXPECT_LE(source->setupCount(), setups + 1) << "encoder starts";
    EXPECT_EQ(0, slow.proxy.eventCount(kiv::KivEvent::CS_ConnectionClosed));
}

TEST_F(StreamSessionsIntegration, PauseResyncAndStop)
{
    tessel_test::LogCapture log("debug");
    SessionRig& rig = addClient("Client_1");
    SessionClient& client = sessionOf(rig);
    setUp(rig);
    tap(rig);
    FrameReader reader(*client.socket);
    post(rig, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(reader.waitForCount(10, 60s));

    // Resync: the client gets nothing more until a key frame, made for it
    // by one restart of the encoder, then the stream goes on from there.
    const int setups = m_tapped->setupCount();
    const std::size_t resyncAt = reader.count();
    post(rig, kiv::KivEvent::RC_CS_Resync);
    ASSERT_TRUE(log.channel().waitFor("(VSLC) => Client requests resync, waiting for the next key frame", 10s));
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            const auto received = reader.frames();
            for (std::size_t i = resyncAt; i < received.size(); ++i)
                if (isKeyUnit(received[i]))
                    return received.size() >= i + 3;
            return false;
        },
        20s));
    EXPECT_EQ(setups + 1, m_tapped->setupCount()) << "encoder starts";
    EXPECT_EQ(kiv::STREAM_ACTIVE, client.session->streamStatus());

    // Stop: the session leaves the source, nothing more reaches the client
    // while the source goes on.
    log.channel().clear();
    post(rig, kiv::KivEvent::RC_CS_VS_Stop);
    ASSERT_TRUE(log.channel().waitFor("Client video paused.", 10s));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return client.session->streamStatus() == kiv::CLIENT_HIDDEN; }, 5s));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return client.session->m_sender->queueLength() == 0; }, 10s));
    std::size_t stopped = reader.count();
    const std::size_t handedAtStop = m_tap.count();
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_tap.count() >= handedAtStop + 15; }, 30s));
    // A frame already in the socket when the stop took effect may still come.
    EXPECT_LE(reader.count(), stopped + 1);
    stopped = reader.count();

    // Play: frames flow again, as the source hands them out.
    log.channel().clear();
    post(rig, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(log.channel().waitFor("Started video source", 10s));
    EXPECT_EQ(kiv::STREAM_ACTIVE, client.session->streamStatus());
    ASSERT_TRUE(reader.waitForCount(stopped + 10, 30s));

    // The client's pause (its proxy's video pause): the source keeps the
    // session bound but hands it only start frames as its reference; after
    // the pause the frames flow again.
    rig.proxy.m_paused = true;
    const std::size_t handedAtPause = m_tap.count();
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_tap.count() >= handedAtPause + 3; }, 20s));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return client.session->m_sender->queueLength() == 0; }, 10s));
    const std::size_t paused = reader.count();
    const std::size_t handedInPause = m_tap.count();
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_tap.count() >= handedInPause + 15; }, 30s));
    EXPECT_LE(reader.count(), paused + 1);
    const std::size_t resumedFrom = reader.count();
    rig.proxy.m_paused = false;
    ASSERT_TRUE(reader.waitForCount(resumedFrom + 10, 30s));
    reader.stop();

    const auto frames = reader.frames();
    EXPECT_TRUE(isKeyUnit(frames.front()));
    // After play and after the pause the client starts again at a key frame.
    EXPECT_TRUE(isKeyUnit(frames.at(stopped))) << "first frame after play";
    EXPECT_TRUE(isKeyUnit(frames.at(resumedFrom))) << "first frame after the pause";
    // Every frame, before and after stop and pause, is one the source handed
    // out, in order; after play and after the pause the client starts again
    // at a new encoder's key frame, whose bytes (of the same test pattern)
    // may be those of one it had before.
    const auto handed = m_tap.frames();
    std::size_t next = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        std::size_t at = next;
        while (at < handed.size() && handed[at].bytes != frames[i])
            ++at;
        if (at == handed.size() && (i == stopped || i == resumedFrom))
        {
            at = 0;
            while (at < handed.size() && !(handed[at].start && handed[at].bytes == frames[i]))
                ++at;
        }
        ASSERT_LT(at, handed.size()) << "frame " << i << " is not one the source handed out after " << next;
        next = at + 1;
    }
}

namespace {

struct QualityCase
{
    const char* name;
    const char* message;
    bool adopted;     ///< "VideoSource using new parameter set"
    int member;       ///< 0: no new 102; else the 102 member checked below
    int value;        ///< its value in the new 102
    int warning;      ///< warning code posted to the proxy, or 0
    const char* line; ///< a log line the request leaves, or ""
};

const char* const ANNOUNCED_MEMBER[] = {"", "SrvVSFr", "SrvVSQual"};

} // namespace

TEST_F(StreamSessionsIntegration, QualityChangesAreAcceptedOrRefused)
{
    // Applied one after the other to one client alone on its source.
    const QualityCase cases[] = {
        {"frame rate", "{\"ChFr\":15}", true, 1, 15, 0, "Changed frame rate to 15"},
        {"quality above the worst allowed", "{\"ChQt\":60}", true, 2, 51, 0, "60 adjusting quality to 51"},
        {"quality below the best allowed", "{\"ChQt\":-3}", true, 2, 1, 0, "-3 adjusting quality to 1"},
        {"nothing asked", "{}", false, 0, 0, 0, ""},
        {"quality that is no number", "{\"ChQt\":\"fine\"}", false, 0, 0, 0,
         "Retrieved invalid value for ChQt (KIV_CLNT_PARAM_CHANGE_QTY)"},
        {"10-bit stream on an 8-bit display", "{\"VConf\":\"3,0,10\"}", false, 0, 0, 18, ""},
        {"encoding the encoder cannot make", "{\"VConf\":\"20,0,8\"}", false, 0, 0, 17, ""},
    };
    tessel_test::setVideoSetting(kiv::QoS::g_qosEnabled, true);
    tessel_test::LogCapture log("debug");
    SessionRig& rig = addClient("Client_1");
    setUp(rig);
    FrameReader reader(*sessionOf(rig).socket);
    post(rig, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(reader.waitForCount(5, 60s));

    for (const QualityCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.channel().clear();
        const int announced = rig.proxy.messageCount(102);
        const std::size_t warned = rig.proxy.warnings().size();
        sessionOf(rig).session->addEvent(
            new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0, kiv::KivMessage(c.message)));
        ASSERT_TRUE(log.channel().waitFor(
            c.adopted ? "VideoSource using new parameter set" : "VideoSource using old parameter set", 10s));
        if (c.member != 0)
        {
            kiv::KivMessage message(0u);
            ASSERT_TRUE(rig.proxy.waitForMessage(102, message, 5s, announced));
            EXPECT_EQ(c.value, message.getIntValue(ANNOUNCED_MEMBER[c.member]));
            EXPECT_EQ(announced + 1, message.getIntValue("SrvVSCnfNo"));
        }
        else
        {
            EXPECT_EQ(announced, rig.proxy.messageCount(102));
        }
        const auto warnings = rig.proxy.warnings();
        if (c.warning != 0)
        {
            ASSERT_EQ(warned + 1, warnings.size());
            EXPECT_EQ(c.warning, warnings.back().code);
        }
        else
        {
            EXPECT_EQ(warned, warnings.size());
        }
        if (*c.line != '\0')
        {
            EXPECT_TRUE(log.channel().contains(c.line)) << c.line;
        }
    }
    // The stream goes on at the changed parameters.
    const std::size_t before = reader.count();
    EXPECT_TRUE(reader.waitForCount(before + 5, 30s));
    EXPECT_TRUE(sourceDeletesDone());
}

TEST_F(StreamSessionsIntegration, LosslessWithoutQoSIsAdoptedWithAWarningAndANewSetUp)
{
    struct QoSOff
    {
        QoSOff() { tessel_test::setVideoSetting(kiv::QoS::g_qosEnabled, false); }
        ~QoSOff() { tessel_test::setVideoSetting(kiv::QoS::g_qosEnabled, true); }
    } qosOff;
    tessel_test::LogCapture log("debug");
    SessionRig& rig = addClient("Client_1");
    setUp(rig);
    FrameReader reader(*sessionOf(rig).socket);
    post(rig, kiv::KivEvent::RC_CS_VS_Play);
    ASSERT_TRUE(reader.waitForCount(3, 60s));
    const int announced = rig.proxy.messageCount(102);
    log.channel().clear();
    sessionOf(rig).session->addEvent(new kiv::ClientJSONMessageEvent(kiv::KivEvent::RC_CS_ParamChange, 0,
                                                                     kiv::KivMessage("{\"VConf\":\"9,125,8\"}")));
    ASSERT_TRUE(log.channel().waitFor("VideoSource using new parameter set", 10s));
    const auto warnings = rig.proxy.warnings();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(31, warnings[0].code);
    EXPECT_TRUE(warnings[0].set);
    // The session left its source and set the stream up again with the new spec.
    kiv::KivMessage message(0u);
    ASSERT_TRUE(rig.proxy.waitForMessage(102, message, 30s, announced));
    EXPECT_EQ("9,125,8", message.getStringValue("VConf"));
    EXPECT_EQ(announced + 1, message.getIntValue("SrvVSCnfNo"));
    EXPECT_TRUE(sourceDeletesDone());
}
