// A client that stops its video (a browser does so whenever its page is
// hidden) leaves its source without a viewer. On a real X server, for the
// screen-capture source and the stream source, the source monitor runs its
// passes meanwhile, as the hub has it do once a second, with the shortest
// stall interval: it must not report the idle source as not responding (the
// hub would end the client's session for it), and after play the frames
// come again; the same for a stream paused as slow before it was stopped.

#include "EncoderIntegrationSupport.h"
#include "TestDeadline.h"

#include <functional>
#include <thread>

using namespace capture_test;
using namespace std::chrono_literals;

namespace {

struct StopCase
{
    const char* name;
    bool pausedAsSlowFirst;
};

class IdleVideoSourceIntegration : public EncoderSourceTest
{
protected:
    void TearDown() override
    {
        kiv::VideoSourceFactory::stopMonitor();
        EncoderSourceTest::TearDown();
    }

    /// Two statistics requests with no answer between them: the second
    /// finds the first unanswered and pauses the stream as slow.
    void pauseAsSlow(SessionRig& rig, kiv::VideoCaptureSession* session)
    {
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        kiv::KivMessage request(kiv::KvlCSCom::SVR_STAT_REQUEST);
        ASSERT_TRUE(rig.proxy.waitForMessage(kiv::KvlCSCom::SVR_STAT_REQUEST, request, 10s));
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::CS_SendStatRequest, 0));
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return session->streamStatus() == kiv::CLIENT_SLOW && !session->m_connectedToVS.load(); }, 10s));
    }

    /// Has the source monitor make passes, as the hub asks it once a
    /// second, until it made count of them.
    bool monitorPasses(int count)
    {
        int64_t last = kiv::VideoSourceFactory::m_lastTimeVSMonitored.load();
        int made = 0;
        return tessel_test::waitUntil(
            [&] {
                kiv::VideoSourceFactory::sendMonitorEvent();
                const int64_t now = kiv::VideoSourceFactory::m_lastTimeVSMonitored.load();
                if (now != last)
                {
                    last = now;
                    ++made;
                }
                return made >= count;
            },
            std::chrono::milliseconds(2000 * count));
    }
};

} // namespace

TEST_P(IdleVideoSourceIntegration, AStoppedStreamIsIdleNotStalledAndPlaysAgain)
{
    // The shortest stall interval the setting allows: the monitor would
    // report a source that stands still on its sixth pass.
    auto stallPasses = setting(kiv::VideoSourceFactory::m_vsRestartInactiveVSTimeout, 5);
    // Room for the stop and the answer, which the client owes while hidden.
    auto deadInterval = setting(kiv::QoS::g_clientDeadInterval, 60000);
    const StopCase cases[] = {{"stopped while playing", false}, {"stopped after a pause as slow", true}};
    for (const StopCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        tessel_test::RecordingVideoHub hub;
        MovingPicture picture(WIDTH, HEIGHT);
        SessionRig rig;
        rig.proxy.m_webClient = false;
        SessionClient& client = rig.addSession(0);
        kiv::VideoCaptureSession* session = client.session;
        FrameRecorder frames(*client.socket);
        ASSERT_NO_FATAL_FAILURE(startPlaying(rig, session));
        ASSERT_TRUE(frames.waitForCount(10, 30s)) << frames.count() << " frames";
        // The monitor watches the running source (its first pass only sets its clock).
        ASSERT_TRUE(monitorPasses(2));

        if (row.pausedAsSlowFirst)
        {
            ASSERT_NO_FATAL_FAILURE(pauseAsSlow(rig, session));
        }
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Stop, 0));
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return (session->streamStatus() & kiv::CLIENT_HIDDEN) != 0 && !session->m_connectedToVS.load(); },
            10s));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return session->m_sender->queueLength() == 0; }, 10s));

        // Past the stall interval with no viewer, and some more.
        ASSERT_TRUE(monitorPasses(9));
        EXPECT_TRUE(hub.reports().empty()) << hub.reports().size() << " reports, the first of type "
                                           << kiv::KivEvent::toString(hub.reports().front().first);
        EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CP_Timeout), 0);
        EXPECT_NE(session->state() & kiv::KivThread::THREAD_ACTIVE_MASK, 0);

        if (row.pausedAsSlowFirst)
        {
            // The answer the client owed, as a visible page sends it.
            session->markStatsReceived(0);
            ASSERT_TRUE(tessel_test::waitUntil([&] { return session->streamStatus() == kiv::CLIENT_HIDDEN; }, 10s));
        }
        const std::size_t before = frames.count();
        session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_VS_Play, 0));
        EXPECT_TRUE(frames.waitForCount(before + 10, 30s)) << frames.count() - before << " frames after play";
        EXPECT_EQ(session->streamStatus(), kiv::STREAM_ACTIVE);
        EXPECT_TRUE(hub.reports().empty());

        frames.stop();
        EXPECT_TRUE(session->shutdownVideoCaptureSession());
        kiv::VideoSourceFactory::stopMonitor();
        awaitVideoSourceDeletes();
    }
}

INSTANTIATE_TEST_SUITE_P(IdleSource, IdleVideoSourceIntegration, ::testing::Values("quartz", "stream"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
