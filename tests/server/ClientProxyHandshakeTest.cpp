// The client connection over real loopback WebSockets (plain and TLS): the
// client id and the client-info handshake, the server information, pings,
// pauses, keyboard-and-mouse rules, the control messages, the receive
// time-outs, clean ends and the keep-awake process.

#include "ServerTestSupport.h"

#include "ClientAudioStatusChangeEvent.h"
#include "ClientInfo.h"
#include "ClientPingEvent.h"
#include "ClientProxyReceiver.h"
#include "ClientWarningEvent.h"
#include "DisplayList.h"
#include "KivOSCmd.h"
#include "KivUserMessage.h"
#include "KvlCSCom.h"
#include "ServerProcess.h"
#include "XvfbDisplay.h"
#include "audio/AudioSource.h"
#include "video/DisplayConfig.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

/// A browser's client-info message as our web client sends it.
KivMessage browserInfo()
{
    KivMessage info(KvlCSCom::CLNT_INFO);
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER, "Chrome");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_VERSION, "120");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM, "Linux");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_VERSION, "6.1");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_PLATFORM_TYPE, "desktop");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_ENGINE_NAME, "Blink");
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
    // Two stream kinds parted by a semicolon; the proxy is expected to hold two decode
    // capabilities for them.
    info.addField(KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.3");
    // A browser has no version of its own to give. The server must take this pair without logging
    // a misformatted client version.
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
    // The sizes go out as numbers, not text. A width that cannot be read as a number is logged as
    // invalid, yet the client is still accepted.
    info.addField(KvlCSCom::KIV_CLNT_INFO_HEIGHT, 1080LL);
    info.addField(KvlCSCom::KIV_CLNT_INFO_WIDTH, 1920LL);
    return info;
}

// Counts log lines, not occurrences: a line holding the text twice counts once, and an empty text
// would match every line.
std::size_t countLines(tessel_test::LogCapture& capture, const std::string& text)
{
    std::size_t n = 0;
    for (const std::string& line : capture.channel().texts())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

// The names are written out as they travel, not taken from the KvlCSCom constants, so a changed
// constant makes the tests fail. The list is checked against both the first server information and
// the one resent after a layout update.
const char* const kServerInfoMembers[] = {
    "SvrAuthOn",   "SvrPKBM", "SvrPLCrs",   "SvrUploadLimit", "SvrPFeatures", "SvrStatus",         "SvrOs",
    "SvrPAudioOn", "SvrPKB",  "SvrScreens", "SvrPNumScrs",    "SvrPNumDevs",  "SrvShowAllUSBDevs",
};

} // namespace

/// Each test runs over plain WebSockets and over TLS.
class ClientProxyIntegration : public HubTest, public ::testing::WithParamInterface<bool>
{
protected:
    // The hub is set up first, then switched to TLS for the second instance of the suite, before a
    // test connects its clients.
    void SetUp() override
    {
        HubTest::SetUp();
        if (GetParam())
            useTls();
    }

    // Server and client share one process, so tests can read the proxy's fields directly. The
    // pointer holds only while the proxy lives; look it up again for another connection.
    ClientProxy* proxyOf(const TestClient& client) { return Server::lookupClientProxy(client.id); }

    /// A client admitted and through the handshake; its 101 is kept.
    std::unique_ptr<TestClient> handshaken(SocketOptions options = SocketOptions())
    {
        auto client = connectClient(options);
        // A client without an id was not admitted, so there is no handshake to make. It is handed
        // back as it is, and the caller has to check the id or the proxy.
        if (client->id.empty())
            return client;
        client->send(browserInfo());
        client->waitFor(KvlCSCom::SVR_SERVER_PARAM);
        return client;
    }
};

// The parameter becomes the last part of the test name, Plain for false and Tls for true, so a
// failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Transport, ClientProxyIntegration, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(ClientProxyIntegration, BrowserGetsItsIdFirstThenServerInformationAfterClientInfo)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    ASSERT_FALSE(client->received.empty());
    const KivMessage& first = client->received.front();
    EXPECT_EQ(first.getMsgType(), KvlCSCom::SVR_CLNT_ID);
    EXPECT_EQ(first.getStringValue(KvlCSCom::KIV_NET_VERSION), "4.3");
    // The first client to connect becomes the host and is also given input control, which the
    // server information below confirms.
    EXPECT_EQ(first.getIntValue(KvlCSCom::KIV_SVR_CLNT_ID_HOST), 1);
    EXPECT_TRUE(first.has(KvlCSCom::KIV_SVR_CLNT_SVR_OS));
    EXPECT_TRUE(first.has(KvlCSCom::KIV_SVR_CLNT_SVR_BUILD_OS));
    EXPECT_TRUE(first.has(KvlCSCom::KIV_SVR_PARAM_WARNINGS_DISABLED));
    // Nothing but the id until the client speaks.
    EXPECT_EQ(client->count(KvlCSCom::SVR_SERVER_PARAM, 300ms), 0);

    client->send(browserInfo());
    const KivMessage* info = client->waitFor(KvlCSCom::SVR_SERVER_PARAM);
    ASSERT_NE(info, nullptr);
    for (const char* member : kServerInfoMembers)
        EXPECT_TRUE(info->has(member)) << member;
    EXPECT_EQ(info->getStringValue(KvlCSCom::KIV_SVR_PARAM_SERVER_OS), "MacOS");
    EXPECT_EQ(info->getIntValue(KvlCSCom::KIV_SVR_PARAM_NUM_DEVICES), 1);
    EXPECT_EQ(info->getIntValue(KvlCSCom::KIV_SVR_PARAM_INPUT_CONTROL), 1);
    // A web browser never gets lossless or USB forwarding.
    EXPECT_EQ(info->getIntValue(KvlCSCom::KIV_SVR_PARAM_FEATURES) & (0x1 | 0x2 | 0x40 | 0x80), 0);
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->isWebClient());
    // The major part of "4.3", and below it the two entries of "3,0,8;0,0,8", show that the proxy
    // has parsed the client info and not merely answered it.
    EXPECT_EQ(proxy->m_clientInfo.m_protocolVersionMajor, 4);
    EXPECT_EQ(proxy->m_clientInfo.m_screenWidth, 1920);
    EXPECT_EQ(proxy->m_clientInfo.m_decodeCaps.size(), 2u);
    EXPECT_TRUE(capture.channel().contains(client->id + ": client connected via webbrowser."));
    EXPECT_FALSE(capture.channel().contains("Misformatted client version"));
}

TEST_P(ClientProxyIntegration, NativeClientIsAcceptedAndOfferedLossless)
{
    // The lossless settings are in place before the client connects, so the first server
    // information already reflects them.
    setSetting(s_bFeatureLosslessEnabled, true);
    setSetting(s_bFeatureLosslessScaledEnabled, false);
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    KivMessage info = browserInfo();
    // Adding a field that is already there replaces its value, so this turns the browser's message
    // into that of a native client.
    info.addField(KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 TesselDeskClient/9.1 WebGL");
    // A minor version below the server's 4.3 is still accepted.
    info.addField(KvlCSCom::KIV_NET_VERSION, "4.2");
    info.addField(KvlCSCom::KIV_CLNT_VERSION, "9.1");
    client->send(info);
    const KivMessage* serverInfo = client->waitFor(KvlCSCom::SVR_SERVER_PARAM);
    // Switched off before the assertions, because a failing ASSERT leaves the test at once and
    // would leave the setting on.
    setSetting(s_bFeatureLosslessEnabled, false);
    ASSERT_NE(serverInfo, nullptr);
    // Of the two lossless bits, 0x1 is lossless and 0x2 its scaled form. With scaling switched off
    // the masked value has to be 1.
    EXPECT_EQ(serverInfo->getIntValue(KvlCSCom::KIV_SVR_PARAM_FEATURES) & 0x3, 0x1);
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);
    EXPECT_FALSE(proxy->isWebClient());
    EXPECT_EQ(proxy->m_clientInfo.m_clientVersionMajor, 9);
    EXPECT_TRUE(capture.channel().contains(client->id + ": Server feature: lossless, unscaled"));
    EXPECT_TRUE(capture.channel().contains("  - using webgl decoding "));
}

TEST_P(ClientProxyIntegration, ClientInfoMembersAreCheckedWithTheirReasons)
{
    struct Row
    {
        const char* what;
        // Changes the browser's message just before it is sent; the last row changes a server
        // setting instead.
        std::function<void(KivMessage&)> edit;
        int refusal; // disconnect code, 0 when accepted
        std::string line;
    };
    // A missing protocol version reads as -1.-1 and is refused with 120, as is 5.0, while the
    // older 3.1 passes. Text that is malformed but has a usable part, such as "4", is logged and
    // accepted. The same goes for bad stream kinds, which fall back to a default.
    const std::vector<Row> rows = {
        {"no protocol version", [](KivMessage& m) { m.getRoot()->remove(KvlCSCom::KIV_NET_VERSION); }, 120,
         ": Client version uses -1.-1, server only supports 4.3"},
        {"protocol 5.0", [](KivMessage& m) { m.addField(KvlCSCom::KIV_NET_VERSION, "5.0"); }, 120,
         ": Refusing connection request from client of version "},
        {"protocol 3.1", [](KivMessage& m) { m.addField(KvlCSCom::KIV_NET_VERSION, "3.1"); }, 0, ""},
        {"protocol 4", [](KivMessage& m) { m.addField(KvlCSCom::KIV_NET_VERSION, "4"); }, 0,
         ": Misformatted protocol version \"4\""},
        {"protocol 4.x", [](KivMessage& m) { m.addField(KvlCSCom::KIV_NET_VERSION, "4.x"); }, 0,
         " on protocol error during setup"},
        {"stream kinds a,b", [](KivMessage& m) { m.addField(KvlCSCom::KIV_VCONF, "a,b"); }, 0,
         ": Found invalid encoding spec, defaulting to "},
        {"width abc", [](KivMessage& m) { m.addField(KvlCSCom::KIV_CLNT_INFO_WIDTH, "abc"); }, 0,
         "Retrieved invalid value for CIWdh (KIV_CLNT_INFO_WIDTH)"},
        {"web clients off", [](KivMessage&) { setSetting(s_bWebClientEnabled, false); }, 63, ": Rejecting web client"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        auto client = connectClient();
        ASSERT_FALSE(client->id.empty());
        KivMessage info = browserInfo();
        // The edit runs after the client got its id. With web clients off, the connection is
        // therefore still admitted and the refusal comes in answer to the client info.
        row.edit(info);
        client->send(info);
        if (row.refusal != 0)
        {
            // A refusal has a fixed course: an error with the code, meant for no single display
            // (-1), then the end of the connection, then the removal from the client list.
            const KivMessage* error = client->waitFor(KvlCSCom::SVR_ERROR);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), row.refusal);
            EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_MSG_SCREEN_ID), -1);
            EXPECT_TRUE(client->waitClosed());
            // The connection has ended, so there is nothing left to wait for.
            EXPECT_EQ(client->count(KvlCSCom::SVR_SERVER_PARAM, 0ms), 0);
            // The server clears its list on its own threads, some time after the client saw the
            // close, hence the wait.
            EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
        }
        else
        {
            EXPECT_NE(client->waitFor(KvlCSCom::SVR_SERVER_PARAM), nullptr);
        }
        if (!row.line.empty())
        {
            EXPECT_TRUE(capture.channel().waitFor(row.line, 2000ms)) << row.line;
        }
        // Undoes the last row's edit. Then all clients are dropped and the live count must reach
        // zero, so that the next row starts on an empty server with its client as the first one.
        setSetting(s_bWebClientEnabled, true);
        Server::disconnectAllClients(111);
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    }
}

TEST_P(ClientProxyIntegration, PingsAreAnsweredAndMeasured)
{
    auto client = handshaken();
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);
    // The tick pings once a second; the echo gives a round trip.
    const KivMessage* ping = client->waitFor(KvlCSCom::SVR_CLNT_PING, nullptr, 4000ms);
    ASSERT_NE(ping, nullptr);
    EXPECT_TRUE(ping->has(KvlCSCom::KIV_SVR_CLNT_PING_TS));
    // The echo keeps the server's text: "type" first, as the arrival test reads it.
    const std::string echo =
        "{\"type\":70,\"TS\":" + std::to_string(ping->getTickValue(KvlCSCom::KIV_SVR_CLNT_PING_TS)) + "}";
    client->socket->sendFrame(echo.data(), static_cast<int>(echo.size()), Poco::Net::WebSocket::FRAME_TEXT);
    // Until a round trip is measured the field holds a large value, so dropping below 100000 shows
    // that the echo was understood.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return proxy->m_minPing.load() < 100000; }, 5000ms));
    EXPECT_GE(proxy->m_minPing.load(), 0);

    // The last three round trips give the recent minimum, all of them the minimum.
    const int trips[] = {40, 30, 50, 60, 70};
    // Each entry is the smallest of the last three trips so far: 40; 40, 30 gives 30; 40, 30, 50
    // gives 30; 30, 50, 60 gives 30; 50, 60, 70 gives 50.
    const int recent[] = {40, 30, 30, 30, 50};
    // The client echoes once and then stays silent, so no further measured trip mixes with the
    // injected ones.
    const int measured = proxy->m_minPing.load();
    for (int i = 0; i < 5; ++i)
    {
        // The measured round trip is still in the ring for the first two.
        const int expected = i < 2 ? std::min(measured, recent[i]) : recent[i];
        // The event is handled on the proxy's side later, so the result is awaited before the next
        // trip is added.
        proxy->addEvent(new ClientPingEvent(trips[i]));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return proxy->m_recentMinPing.load() == expected; }, 3000ms))
            << "after " << trips[i] << " recent " << proxy->m_recentMinPing.load();
    }
    // The recent minimum reaches 50 only when the fifth trip is in, so by now all of them are
    // counted. The overall minimum is 30 unless the real round trip was shorter; on loopback it
    // usually is.
    EXPECT_EQ(proxy->m_minPing.load(), std::min(measured, 30));
}

TEST_P(ClientProxyIntegration, PauseAndResumeAreToldOnceEach)
{
    auto client = handshaken();
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);

    // The previous flag keeps the state from before the latest call: false after the first pause,
    // true after the second. That is how a repeated pause is recognised, logged and not sent.
    proxy->pauseVideo();
    EXPECT_TRUE(proxy->m_videoPaused.load());
    EXPECT_FALSE(proxy->m_videoPausedPrevious.load());
    proxy->pauseVideo();
    EXPECT_TRUE(proxy->m_videoPausedPrevious.load());
    EXPECT_TRUE(capture.channel().contains(client->id + ": Video already paused"));
    const KivMessage* paused = client->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE);
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->getIntValue(KvlCSCom::KIV_SVR_VIDEO_PAUSED), 1);
    // Two calls, one message.
    EXPECT_EQ(client->count(KvlCSCom::MU_SVR_VIDEO_PAUSE), 1);

    proxy->resumeVideo();
    EXPECT_FALSE(proxy->m_videoPaused.load());
    // The pause message is still among the received ones, so the type alone would match it; the
    // predicate picks the message with the value 0.
    EXPECT_NE(client->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE,
                              [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_VIDEO_PAUSED) == 0; }),
              nullptr);

    // One pause and two resumes. The second resume changes nothing, so it is logged and the client
    // hears of two changes, status 4 for paused and 5 for resumed.
    proxy->pauseAudio();
    proxy->resumeAudio();
    proxy->resumeAudio();
    EXPECT_TRUE(capture.channel().contains(client->id + ": Audio already playing"));
    const KivMessage* audioPaused = client->waitFor(KvlCSCom::SVR_AS_STATUS, [](const KivMessage& m) {
        return m.getIntValue(KvlCSCom::KIV_SVR_AUDIO_STATUS) == 4;
    });
    ASSERT_NE(audioPaused, nullptr);
    EXPECT_EQ(audioPaused->getStringValue(KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG), "Audio paused");
    const KivMessage* audioResumed = client->waitFor(KvlCSCom::SVR_AS_STATUS, [](const KivMessage& m) {
        return m.getIntValue(KvlCSCom::KIV_SVR_AUDIO_STATUS) == 5;
    });
    ASSERT_NE(audioResumed, nullptr);
    EXPECT_EQ(audioResumed->getStringValue(KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG), "Audio resumed");
    EXPECT_EQ(client->count(KvlCSCom::SVR_AS_STATUS), 2);
}

TEST_P(ClientProxyIntegration, InputWithoutKeyboardAndMouseControlIsDropped)
{
    // The order matters: the first client to connect gets keyboard and mouse control, the second
    // does not.
    auto controller = handshaken();
    auto viewer = handshaken();
    ClientProxy* first = proxyOf(*controller);
    ClientProxy* second = proxyOf(*viewer);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(first->m_hasKBMAccess.load());
    ASSERT_FALSE(second->m_hasKBMAccess.load());

    // Message type and the name the log gives it. A type without a name of its own appears as its
    // number, as 361 does.
    const std::map<int, std::string> gated = {
        {1, "mouse"},  {2, "keyboard"},         {4, "blur"}, {5, "ctrlaltdel"}, {105, "paste"},
        {106, "copy"}, {361, "MessageType 361"}};
    for (const auto& row : gated)
    {
        // The message holds nothing but its type, which is enough because the gate decides by the
        // type.
        KivMessage input(static_cast<unsigned>(row.first));
        viewer->send(input);
        EXPECT_TRUE(
            capture.channel().waitFor(viewer->id + " (Rcv): Found unauthorized '" + row.second + "' event", 3000ms))
            << row.first;
        // The controller sends the same input. If the gate stopped it, the count of its lines
        // further down would not be zero.
        controller->send(input);
    }
    // Focus is dropped without a word; the controller's input passes the gate.
    viewer->send(KivMessage(static_cast<unsigned>(KvlCSCom::CLNT_FOCUS)));
    // A heartbeat is not input and passes without control.
    viewer->send(KivMessage(static_cast<unsigned>(KvlCSCom::CLNT_HEARTBEAT)));
    // Gives the receive threads time to work through the last messages before the log lines are
    // counted.
    controller->drain(500ms);
    // Seven gated types give exactly seven lines, so neither the focus message nor the heartbeat
    // added one.
    EXPECT_EQ(countLines(capture, viewer->id + " (Rcv): Found unauthorized"), gated.size());
    EXPECT_EQ(countLines(capture, controller->id + " (Rcv): Found unauthorized"), 0u);

    // Giving control twice tells the client once; taking it tells it again.
    second->assignKBMAccess();
    second->assignKBMAccess();
    EXPECT_TRUE(capture.channel().contains(viewer->id + ": Keyboard access already enabled"));
    EXPECT_NE(
        viewer->waitFor(KvlCSCom::MU_SVR_KBM_CTRL,
                        [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == 1; }),
        nullptr);
    second->revokeKBMAccess();
    second->revokeKBMAccess();
    EXPECT_TRUE(capture.channel().contains(viewer->id + ": Keyboard access already disabled"));
    EXPECT_NE(
        viewer->waitFor(KvlCSCom::MU_SVR_KBM_CTRL,
                        [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == 0; }),
        nullptr);
    // Four calls but two changes, so two messages.
    EXPECT_EQ(viewer->count(KvlCSCom::MU_SVR_KBM_CTRL), 2);
}

TEST_P(ClientProxyIntegration, EveryControlMessageCarriesItsMembers)
{
    // The first row sends a cursor address, so the local cursor is switched on before the client
    // connects; the last line switches it off again.
    setSetting(Server::m_useLocalCursor, true);
    auto client = handshaken();
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);
    // The audio row passes the address of this event, so it has to live as long as the table.
    ClientAudioStatusChangeEvent audio("Audio stopped", 3);

    struct Row
    {
        int type;
        std::function<bool()> send;
        // Comparing the JSON text also checks the type: a string keeps its quotes, a number has
        // none, so 1 and "1" differ.
        std::map<std::string, std::string> members; // name -> JSON text of the value
        std::vector<std::string> absent;
    };
    // The guest error is prefixed with the client id. A video connection for display -1 leaves the
    // session member out altogether. The disconnect message stands last because the checks after
    // the loop read it from the received messages.
    const std::vector<Row> rows = {
        {KvlCSCom::SVR_LOCALCURSOR,
         [&] { return proxy->sendLocalCursorURL("cursors/arrow.png"); },
         {{"LCUrl", "\"cursors/arrow.png\""}},
         {}},
        {KvlCSCom::MU_SVR_ERROR,
         [&] { return proxy->sendMUErrorMsg("no such guest"); },
         {{"MuErrText", "\"" + client->id + " no such guest\""}},
         {}},
        {KvlCSCom::MU_SVR_CREATE_INVITE,
         [&] { return proxy->sendInviteKeyToHostMsg("key-one-9f2"); },
         {{"InvSvrUUID", "\"key-one-9f2\""}},
         {}},
        {KvlCSCom::MU_SVR_CONFIRM_INVITE,
         [&] { return proxy->sendConfirmGuestUserConnect("Gus", "key-two-7c1"); },
         {{"InvSvrName", "\"Gus\""}, {"InvSvrUUIDConf", "\"key-two-7c1\""}},
         {}},
        {KvlCSCom::MU_SVR_KBM_CTRL, [&] { return proxy->sendKBMAccessChangedMessage(); }, {{"KBMCtrlVal", "1"}}, {}},
        {KvlCSCom::MU_SVR_VIDEO_PAUSE, [&] { return proxy->sendVideoPausedChangedMessage(); }, {{"Paused", "0"}}, {}},
        {KvlCSCom::SVR_AS_STATUS,
         [&] { return proxy->sendAudioStatusChangedMessage(&audio); },
         {{"SvrAudioStatus", "3"}, {"SrvAudioMsg", "\"Audio stopped\""}},
         {}},
        {KvlCSCom::SVR_VIDEOWS_CONNECTED, [&] { return proxy->sendVideoWSConnected(1); }, {{"session", "1"}}, {}},
        {KvlCSCom::SVR_VIDEOWS_CONNECTED, [&] { return proxy->sendVideoWSConnected(-1); }, {}, {"session"}},
        {KvlCSCom::SVR_ERROR,
         [&] { return proxy->sendDisconnectMessage(2, 111); },
         {{"session", "2"}, {"ErrCode", "111"}},
         {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.type);
        // Two rows share the type SVR_VIDEOWS_CONNECTED. Without clearing, the second would find
        // the first one's message, which has a session.
        client->received.clear();
        ASSERT_TRUE(row.send());
        const KivMessage* message = client->waitFor(row.type);
        ASSERT_NE(message, nullptr);
        for (const auto& member : row.members)
        {
            ASSERT_TRUE(message->has(member.first)) << member.first;
            EXPECT_EQ(Poco::Dynamic::Var::toString(message->getVar(member.first)), member.second) << member.first;
        }
        for (const std::string& member : row.absent)
            EXPECT_FALSE(message->has(member)) << member;
    }
    // The error message also carries its text and display time, and goes out once.
    EXPECT_TRUE(client->waitFor(KvlCSCom::SVR_ERROR)->has("ErrMsg"));
    EXPECT_TRUE(client->waitFor(KvlCSCom::SVR_ERROR)->has("ErrTimeout"));
    // A second disconnect message reports success but is not sent, so the count stays at one. The
    // connection itself stays open, as the warnings below still arrive.
    EXPECT_TRUE(proxy->sendDisconnectMessage(-1, 111));
    EXPECT_EQ(client->count(KvlCSCom::SVR_ERROR), 1);
    // The invitation keys never reach the log.
    EXPECT_FALSE(capture.channel().contains("key-one-9f2"));
    EXPECT_FALSE(capture.channel().contains("key-two-7c1"));

    // Warnings: code 10 carries the welcome text and its time as a string.
    client->received.clear();
    // The arguments are the code, whether the warning is set or cleared, the display and the extra
    // text. Display -1 means no display member in the message, while 0 is a real display and is
    // sent.
    proxy->addEvent(new ClientWarningEvent(10, true, -1, ""));
    const KivMessage* welcome = client->waitFor(KvlCSCom::SVR_WARNING);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(welcome->getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE), 10);
    EXPECT_TRUE(welcome->getVar(KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME).isString());
    EXPECT_EQ(welcome->getIntValue(KvlCSCom::KIV_SVR_WARNING_SET), 1);
    EXPECT_FALSE(welcome->has(KvlCSCom::KIV_MSG_SCREEN_ID));
    // Another code carries its user message's text with the extra text, for one display.
    proxy->addEvent(new ClientWarningEvent(41, false, 0, " (extra)"));
    const KivMessage* cleared = client->waitFor(
        KvlCSCom::SVR_WARNING, [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 41; });
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->getIntValue(KvlCSCom::KIV_SVR_WARNING_SET), 0);
    EXPECT_EQ(cleared->getIntValue(KvlCSCom::KIV_MSG_SCREEN_ID), 0);
    // The expected text is read from the message table, so rewording message 41 does not break the
    // test.
    EXPECT_EQ(cleared->getStringValue(KvlCSCom::KIV_SVR_WARNING_MSG), getKivUserMessage(41)->m_text.get() + " (extra)");

    // A layout update resends the server information as 103 with the same members.
    proxy->addEvent(new ClientInternalEvent(KivEvent::VS_ScreenLayoutUpdate, -1));
    // The resent information has a type of its own, so the one from the handshake cannot be
    // mistaken for it.
    const KivMessage* layout = client->waitFor(KvlCSCom::SVR_SERVER_INFO);
    ASSERT_NE(layout, nullptr);
    for (const char* member : kServerInfoMembers)
        EXPECT_TRUE(layout->has(member)) << member;
    setSetting(Server::m_useLocalCursor, false);
}

TEST_P(ClientProxyIntegration, SilentClientIsDroppedAfterFourReceiveTimeouts)
{
    const int saved = Server::m_ctrlReceiveTimeout.load();
    // Lowered before the connection is made, so that the test takes seconds, and restored as soon
    // as the handshake is over. The connection goes on with the short time-out it started with.
    Server::m_ctrlReceiveTimeout.store(1000);
    auto client = handshaken();
    Server::m_ctrlReceiveTimeout.store(saved);
    ASSERT_FALSE(client->id.empty());
    // The three results fit slices of 125 ms less one: 1000 / 125 - 1 = 7, 4000 / 125 - 1 = 31,
    // 30000 / 125 - 1 = 239.
    EXPECT_EQ(ClientProxyReceiveThread::slicesPerTimeout(1000), 7);
    EXPECT_EQ(ClientProxyReceiveThread::slicesPerTimeout(4000), 31);
    EXPECT_EQ(ClientProxyReceiveThread::slicesPerTimeout(30000), 239);
    // The client only listens: four silent time-outs of seven slices each.
    EXPECT_TRUE(client->waitClosed(10000ms));
    EXPECT_TRUE(capture.channel().contains(client->id + " (Rcv): Received internal timeout no 4 on socket"));
    EXPECT_TRUE(capture.channel().contains(client->id + " (Rcv): Client discconnected, shutting down"));
    EXPECT_TRUE(capture.channel().waitFor(client->id + ": Connection timeout", 2000ms));
    // The socket closes before the proxy is gone, so the list is checked after the live count has
    // reached zero.
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    EXPECT_EQ(Server::clientListSize(), 0u);
}

TEST_P(ClientProxyIntegration, ClientClosingMidHandshakeLeavesNothingBehind)
{
    // The client has its id but never sends its client info, so the proxy has to end while it is
    // still waiting for it.
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    client->socket->shutdown();
    client->socket->close();
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    EXPECT_EQ(Server::clientListSize(), 0u);
    EXPECT_FALSE(listed(client->id));
    // Both threads ended before the proxy went.
    EXPECT_TRUE(capture.channel().contains(client->id + " (Rcv): Terminated"));
    EXPECT_TRUE(capture.channel().contains(client->id + " (CtrlSend): Exiting"));
    EXPECT_TRUE(capture.channel().contains(client->id + ": Cleaning data structures"));
}

TEST_P(ClientProxyIntegration, KeepAwakeRunsWhileAClientIsConnected)
{
    tessel_test::TempDir dir;
    // Puts the keep-awake program into the test's folder, before the first client connects and
    // starts it.
    ASSERT_TRUE(kiv::test::useStagedKeepAwake(dir.path()));

    EXPECT_EQ(CaffeinateConnection::userCount(), 0);
    auto first = handshaken();
    auto second = handshaken();
    // Each connection counts as a user, but they share one process, whose id is taken here and
    // followed to the end.
    EXPECT_EQ(CaffeinateConnection::userCount(), 2);
    const int pid = CaffeinateConnection::processId();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(kiv::test::processAlive(pid));

    first->socket->shutdown();
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 1; }, 10000ms));
    EXPECT_EQ(CaffeinateConnection::userCount(), 1);
    // One user is left, so the same process must go on running; it may end when the last client
    // leaves.
    EXPECT_TRUE(kiv::test::processAlive(pid));
    second->socket->shutdown();
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    EXPECT_EQ(CaffeinateConnection::userCount(), 0);
    // The count drops at once, while the process needs a moment to end.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !kiv::test::processAlive(pid); }, 5000ms));

    // Both are process-wide and would carry the staging of this test into later ones.
    unsetenv("TESSEL_STANDIN_DIR");
    setExtraCommandFolder("");
}

TEST_P(ClientProxyIntegration, ControlMessagesAndPongsShareTheSocketUnderLoad)
{
    auto client = handshaken();
    ClientProxy* proxy = proxyOf(*client);
    ASSERT_NE(proxy, nullptr);
    client->received.clear();
    // The send thread writes messages while the receive thread answers the
    // client's WebSocket pings on the same connection.
    constexpr int kMessages = 600;
    constexpr int kPings = 200;
    std::thread producer([&] {
        for (int i = 0; i < kMessages; ++i)
        {
            KivMessage message(KvlCSCom::MU_SVR_CLNT_STATUS);
            message.addField("n", static_cast<long long>(i));
            // The length runs from 0 to 1800 in steps of 300, so message 10 has 3 * 300 = 900
            // characters. Changing sizes make a torn or mixed frame show up as a wrong length or
            // as broken JSON.
            message.addField("pad", std::string(static_cast<std::size_t>(i % 7) * 300, 'x'));
            // A refused message is tried again until it is taken. Going on to the next one would
            // leave a gap in the numbers.
            while (!proxy->sendControlMessage(message.toString(), "load", false))
                std::this_thread::sleep_for(1ms);
        }
    });
    int pongs = 0;
    int next = 0;
    // Well above the largest message, so a frame fits in one read.
    char buffer[65536];
    // All pings go out before the first read, so their answers fall into the stream of messages.
    for (int i = 0; i < kPings; ++i)
        client->socket->sendFrame("p", 1, Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PING);
    // The loop needs an end of its own, because a lost message or pong would otherwise keep it
    // waiting; the counts after it then report the loss.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((pongs < kPings || next < kMessages) && std::chrono::steady_clock::now() < end)
    {
        int flags = 0;
        client->socket->setReceiveTimeout(Poco::Timespan(5, 0));
        const int n = client->socket->receiveFrame(buffer, sizeof(buffer), flags);
        ASSERT_GT(n, 0);
        // The flags also hold the FIN bit, so the opcode has to be masked out before it is
        // compared.
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG)
        {
            ++pongs;
            continue;
        }
        ASSERT_EQ(opcode, Poco::Net::WebSocket::FRAME_OP_TEXT);
        KivMessage message{std::string(buffer, static_cast<std::size_t>(n))};
        // The proxy goes on sending its own messages, such as the pings of the tick. Those without
        // the test's number are passed over.
        if (message.getMsgType() != KvlCSCom::MU_SVR_CLNT_STATUS || !message.has("n"))
            continue;
        // Every message arrives whole and in order.
        EXPECT_EQ(message.getIntValue("n"), next);
        EXPECT_EQ(message.getStringValue("pad").size(), static_cast<std::size_t>(next % 7) * 300);
        ++next;
    }
    // The producer uses the proxy and this test's locals, so it must have ended before they go.
    producer.join();
    EXPECT_EQ(pongs, kPings);
    EXPECT_EQ(next, kMessages);
}

// Needs no server: the kinds are worked out from the browser string alone, which the test sets
// directly.
TEST(ClientInfoKinds, UserAgentTokensDecideTheClientKind)
{
    struct Row
    {
        const char* agent;
        bool native, webgl, nativeDecoding, full, web, usb, usbEnabled;
    };
    // The match is by case, so "webgl" in the fifth row is no WebGL client. With no decoding word
    // either, that client counts as fully native. "Native" counts even without the client's own
    // name, and it alone keeps the last row from being a web client. NoUSB still contains USB, so
    // the client has forwarding, but not enabled.
    const Row rows[] = {
        {"Mozilla/5.0 Chrome/120", false, false, false, false, true, false, false},
        {"TesselDeskClient WebGL", true, true, false, false, false, false, false},
        {"TesselDeskClient WebGL Native", true, true, true, false, false, false, false},
        {"TesselDeskClient Native USB", true, false, true, false, false, true, true},
        {"TesselDeskClient webgl NoUSB", true, false, false, true, false, true, false},
        {"Mozilla/5.0 Native", false, false, true, false, false, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.agent);
        ClientInfo info;
        info.m_browserString = row.agent;
        EXPECT_EQ(info.isQTWebKit(), row.native);
        EXPECT_EQ(info.isQTWebKitWebGL(), row.webgl);
        EXPECT_EQ(info.isQTWebKitNative(), row.nativeDecoding);
        EXPECT_EQ(info.isQTWebKitFullNative(), row.full);
        EXPECT_EQ(info.isWebClient(), row.web);
        EXPECT_EQ(info.hasUSBForwarding(), row.usb);
        EXPECT_EQ(info.hasUSBForwardingEnabled(), row.usbEnabled);
    }
}

TEST_P(ClientProxyIntegration, ServerInformationListsTheDisplays)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    // The display configuration of this X server, as a server run loads it.
    DisplayConfig::resetForTest();
    DisplayConfig::setDisplayList(nullptr);
    ASSERT_TRUE(DisplayConfig::loadGlobalConfig(true));
    // Resets the configuration however the test ends, also when an ASSERT returns early. It is
    // declared after the X server, so it is destroyed first, while that server is still running.
    struct Reset
    {
        ~Reset()
        {
            DisplayConfig::resetForTest();
            DisplayConfig::setDisplayList(nullptr);
        }
    } reset;
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    client->send(browserInfo());
    const KivMessage* info = client->waitFor(KvlCSCom::SVR_SERVER_PARAM);
    ASSERT_NE(info, nullptr);
    // The extraction throws if the member is not an array, so a wrong type fails the test as well.
    auto screens = info->getVar(KvlCSCom::KIV_SVR_PARAM_SCREENS).extract<Poco::JSON::Array::Ptr>();
    ASSERT_GE(screens->size(), 1u);
    // The number of displays is sent apart from the list, and the two have to agree.
    EXPECT_EQ(info->getIntValue(KvlCSCom::KIV_SVR_PARAM_NUM_SCREENS), static_cast<int>(screens->size()));
    Poco::JSON::Object::Ptr first = screens->getObject(0);
    EXPECT_EQ(first->getValue<int>(KvlCSCom::KIV_SVR_PARAM_SCREENS_ID), 0);
    EXPECT_GT(first->getValue<int>(KvlCSCom::KIV_SVR_PARAM_SCREENS_WIDTH), 0);
    EXPECT_GT(first->getValue<int>(KvlCSCom::KIV_SVR_PARAM_SCREENS_HEIGHT), 0);
    // A display must offer at least one stream kind, or a client would have nothing to choose for
    // it.
    EXPECT_GE(first->getArray(KvlCSCom::KIV_VCONF_LIST)->size(), 1u);
    EXPECT_FALSE(first->getValue<bool>(KvlCSCom::KIV_SVR_PARAM_SCREENS_VIRTUAL));
}

TEST_P(ClientProxyIntegration, WarningsDisabledSaysWhichNoticesTheClientLeavesOut)
{
    // Bit 2: no "local browser only views" notice, because that warning is
    // off or because local browsers are not limited; bit 1: no "video
    // scaled" notice.
    struct Row
    {
        const char* name;
        bool localLimited;
        bool localWarningOn;
        bool scaledWarningOn;
        long long bits;
    };
    // Bit 2 has two causes, no limit or a warning switched off, and either is enough. The last row
    // joins it with the scaled notice: 2 + 1 = 3.
    const Row rows[] = {
        {"local browsers limited, both warnings on", true, true, true, 0},
        {"local browsers not limited", false, true, true, 2},
        {"local browsers limited, their warning off", true, false, true, 2},
        {"video-scaled warning off", true, true, false, 1},
        {"local browsers not limited, video-scaled warning off", false, true, false, 3},
    };
    // Message 2 is the notice about local browsers that may only view, message 1 the one about
    // scaled video.
    KivUserMessage* localWarning = getKivUserMessage(2);
    KivUserMessage* scaledWarning = getKivUserMessage(1);
    ASSERT_NE(localWarning, nullptr);
    ASSERT_NE(scaledWarning, nullptr);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Set before connecting, because the bits travel in the first message, together with the
        // id. A new client is therefore needed for each row.
        setSetting(s_bLocalHostAccessLimited, row.localLimited);
        setSetting(localWarning->m_enabled, row.localWarningOn);
        setSetting(scaledWarning->m_enabled, row.scaledWarningOn);
        auto client = connectClient();
        ASSERT_FALSE(client->id.empty());
        const KivMessage& first = client->received.front();
        ASSERT_EQ(first.getMsgType(), KvlCSCom::SVR_CLNT_ID);
        EXPECT_EQ(first.getIntValue(KvlCSCom::KIV_SVR_PARAM_WARNINGS_DISABLED), row.bits);
    }
    // The messages are shared by the process, so their warnings are switched on again for later
    // tests.
    setSetting(localWarning->m_enabled, true);
    setSetting(scaledWarning->m_enabled, true);
}
