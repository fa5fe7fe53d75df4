// What a client proxy's event loop and tick tell the client: the display-mode
// and wake-up codes, the video-source failure codes with their per-display
// count across reconnecting clients and the server restart when the stream
// source never delivered a frame, and the wait for the user-space audio
// server with its warning and the warning's clearing.

#include "XvfbHubTest.h"

#include "KivUserMessage.h"
#include "KvlCSCom.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"
#include "UserSpaceServerInterface.h"
#include "UserSpaceTestSupport.h"
#include "audio/AudioSource.h"
#include "video/StreamVideoSourceH264.h"
#include "video/VideoSourceFactory.h"

#include <Poco/Timer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

/// Waits until the proxy of client has ticked count more times (each tick
/// pings the client).
bool waitTicks(TestClient& client, int count)
{
    int pings = 0;
    for (const KivMessage& message : client.received)
        pings += message.getMsgType() == KvlCSCom::SVR_CLNT_PING ? 1 : 0;
    int seen = 0;
    return client.waitFor(
               KvlCSCom::SVR_CLNT_PING, [&](const KivMessage&) { return ++seen == pings + count; }, 5000ms) !=
           nullptr;
}

/// The code of the client's disconnect message; -1 when none came.
int disconnectCode(TestClient& client, int* display = nullptr)
{
    const KivMessage* error = client.waitFor(KvlCSCom::SVR_ERROR);
    if (error == nullptr)
        return -1;
    if (display != nullptr)
        *display = error->getIntValue(KvlCSCom::KIV_MSG_SCREEN_ID);
    return error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE);
}

} // namespace

// ---------------------------------------------------------------- display changes

using ClientProxyEventLoopIntegration = HubTest;

TEST_F(ClientProxyEventLoopIntegration, DisplayChangesTellTheClientWhy)
{
    struct Row
    {
        const char* name;
        KivEvent::KivEventType type;
        int display;
        int code;
        int sentDisplay;
        bool proxyEnds;
    };
    const Row rows[] = {
        {"single to multiple displays", KivEvent::VS_SingleToMultiModeChange, -1, 80, -1, true},
        {"multiple to single display", KivEvent::VS_MultiToSingleModeChange, -1, 81, -1, true},
        {"displays switched", KivEvent::VS_DisplaySwitchChange, -1, 82, -1, true},
        {"display waking up", KivEvent::VS_DisplayAwakening, 1, 130, 1, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto client = connectClient();
        ASSERT_FALSE(client->id.empty());
        ClientProxy* proxy = Server::lookupClientProxy(client->id);
        ASSERT_NE(proxy, nullptr);
        proxy->addEvent(new ClientInternalEvent(row.type, row.display));
        int display = -2;
        EXPECT_EQ(disconnectCode(*client, &display), row.code);
        EXPECT_EQ(display, row.sentDisplay);
        if (row.proxyEnds)
        {
            EXPECT_TRUE(client->waitClosed());
            EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
        }
        else
        {
            // The client reconnects the display itself; its connection stays.
            EXPECT_FALSE(client->waitClosed(300ms));
            EXPECT_TRUE(listed(client->id));
        }
    }
}

// ---------------------------------------------------------------- video-source failures

/// A hub on a one-display X server. Each client gets a video session for
/// display 0 with its video socket; a failure of the display's source ends
/// that session, and with it (one display) the client.
class ClientProxyVideoFailureIntegration : public XvfbHubTest
{
protected:
    void SetUp() override
    {
        XvfbHubTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(DisplayConfig::getDisplayCount(), 1);
        ClientProxy::resetVideoSourceFailures();
    }

    void TearDown() override
    {
        m_videoSockets.clear();
        XvfbHubTest::TearDown();
        ClientProxy::resetVideoSourceFailures();
        StreamVideoSourceH264::m_bValidFrameCaptured.store(false);
    }

    /// A client whose display 0 has a session with the client's video socket.
    std::unique_ptr<TestClient> clientWithVideoSocket()
    {
        auto client = connectClient();
        if (client->id.empty())
            return client;
        SocketOptions video;
        video.clientId = client->id;
        video.video = true;
        video.display = 0;
        m_videoSockets.push_back(openSocket(video));
        EXPECT_NE(client->waitFor(KvlCSCom::SVR_VIDEOWS_CONNECTED), nullptr);
        return client;
    }

    /// The code a new client with a video session gets for a failure of
    /// type on display 0; the client is gone afterwards.
    int codeForFailure(KivEvent::KivEventType type)
    {
        auto client = clientWithVideoSocket();
        if (client->id.empty())
            return -1;
        ClientProxy* proxy = Server::lookupClientProxy(client->id);
        if (proxy == nullptr)
            return -1;
        proxy->addEvent(new ClientInternalEvent(type, 0));
        int display = -2;
        const int code = disconnectCode(*client, &display);
        EXPECT_EQ(display, -1);
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
        return code;
    }

    std::vector<std::unique_ptr<TestClient>> m_videoSockets;
};

TEST_F(ClientProxyVideoFailureIntegration, FailuresOfADisplayAreCountedAcrossReconnectingClients)
{
    // The stream source has delivered frames: only the display's count matters.
    StreamVideoSourceH264::m_bValidFrameCaptured.store(true);
    struct Row
    {
        const char* name;
        KivEvent::KivEventType type;
        int code;
    };
    const Row rows[] = {
        {"first failure", KivEvent::VS_ErrorCrashed, 91},
        {"second failure, next client", KivEvent::VS_ErrorBlocked, 91},
        {"third failure gives up", KivEvent::VS_ErrorNotStarting, 90},
        {"the count starts again", KivEvent::VS_ErrorCrashed, 91},
        {"display gone", KivEvent::VS_ScreenOffline, 94},
        {"an offline display does not count", KivEvent::VS_ErrorCrashed, 91},
        {"third counted failure", KivEvent::VS_ErrorCrashed, 90},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(codeForFailure(row.type), row.code);
    }
    EXPECT_FALSE(capture.channel().contains("Can't spawn working VideoSource"));
}

TEST_F(ClientProxyVideoFailureIntegration, FailureWithoutSessionOrVideoSocket)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    ClientProxy* proxy = Server::lookupClientProxy(client->id);
    ASSERT_NE(proxy, nullptr);
    // No session for the display: only a debug line.
    proxy->addEvent(new ClientInternalEvent(KivEvent::VS_ErrorCrashed, 0));
    EXPECT_TRUE(capture.channel().waitFor(client->id + ": No capture session for display 0", 3000ms));
    EXPECT_EQ(client->count(KvlCSCom::SVR_ERROR), 0);

    // A session whose video socket never came: whatever its source does,
    // a failure ends the session with 100.
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    info.addField(KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
    client->send(info);
    ASSERT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
    KivMessage setup(KvlCSCom::CLNT_VIDEO_SETUP);
    setup.addField(KvlCSCom::KIV_MSG_SCREEN_ID, 0LL);
    setup.addField(KvlCSCom::KIV_VCONF, "3,0,8");
    client->send(setup);
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] { return capture.channel().contains(client->id + " (Video, CS 0): Acquired "); }, 10000ms));
    proxy->addEvent(new ClientInternalEvent(KivEvent::VS_ErrorNotStarting, 0));
    EXPECT_EQ(disconnectCode(*client), 100);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
}

namespace {

/// Reports the code, then waits for the hub's shutdown to end the process;
/// returns (which fails the death test) when it does not end in time.
void reportCodeAndWait(int code)
{
    std::fprintf(stderr, "disconnect code %d\n", code);
    std::fflush(stderr);
    tessel_test::waitUntil([] { return false; }, 30000ms);
}

} // namespace

TEST_F(ClientProxyVideoFailureIntegration, StreamSourceThatNeverDeliveredAFrameRestartsTheServer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StreamVideoSourceH264::m_bValidFrameCaptured.store(false);
    // Failures before the first frame count across displays and clients.
    EXPECT_EQ(codeForFailure(KivEvent::VS_ErrorCrashed), 91);
    EXPECT_EQ(codeForFailure(KivEvent::VS_ErrorBlocked), 91);
    EXPECT_FALSE(capture.channel().contains("Can't spawn working VideoSource"));
    // The third ends the client with 94 and the run as a log-out does (1).
    // The run ends with the test's hub still running: ThreadSanitizer's
    // report of those threads would change the exit code.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const std::string withoutLeakReport =
        std::string(tsanOptions != nullptr ? tsanOptions : "") + ":report_thread_leaks=0";
    ::setenv("TSAN_OPTIONS", withoutLeakReport.c_str(), 1);
    EXPECT_EXIT(reportCodeAndWait(codeForFailure(KivEvent::VS_ErrorCrashed)), ::testing::ExitedWithCode(1),
                "disconnect code 94");
}

// ---------------------------------------------------------------- the audio-server check

/// A hub with audio on, a signed-in console user and no user-space server.
class ClientProxyAudioCheckIntegration : public HubTest
{
protected:
    tessel_test::TempDir standin;
    std::string user = user_space_test::uniqueUser();

    void SetUp() override
    {
        setConsoleUser(user);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(standin.path()));
        OSSession::resetForTest();
        OSSession::checkCurrentSessionState();
        UserSpaceServerInterface::setIsOffline();
        HubTest::SetUp();
        setSetting(s_bConfigAudioEnabled, true);
        // The interval count moves only when a test moves it: the hub's
        // one-second timer is stopped once it has fired (so it has started).
        const uint64_t before = s_globalIntervalCount.load();
        ASSERT_TRUE(tessel_test::waitUntil([&] { return s_globalIntervalCount.load() > before; }, 5000ms));
        serverIntervalIDTimer.load()->stop();
    }

    void TearDown() override
    {
        HubTest::TearDown();
        UserSpaceServerInterface::setIsOffline();
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    /// Puts name on the console; empty shows the login window.
    void setConsoleUser(const std::string& name)
    {
        StandinConsoleUser::writeState(standin.path(), StandinConsoleUser::recordFor(name, "", 4242), ConsoleUser::OK);
        OSSession::checkCurrentSessionState();
    }

    static void advanceIntervals(uint64_t count) { s_globalIntervalCount.fetch_add(count); }

    /// The audio-status messages of the missing audio server so far.
    static int audioServerWarnings(TestClient& client)
    {
        int n = 0;
        for (const KivMessage& message : client.received)
            n += message.getMsgType() == KvlCSCom::SVR_AS_STATUS &&
                         message.getIntValue(KvlCSCom::KIV_SVR_AUDIO_STATUS) == 8
                     ? 1
                     : 0;
        return n;
    }

    /// A new client whose proxy has begun to wait for the audio server.
    ClientProxy* waitingClient(std::unique_ptr<TestClient>& client)
    {
        client = connectClient();
        ClientProxy* proxy = client->id.empty() ? nullptr : Server::lookupClientProxy(client->id);
        if (proxy == nullptr ||
            !tessel_test::waitUntil([&] { return proxy->m_audioCheckStartInterval.load() >= 0; }, 5000ms))
            return nullptr;
        return proxy;
    }

    /// Nothing is said 19 intervals into the wait; at 20 the client is told.
    static void expectWarningAtTwentyIntervals(TestClient& client)
    {
        advanceIntervals(19);
        ASSERT_TRUE(waitTicks(client, 2));
        EXPECT_EQ(audioServerWarnings(client), 0);
        advanceIntervals(1);
        expectAudioServerWarning(client);
    }

    /// Waits for the audio-status message of the missing audio server.
    static void expectAudioServerWarning(TestClient& client)
    {
        const KivMessage* status = client.waitFor(KvlCSCom::SVR_AS_STATUS, [](const KivMessage& m) {
            return m.getIntValue(KvlCSCom::KIV_SVR_AUDIO_STATUS) == 8;
        });
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->getIntValue(KvlCSCom::KIV_SVR_AUDIO_STATUS), 8);
        EXPECT_EQ(status->getStringValue(KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG), getKivUserMessage(41)->m_text.get());
    }
};

TEST_F(ClientProxyAudioCheckIntegration, MissingAudioServerIsToldAfterTwentyIntervalsAndClearedWhenItComes)
{
    std::unique_ptr<TestClient> client;
    ASSERT_NE(waitingClient(client), nullptr);
    expectWarningAtTwentyIntervals(*client);

    // The server comes later: the warning is cleared once.
    UserSpaceServerInterface::setIsOnline();
    const KivMessage* cleared = client->waitFor(KvlCSCom::SVR_WARNING, [](const KivMessage& m) {
        return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 41;
    });
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->getIntValue(KvlCSCom::KIV_SVR_WARNING_SET), 0);
    ASSERT_TRUE(waitTicks(*client, 2));
    EXPECT_EQ(audioServerWarnings(*client), 1);
    int clears = 0;
    for (const KivMessage& message : client->received)
        clears += message.getMsgType() == KvlCSCom::SVR_WARNING ? 1 : 0;
    EXPECT_EQ(clears, 1);
}

TEST_F(ClientProxyAudioCheckIntegration, LoginWindowStartsTheWaitAgain)
{
    std::unique_ptr<TestClient> client;
    ClientProxy* proxy = waitingClient(client);
    ASSERT_NE(proxy, nullptr);
    advanceIntervals(19);

    setConsoleUser("");
    ASSERT_TRUE(OSSession::isLoginSession());
    ASSERT_TRUE(tessel_test::waitUntil([&] { return proxy->m_audioCheckStartInterval.load() == -1; }, 5000ms));
    // At the login window the wait never completes.
    advanceIntervals(40);
    ASSERT_TRUE(waitTicks(*client, 2));
    EXPECT_EQ(proxy->m_audioCheckStartInterval.load(), -1);

    setConsoleUser(user);
    const int64_t restart = static_cast<int64_t>(s_globalIntervalCount.load());
    ASSERT_TRUE(tessel_test::waitUntil([&] { return proxy->m_audioCheckStartInterval.load() == restart; }, 5000ms))
        << proxy->m_audioCheckStartInterval.load() << " " << restart;
    expectWarningAtTwentyIntervals(*client);
}

TEST_F(ClientProxyAudioCheckIntegration, AudioServerThereInTimeGivesNoWarning)
{
    std::unique_ptr<TestClient> client;
    ASSERT_NE(waitingClient(client), nullptr);
    UserSpaceServerInterface::setIsOnline();
    advanceIntervals(20);
    ASSERT_TRUE(waitTicks(*client, 3));
    // Gone again later: the check is over, nothing more is said.
    UserSpaceServerInterface::setIsOffline();
    advanceIntervals(20);
    ASSERT_TRUE(waitTicks(*client, 2));
    EXPECT_EQ(audioServerWarnings(*client), 0);
    EXPECT_EQ(client->count(KvlCSCom::SVR_WARNING, 0ms), 0);
}
