// The video capture session's own rules: its names, the pause state
// machine, the shutdown wait and the end of its loop.

#include "QoSTestSupport.h"

#include <gtest/gtest.h>

using namespace capture_test;
using namespace std::chrono_literals;
using kiv::VCSStreamStatus;

namespace {

struct PauseCase
{
    VCSStreamStatus from;
    bool pause;
    VCSStreamStatus reason;
    VCSStreamStatus to;
    const char* line; ///< the debug line of a change that is refused, or ""
};

class PauseStateTest : public ::testing::TestWithParam<PauseCase>
{
};

} // namespace

TEST_P(PauseStateTest, Transition)
{
    const PauseCase& c = GetParam();
    tessel_test::LogCapture log("debug");
    SessionRig rig;
    SessionClient& client = rig.addSession(0, false);
    client.session->m_streamStatus = c.from;
    if (c.pause)
        client.session->pauseVSStream(c.reason);
    else
        client.session->unpauseVSStream(c.reason);
    EXPECT_EQ(client.session->streamStatus(), c.to);
    if (*c.line != '\0')
    {
        EXPECT_TRUE(log.channel().contains(std::string("Client_7 (Video, CS 0): ") + c.line)) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    VideoCaptureSession, PauseStateTest,
    ::testing::Values(PauseCase{kiv::STREAM_ACTIVE, true, kiv::CLIENT_HIDDEN, kiv::CLIENT_HIDDEN, ""},
                      PauseCase{kiv::STREAM_ACTIVE, true, kiv::CLIENT_SLOW, kiv::CLIENT_SLOW, ""},
                      PauseCase{kiv::STREAM_ACTIVE, false, kiv::CLIENT_HIDDEN, kiv::STREAM_ACTIVE,
                                "Can't remove CLIENT_HIDDEN in state STREAM_ACTIVE."},
                      PauseCase{kiv::STREAM_ACTIVE, false, kiv::CLIENT_SLOW, kiv::STREAM_ACTIVE,
                                "Can't remove CLIENT_SLOW in state STREAM_ACTIVE."},
                      PauseCase{kiv::CLIENT_HIDDEN, true, kiv::CLIENT_HIDDEN, kiv::CLIENT_HIDDEN,
                                "State CLIENT_HIDDEN is added again."},
                      PauseCase{kiv::CLIENT_HIDDEN, true, kiv::CLIENT_SLOW, kiv::CLIENT_HIDDEN_AND_SLOW, ""},
                      PauseCase{kiv::CLIENT_HIDDEN, false, kiv::CLIENT_HIDDEN, kiv::STREAM_ACTIVE, ""},
                      PauseCase{kiv::CLIENT_HIDDEN, false, kiv::CLIENT_SLOW, kiv::CLIENT_HIDDEN,
                                "Can't remove CLIENT_SLOW in state CLIENT_HIDDEN."},
                      PauseCase{kiv::CLIENT_SLOW, true, kiv::CLIENT_HIDDEN, kiv::CLIENT_HIDDEN_AND_SLOW, ""},
                      PauseCase{kiv::CLIENT_SLOW, true, kiv::CLIENT_SLOW, kiv::CLIENT_SLOW,
                                "State CLIENT_SLOW is added again."},
                      PauseCase{kiv::CLIENT_SLOW, false, kiv::CLIENT_HIDDEN, kiv::CLIENT_SLOW,
                                "Can't remove CLIENT_HIDDEN in state CLIENT_SLOW."},
                      PauseCase{kiv::CLIENT_SLOW, false, kiv::CLIENT_SLOW, kiv::STREAM_ACTIVE, ""},
                      PauseCase{kiv::CLIENT_HIDDEN_AND_SLOW, true, kiv::CLIENT_HIDDEN, kiv::CLIENT_HIDDEN_AND_SLOW,
                                "State CLIENT_HIDDEN is added again."},
                      PauseCase{kiv::CLIENT_HIDDEN_AND_SLOW, true, kiv::CLIENT_SLOW, kiv::CLIENT_HIDDEN_AND_SLOW,
                                "State CLIENT_SLOW is added again."},
                      PauseCase{kiv::CLIENT_HIDDEN_AND_SLOW, false, kiv::CLIENT_HIDDEN, kiv::CLIENT_SLOW, ""},
                      PauseCase{kiv::CLIENT_HIDDEN_AND_SLOW, false, kiv::CLIENT_SLOW, kiv::CLIENT_HIDDEN, ""}));

TEST(VideoCaptureSession, NamesItselfAndItsSenderAfterTheClient)
{
    SessionRig rig("Client_3b");
    SessionClient& client = rig.addSession(2, false);
    EXPECT_EQ(client.session->id(), "Client_3b (Video, CS 2)");
    EXPECT_EQ(client.session->m_sender->id(), "Client_3b (VideoSend, 2)");
    EXPECT_EQ(client.session->m_name, "Client_3b #2");
    EXPECT_EQ(kiv::VCSStreamStatusToString(static_cast<VCSStreamStatus>(7)), "STATE NOT DEFINED");
}

TEST(VideoCaptureSession, ShutdownEndsTheLoopAndTellsTheProxy)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    EXPECT_TRUE(client.session->shutdownVideoCaptureSession());
    EXPECT_TRUE(client.session->m_terminated);
    EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 1);
    // Its socket is closed; the client sees the connection end.
    EXPECT_TRUE(client.noMoreFrames(2s));
    // A second shutdown finds the loop ended and returns at once.
    EXPECT_TRUE(client.session->shutdownVideoCaptureSession());
}

TEST(VideoCaptureSession, AResyncWithoutASourceAndUnknownEventsChangeNothing)
{
    tessel_test::LogCapture log("debug");
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_Resync, 0));
    client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::VS_ErrorBlocked, 0));
    EXPECT_TRUE(log.channel().waitFor("(VSLC) => Client requests resync, not bound to a video source", 5s));
    EXPECT_TRUE(log.channel().waitFor("Unhandled event in loop VS_ErrorBlocked", 5s));
    EXPECT_EQ(client.session->streamStatus(), kiv::STREAM_ACTIVE);
    EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 0);
}

TEST(VideoCaptureSession, SetupWithoutADisplayDisconnectsAndEnds)
{
    SessionRig rig;
    SessionClient& client = rig.addSession(31);
    client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CPCS_VS_Setup, 31));
    ASSERT_TRUE(rig.proxy.waitForEvent(kiv::KivEvent::CS_Terminated, 5s));
    ASSERT_EQ(rig.proxy.disconnects().size(), 1u);
    EXPECT_EQ(rig.proxy.disconnects()[0].display, 31);
}

namespace {

struct AckCase
{
    VCSStreamStatus from;
    VCSStreamStatus to;
    bool reconnects; ///< whether the session goes back to its video source
    const char* name;
};

class StatAckTest : public ::testing::TestWithParam<AckCase>
{
};

} // namespace

// With the quality control off a client answers a statistics request with a
// bare acknowledgement. A session paused for slowness sends no further
// requests, so that answer is the only thing that can end the pause.
TEST_P(StatAckTest, TheClientsAcknowledgementEndsOnlyTheSlowPause)
{
    const AckCase& c = GetParam();
    tessel_test::LogCapture log("debug");
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    client.session->m_qosControl.m_statRequestStats.markStatRequestSent(5, 1);
    client.session->m_streamStatus = c.from;

    client.session->markStatsReceived(0);
    // Events are handled in order: once the resync is logged, the answer was handled.
    client.session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_Resync, 0));
    ASSERT_TRUE(log.channel().waitFor("(VSLC) => Client requests resync, not bound to a video source", 5s));

    EXPECT_EQ(client.session->streamStatus(), c.to);
    EXPECT_EQ(log.channel().contains("Client_7 (Video, CS 0): Connecting to videosource"), c.reconnects);
    int64_t response = 0, sent = 0;
    int32_t frame = 0, config = 0;
    ASSERT_TRUE(client.session->m_qosControl.m_statRequestStats.newest(response, frame, sent, config));
    EXPECT_EQ(frame, 5);
    EXPECT_GE(response, 0) << "the request is marked answered";
}

INSTANTIATE_TEST_SUITE_P(VideoCaptureSession, StatAckTest,
                         ::testing::Values(AckCase{kiv::CLIENT_SLOW, kiv::STREAM_ACTIVE, true, "Slow"},
                                           AckCase{kiv::CLIENT_HIDDEN_AND_SLOW, kiv::CLIENT_HIDDEN, false,
                                                   "HiddenAndSlow"},
                                           AckCase{kiv::CLIENT_HIDDEN, kiv::CLIENT_HIDDEN, false, "Hidden"},
                                           AckCase{kiv::STREAM_ACTIVE, kiv::STREAM_ACTIVE, false, "Active"}),
                         [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

namespace {

struct DeadCheckCase
{
    VCSStreamStatus status;
    int configNo;  ///< the parameter set the request went out under; the session is at 0
    bool answered; ///< whether the client answered the request
    bool dropped;
    const char* name;
};

void PrintTo(const DeadCheckCase& c, std::ostream* out)
{
    *out << c.name;
}

class PausedDeadCheckTest : public ::testing::TestWithParam<DeadCheckCase>
{
};

} // namespace

// A stream paused as slow gets no further requests, so the request it owes
// is the only sign of whether its client is still there: past the dead
// interval the client is dropped as an unpaused one would be. The loop looks
// before each take (its first one too), so an event after the clock has
// moved on is enough to show it.
TEST_P(PausedDeadCheckTest, OnlyAClientPausedAsSlowThatOwesItsAnswerIsDropped)
{
    const DeadCheckCase& c = GetParam();
    auto deadInterval = setting(kiv::QoS::g_clientDeadInterval, 1000);
    ManualClock clock;
    tessel_test::LogCapture log("debug");
    SessionRig rig;
    SessionClient& client = rig.addSession(0);
    kiv::VideoCaptureSession* session = client.session;
    session->m_qosControl.m_statRequestStats.markStatRequestSent(5, c.configNo);
    if (c.answered)
        session->m_qosControl.m_statRequestStats.markStatsReceived(5);
    session->m_streamStatus = c.status;
    clock.advance(1001);

    session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::RC_CS_Resync, 0));
    if (c.dropped)
    {
        ASSERT_TRUE(
            tessel_test::waitUntil([&] { return rig.proxy.eventCount(kiv::KivEvent::CS_Terminated) == 1; }, 5s));
        EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CP_Timeout), 1);
        EXPECT_TRUE(log.channel().contains("Client_7 (Video, CS 0): Disconnecting unreachable client after 1000 ms"));
        EXPECT_TRUE(client.session->m_terminated.load());
        return;
    }
    ASSERT_TRUE(log.channel().waitFor("(VSLC) => Client requests resync, not bound to a video source", 5s));
    // A second event handled means the loop went round once more after the first.
    session->addEvent(new kiv::ClientInternalEvent(kiv::KivEvent::VS_ErrorBlocked, 0));
    ASSERT_TRUE(log.channel().waitFor("Unhandled event in loop VS_ErrorBlocked", 5s));
    EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CP_Timeout), 0);
    EXPECT_EQ(rig.proxy.eventCount(kiv::KivEvent::CS_Terminated), 0);
    EXPECT_FALSE(log.channel().contains("Disconnecting unreachable client"));
    EXPECT_EQ(session->streamStatus(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    VideoCaptureSession, PausedDeadCheckTest,
    ::testing::Values(DeadCheckCase{kiv::CLIENT_SLOW, 0, false, true, "SlowAndSilent"},
                      DeadCheckCase{kiv::CLIENT_SLOW, 0, true, false, "SlowButAnswered"},
                      DeadCheckCase{kiv::CLIENT_SLOW, 1, false, false, "SlowUnderAnotherParameterSet"},
                      DeadCheckCase{kiv::CLIENT_HIDDEN_AND_SLOW, 0, false, false, "HiddenAndSlow"},
                      DeadCheckCase{kiv::STREAM_ACTIVE, 0, false, false, "ActiveWaitsForItsNextRequest"}),
    [](const ::testing::TestParamInfo<DeadCheckCase>& info) { return std::string(info.param.name); });
