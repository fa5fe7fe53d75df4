// The quality control end to end on a real X server: a video session with
// the screen-capture source and its libx264 encoder, or with the stream
// source and its ffmpeg encoder, streams a moving picture to a client over
// a real socket; the client's statistics reports make the session lower and
// then raise the encoder's frame rate, and the client receives what the
// video parameters announce.

#include "EncoderIntegrationSupport.h"
#include "TestDeadline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

/// Counts the binary frames and bytes a client socket receives.
class FrameMeter
{
public:
    explicit FrameMeter(Poco::Net::WebSocket& socket) : m_socket(socket)
    {
        m_thread = std::thread([this] {
            Poco::Buffer<char> buffer(0);
            m_socket.setReceiveTimeout(Poco::Timespan(0, 200000));
            while (!m_stop.load())
            {
                int flags = 0;
                buffer.resize(0);
                try
                {
                    const int n = m_socket.receiveFrame(buffer, flags);
                    if (n <= 0 &&
                        (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
                        break;
                    if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_BINARY)
                    {
                        ++m_frames;
                        m_bytes += static_cast<long long>(buffer.size());
                    }
                }
                catch (Poco::TimeoutException&)
                {
                }
                catch (Poco::Exception&)
                {
                    break;
                }
            }
        });
    }
    ~FrameMeter()
    {
        m_stop = true;
        m_thread.join();
    }
    /// Frames and bytes per second over the next span.
    void rate(std::chrono::milliseconds span, double& framesPerSecond, double& bytesPerSecond)
    {
        const long long frames = m_frames.load();
        const long long bytes = m_bytes.load();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        framesPerSecond = static_cast<double>(m_frames.load() - frames) / seconds;
        bytesPerSecond = static_cast<double>(m_bytes.load() - bytes) / seconds;
    }

    /// Measures windows of two seconds until the frame rate is within the
    /// tolerance of the expected one (an encoder restarted for a new rate
    /// takes a moment) or the deadline passes; the last window's figures.
    void settledRate(double expected, double tolerance, std::chrono::seconds deadline, double& framesPerSecond,
                     double& bytesPerSecond)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        do
        {
            rate(2s, framesPerSecond, bytesPerSecond);
        } while (std::abs(framesPerSecond - expected) > tolerance && std::chrono::steady_clock::now() < end);
    }

private:
    Poco::Net::WebSocket& m_socket;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_frames{0};
    std::atomic<long long> m_bytes{0};
    std::thread m_thread;
};

/// The parameter is the configured video source type: "quartz" (in-process
/// libx264) or "stream" (an ffmpeg process).
class QoSEncoderIntegration : public EncoderSourceTest
{
protected:
    /// One statistics cycle as the client proxy and the client run it: a
    /// request, the client's answer, one global interval.
    void cycle(SessionRig& rig, kiv::VideoCaptureSession* session, double decodeAvg)
    {
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        kiv::KivMessage request(kiv::KvlCSCom::SVR_STAT_REQUEST);
        ASSERT_TRUE(rig.proxy.waitForMessage(kiv::KvlCSCom::SVR_STAT_REQUEST, request, 10s, m_requests++));
        Report r;
        r.decodeAvg = decodeAvg;
        r.decodeStd = 1.0;
        r.svrFrameNo = request.getIntValue(kiv::KvlCSCom::KIV_SVR_STAT_REQUEST_SVR_FRNO);
        const int sent = session->m_frameNumber.load();
        r.clntFrameNo = sent - 1;
        session->addEvent(new kiv::ClientStatMessageEvent(0, r.message(), sent));
        kiv::incrGlobalIntervalCount();
        // The session has taken the report once the request counts as answered.
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                int64_t response = -1, sendTime = 0;
                int32_t frame = 0, config = 0;
                return session->m_qosControl.m_statRequestStats.newest(response, frame, sendTime, config) &&
                       frame == r.svrFrameNo && response >= 0;
            },
            10s));
    }

    /// A session playing the moving picture under a short dead interval,
    /// its client's frames read, paused as slow: two statistics requests go
    /// out with no answer between them, and the second finds the first
    /// unanswered. Then then runs with the rig, the session, the time of the
    /// first request and the dead interval in ms.
    void whilePausedAsSlow(const std::function<void(SessionRig&, kiv::VideoCaptureSession*,
                                                    std::chrono::steady_clock::time_point, int)>& then)
    {
        // Long enough that a loaded machine still pauses before it runs out.
        const int deadMs = static_cast<int>(std::min<long long>(tessel_test::scaled(3000ms).count(), 60000));
        auto deadInterval = setting(kiv::QoS::g_clientDeadInterval, deadMs);
        MovingPicture picture(WIDTH, HEIGHT);
        SessionRig rig;
        rig.proxy.m_webClient = false;
        SessionClient& client = rig.addSession(0);
        kiv::VideoCaptureSession* session = client.session;
        FrameRecorder recorder(*client.socket);
        ASSERT_NO_FATAL_FAILURE(startPlaying(rig, session));

        const auto firstRequest = std::chrono::steady_clock::now();
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        kiv::KivMessage request(kiv::KvlCSCom::SVR_STAT_REQUEST);
        ASSERT_TRUE(rig.proxy.waitForMessage(kiv::KvlCSCom::SVR_STAT_REQUEST, request, 10s, m_requests++));
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return session->streamStatus() == kiv::CLIENT_SLOW && !session->m_connectedToVS.load(); }, 10s));
        then(rig, session, firstRequest, deadMs);
    }

    /// The frame rate of the newest video parameters message.
    int announcedFrameRate(SessionRig& rig)
    {
        const int count = rig.proxy.messageCount(kiv::KvlCSCom::SVR_VS_PARAM);
        kiv::KivMessage message(kiv::KvlCSCom::SVR_VS_PARAM);
        if (count == 0 || !rig.proxy.waitForMessage(kiv::KvlCSCom::SVR_VS_PARAM, message, 1s, count - 1))
            return -1;
        return message.getIntValue(kiv::KvlCSCom::KIV_SVR_VS_PARAM_FRAMERATE);
    }

    int m_requests = 0;
};

} // namespace

TEST_P(QoSEncoderIntegration, SlowClientReportsLowerTheEncoderAndGoodOnesRaiseItAgain)
{
    MovingPicture picture(WIDTH, HEIGHT);
    SessionRig rig;
    rig.proxy.m_webClient = false;
    SessionClient& client = rig.addSession(0);
    kiv::VideoCaptureSession* session = client.session;
    ASSERT_NO_FATAL_FAILURE(startPlaying(rig, session));
    FrameMeter meter(*client.socket);

    kiv::VideoSource* source = session->m_VideoSourceInterface->videoSource();
    ASSERT_NE(source, nullptr);
    const unsigned int startRate = source->getVQS().m_frameRate;
    ASSERT_GE(startRate, 20u);
    // Let the encoder run at its start rate, then measure.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return session->m_frameNumber.load() > 30; }, 30s));
    double fastFps = 0, fastBytes = 0;
    meter.rate(3s, fastFps, fastBytes);
    ASSERT_GT(fastFps, startRate * 0.5) << "frames per second at " << startRate << " fps";

    // A client that needs 150 ms per frame: its reports force reductions.
    for (int i = 0; i < 40 && source->getVQS().m_frameRate > 8; ++i)
        cycle(rig, session, 150.0);
    const unsigned int lowRate = source->getVQS().m_frameRate;
    ASSERT_LE(lowRate, 8u) << "source still at " << lowRate;
    // The source takes the new quality first, then the session announces it.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return announcedFrameRate(rig) == static_cast<int>(lowRate); }, 10s))
        << announcedFrameRate(rig);
    // What arrives once the encoder runs at its new rate.
    double slowFps = 0, slowBytes = 0;
    meter.settledRate(lowRate, lowRate * 0.25 + 1.0, 30s, slowFps, slowBytes);
    EXPECT_NEAR(slowFps, lowRate, lowRate * 0.25 + 1.0) << "announced " << lowRate << " fps";
    EXPECT_LT(slowFps, fastFps * 0.6);
    EXPECT_LT(slowBytes, fastBytes);

    // Good reports (5 ms per frame) raise the rate again, step by step.
    for (int i = 0; i < 40 && source->getVQS().m_frameRate < 15; ++i)
        cycle(rig, session, 5.0);
    const unsigned int raised = source->getVQS().m_frameRate;
    EXPECT_GE(raised, 15u);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return announcedFrameRate(rig) == static_cast<int>(raised); }, 10s))
        << announcedFrameRate(rig);
    double againFps = 0, againBytes = 0;
    meter.settledRate(raised, raised * 0.25 + 1.0, 30s, againFps, againBytes);
    EXPECT_NEAR(againFps, raised, raised * 0.25 + 1.0) << "announced " << raised << " fps";
    EXPECT_GT(againBytes, slowBytes);
    std::printf(
        "%s: encoder at %u fps: %.1f fps %.0f B/s; at %u fps: %.1f fps %.0f B/s; raised to %u fps: %.1f fps %.0f B/s\n",
        GetParam().c_str(), startRate, fastFps, fastBytes, lowRate, slowFps, slowBytes, raised, againFps, againBytes);

    EXPECT_TRUE(session->shutdownVideoCaptureSession());
}

// A client that answers a statistics request with a bare acknowledgement at
// once, before the session has gone on from sending it: every request counts
// as answered, so the session never pauses the stream as slow.
TEST_P(QoSEncoderIntegration, AnAnswerThatOvertakesItsRequestKeepsTheStreamGoing)
{
    MovingPicture picture(WIDTH, HEIGHT);
    SessionRig rig;
    rig.proxy.m_webClient = false;
    std::atomic<kiv::VideoCaptureSession*> answering{nullptr};
    rig.proxy.m_onControlMessage = [&answering](const kiv::KivMessage& message) {
        kiv::VideoCaptureSession* target = answering.load();
        if (target != nullptr && message.getMsgType() == kiv::KvlCSCom::SVR_STAT_REQUEST)
            target->markStatsReceived(0);
    };
    SessionClient& client = rig.addSession(0);
    kiv::VideoCaptureSession* session = client.session;
    answering = session;
    ASSERT_NO_FATAL_FAILURE(startPlaying(rig, session));

    for (int i = 0; i < 3; ++i)
    {
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        kiv::KivMessage request(kiv::KvlCSCom::SVR_STAT_REQUEST);
        ASSERT_TRUE(rig.proxy.waitForMessage(kiv::KvlCSCom::SVR_STAT_REQUEST, request, 10s, i)) << "request " << i;
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                int64_t response = -1, sendTime = 0;
                int32_t frame = 0, config = 0;
                return session->m_qosControl.m_statRequestStats.newest(response, frame, sendTime, config) &&
                       response >= 0;
            },
            10s))
            << "request " << i << " stays unanswered";
    }
    EXPECT_EQ(session->streamStatus(), kiv::STREAM_ACTIVE);
    EXPECT_TRUE(session->m_connectedToVS.load());
    EXPECT_TRUE(session->shutdownVideoCaptureSession());
}

// A stream paused as slow gets no further requests; a client that never
// answers the one it owes is dropped once the dead interval has run out, as
// it would be unpaused, instead of holding its session and socket for good.
TEST_P(QoSEncoderIntegration, AClientPausedAsSlowThatNeverAnswersIsDroppedAfterTheDeadInterval)
{
    tessel_test::LogCapture log("debug");
    whilePausedAsSlow([&](SessionRig& rig, kiv::VideoCaptureSession* session,
                          std::chrono::steady_clock::time_point firstRequest, int deadMs) {
        ASSERT_TRUE(tessel_test::waitUntil([&] { return rig.proxy.eventCount(kiv::KivEvent::CP_Timeout) > 0; },
                                           std::chrono::milliseconds(deadMs) + 10s))
            << "a silent client paused as slow is never dropped";
        EXPECT_GE(std::chrono::steady_clock::now() - firstRequest, std::chrono::milliseconds(deadMs))
            << "dropped before its request's dead interval ran out";
        EXPECT_TRUE(log.channel().contains(session->id() + ": Disconnecting unreachable client after " +
                                           std::to_string(deadMs) + " ms"));
        // The session's own loop ends with it and lets the socket go.
        ASSERT_TRUE(tessel_test::waitUntil([&] { return session->m_terminated.load(); }, 10s));
        EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 1);
        EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CP_Timeout), 1);
    });
    awaitVideoSourceDeletes();
}

// A client that answers while paused as slow is resumed, and the dead
// interval of the request it answered no longer counts against it.
TEST_P(QoSEncoderIntegration, AClientPausedAsSlowThatAnswersLateIsResumedAndKept)
{
    whilePausedAsSlow([&](SessionRig& rig, kiv::VideoCaptureSession* session,
                          std::chrono::steady_clock::time_point firstRequest, int deadMs) {
        // The bare acknowledgement, as the control receive thread hands it on.
        session->markStatsReceived(0);
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return session->streamStatus() == kiv::STREAM_ACTIVE && session->m_connectedToVS.load(); }, 10s));
        const int32_t resumedAt = session->m_frameNumber.load();
        EXPECT_TRUE(tessel_test::waitUntil([&] { return session->m_frameNumber.load() > resumedAt + 5; }, 30s))
            << "no frames after the resume";

        // Past the dead interval of the request it answered, and on.
        const auto past = firstRequest + std::chrono::milliseconds(deadMs) + 1500ms;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(past - std::chrono::steady_clock::now());
        EXPECT_FALSE(rig.proxy.waitForEvent(kiv::KivEvent::CP_Timeout, std::max(left, 0ms)));
        EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 0);
        EXPECT_EQ(session->streamStatus(), kiv::STREAM_ACTIVE);
        EXPECT_TRUE(session->m_connectedToVS.load());
        EXPECT_TRUE(session->shutdownVideoCaptureSession());
    });
}

INSTANTIATE_TEST_SUITE_P(QoSEncoder, QoSEncoderIntegration, ::testing::Values("quartz", "stream"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
