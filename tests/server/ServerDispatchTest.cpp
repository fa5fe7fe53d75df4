// The hub's event dispatch: each event type reaches its handler, client
// events go by the client's id, failures are caught and the loop ends on an
// empty event or a shutdown.

#include "ServerTestSupport.h"

#include "ClientWarningEvent.h"
#include "ServerClientProxyDisplayEvent.h"
#include "ServerClientProxyMessageEvent.h"
#include "ServerDisplayEvent.h"
#include "ServerDisplayHub.h"
#include "ServerRequestWarningEvent.h"
#include "ServerShutdownEvent.h"
#include "ServerWarningEvent.h"
#include "VideoSourceFactory.h"

using namespace kiv;
using namespace server_test;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own. The hub,
// the log capture and connectClient() come from the support code.
class DispatchIntegration : public HubTest
{
};

// Every event is sent with an empty client id, which must reach both proxies. Each proxy logs with
// its own client's id in front, so one proxy's line cannot satisfy the check made for the other.
TEST_F(DispatchIntegration, VideoSourceEventsGoToEveryClientProxy)
{
    auto first = connectClient();
    auto second = connectClient();
    // The ids are the prefixes of the log lines looked for below, so going on without one would
    // make the later checks meaningless.
    ASSERT_FALSE(second->id.empty());
    // One event and the lines it must cause. A null hubLine means that the row makes no check of a
    // line by the hub itself.
    struct Row
    {
        KivEvent::KivEventType type;
        int display;
        const char* proxyLine;
        const char* hubLine;
    };
    // The display numbers differ between neighbouring rows, so a number in the log has to come
    // from the event at hand. VS_ScreenOffline with display 2, for example, must give "display 2"
    // at each proxy and "Display 2 offline" at the hub.
    const Row rows[] = {
        {KivEvent::VS_ErrorNotStarting, 1, "Client proxy processing VS_ErrorNotStarting, display 1", nullptr},
        {KivEvent::VS_ErrorCrashed, 2, "Client proxy processing VS_ErrorCrashed, display 2", nullptr},
        {KivEvent::VS_ErrorBlocked, 0, "Client proxy processing VS_ErrorBlocked, display 0", nullptr},
        {KivEvent::VS_InitializeVideoSource, 3, "Client proxy processing VS_InitializeVideoSource, display 3", nullptr},
        {KivEvent::VS_ScreenLayoutUpdate, 1, "Client proxy processing VS_ScreenLayoutUpdate, display 1",
         "Server: Display size/layout change"},
        {KivEvent::VS_ScreenOffline, 2, "Client proxy processing VS_ScreenOffline, display 2",
         "Server: Display 2 offline"},
        {KivEvent::VS_DisplaySwitchChange, 4, "Client proxy processing VS_DisplaySwitchChange", nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(KivEvent::toString(row.type));
        // The empty string stands where other tests put a client's id. The test keeps no pointer
        // to the event and does not delete it.
        hub->addEvent(new ServerClientProxyDisplayEvent(row.type, "", row.display));
        EXPECT_TRUE(capture.channel().waitFor(first->id + ": " + row.proxyLine, 3000ms));
        EXPECT_TRUE(capture.channel().waitFor(second->id + ": " + row.proxyLine, 3000ms));
        if (row.hubLine != nullptr)
        {
            // Checked without waiting: once both proxies have logged the event, the hub's own line
            // must already be there.
            EXPECT_TRUE(capture.channel().contains(row.hubLine));
        }
    }
    // Mode changes go out for all displays, whatever the event said.
    EXPECT_FALSE(capture.channel().contains("Client proxy processing VS_DisplaySwitchChange, display 4"));
}

// Takes the same path as the test before, but enters it through DisplayHub instead of the hub's
// queue. A ServerDisplayEvent names no client, and the proxy's log line shows that it still
// arrives at the client.
TEST_F(DispatchIntegration, DisplayChangesReachEveryClientThroughTheDisplayHub)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // Has to come before the first DisplayHub::get(), whose result is used at once.
    installServerDisplayHub();
    DisplayHub::get()->postToHub(new ServerDisplayEvent(KivEvent::VS_ScreenOffline, 2));
    EXPECT_TRUE(
        capture.channel().waitFor(client->id + ": Client proxy processing VS_ScreenOffline, display 2", 3000ms));
    EXPECT_TRUE(capture.channel().contains("Server: Display 2 offline"));
    // The display is -2 here, so the proxy's line is looked for without a display number.
    DisplayHub::get()->postToHub(new ServerDisplayEvent(KivEvent::VS_ScreenLayoutUpdate, -2));
    EXPECT_TRUE(capture.channel().waitFor(client->id + ": Client proxy processing VS_ScreenLayoutUpdate", 3000ms));
    EXPECT_TRUE(capture.channel().contains("Server: Display size/layout change"));
    // The display hub is reached through a static getter and would otherwise stay installed for
    // whichever test runs next in this process.
    DisplayHub::install(nullptr);
}

// Both clients are sent the same paste acknowledgement, but only the one that holds keyboard and
// mouse may receive it.
TEST_F(DispatchIntegration, ClipboardRepliesGoOnlyToTheControllingClient)
{
    auto holder = connectClient();
    auto viewer = connectClient();
    ASSERT_FALSE(viewer->id.empty());
    // The client that connected first is expected to be given control. The events must not be
    // queued before that, because the replies depend on who holds control when they are handled.
    ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL), nullptr);

    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_ClipboardPasteAck, holder->id));
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_ClipboardPasteAck, viewer->id));
    KivMessage copyError(KvlCSCom::SVR_COPY_ERROR);
    copyError.addField("SvrCpyErr", std::string("too large"));
    // This event carries a finished message. Reading "too large" back at the client shows that the
    // field passes through hub, proxy and socket unchanged.
    hub->addEvent(new ServerClientProxyMessageEvent(KivEvent::CP_ClipboardCopyError, holder->id, nullptr, copyError));
    EXPECT_NE(holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr);
    const KivMessage* error = holder->waitFor(KvlCSCom::SVR_COPY_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getStringValue("SvrCpyErr"), "too large");
    // By now the holder has received the reply to an event that was queued after the viewer's one,
    // so this zero is not just read too early.
    EXPECT_EQ(viewer->count(KvlCSCom::SVR_PASTE_ACK), 0);
}

// "Client_x" is not a connected client. The timestamp must move all the same, so it is set by the
// type of the event and not by a proxy that handles it.
TEST_F(DispatchIntegration, UserActionsMoveTheTimestamp)
{
    const KivEvent::KivEventType types[] = {KivEvent::CP_Mouse,          KivEvent::CP_Key,
                                            KivEvent::CP_CtrlAltDel,     KivEvent::CP_ClipboardPaste,
                                            KivEvent::CP_ClipboardFocus, KivEvent::CP_ClipboardCopy};
    for (KivEvent::KivEventType type : types)
    {
        SCOPED_TRACE(KivEvent::toString(type));
        // Reset before each event, since a value left by the type before would satisfy the wait at
        // once.
        Server::m_userActionTimestamp.store(0);
        hub->addEvent(new ServerClientProxyEvent(type, "Client_x"));
        EXPECT_TRUE(tessel_test::waitUntil([] { return Server::m_userActionTimestamp.load() != 0; }, 3000ms));
    }
    Server::m_userActionTimestamp.store(0);
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_Blur, "Client_x"));
    // Queued behind CP_Blur as a marker: CP_Blur has no line to wait for here, but once this event
    // is logged as ignored the timestamp can be checked for both.
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_UpdateConfig, "Client_x", nullptr));
    EXPECT_TRUE(
        capture.channel().waitFor("Ignored event  \"CP_UpdateConfig\" from defunct ClientProxy 'Client_x'", 3000ms));
    EXPECT_EQ(Server::m_userActionTimestamp.load(), 0);
}

// Counterpart to the unknown client above: the id is on the list now, so the events get as far as
// a handler. The steps build on each other, and the sign-out has to be last because it removes the
// only client.
TEST_F(DispatchIntegration, ClientEventsOfListedClients)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // The test before sends this type for an unknown id and sees it ignored as from a defunct
    // proxy. For a listed id it is reported as unhandled instead.
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_UpdateConfig, client->id));
    EXPECT_TRUE(capture.channel().waitFor("Server: Unhandled message, received CP_UpdateConfig", 3000ms));

    // A client event whose handler fails is caught and the loop goes on.
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_Control, client->id));
    // Only the beginning and the end of the error line are matched; the text between them is left
    // open.
    EXPECT_TRUE(capture.channel().waitFor("Server: Internal processing error, [153/", 3000ms));
    EXPECT_TRUE(capture.channel().waitFor("], continuing", 3000ms));

    // Sent after the failed handler, so the status message that follows is the proof that the loop
    // still serves events.
    hub->addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
    // Searches the text of the whole message, so the check does not depend on which field holds
    // the client's id.
    auto naming = [&](const KivMessage& m) { return m.toString().find(client->id) != std::string::npos; };
    EXPECT_NE(client->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, naming), nullptr);
    // Nothing is awaited for this event; the sign-out queued behind it shows that the loop got
    // past it.
    hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));

    // Sign-out takes the client off the list and its proxy ends.
    hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_SignOut, client->id));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 5000ms));
    // The count is static and covers the proxies of the whole process. It can reach zero here
    // because this test connects a single client.
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    EXPECT_TRUE(client->waitClosed());
}

// Code 10 is set twice and 50 once. Each setting is sent to the client, but the stored list keeps
// a code once, in the order of first setting: 10, then 50.
TEST_F(DispatchIntegration, WarningsAreSentStoredAndReplayed)
{
    auto first = connectClient();
    ASSERT_FALSE(first->id.empty());
    hub->addEvent(new ServerWarningEvent(10, true));
    hub->addEvent(new ServerWarningEvent(50, true));
    hub->addEvent(new ServerWarningEvent(10, true));
    // Builds a predicate for one code. The inner lambda holds its own copy of the number, because
    // it is used after this call has returned.
    auto code = [](int wanted) {
        return [wanted](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == wanted; };
    };
    EXPECT_NE(first->waitFor(KvlCSCom::SVR_WARNING, code(50)), nullptr);
    // Fatal on failure, because front() and back() must not be called on an empty list.
    ASSERT_TRUE(tessel_test::waitUntil([] { return Server::m_activeWarningsCodes.size() == 2; }, 3000ms));
    EXPECT_EQ(Server::m_activeWarningsCodes.front(), 10);
    EXPECT_EQ(Server::m_activeWarningsCodes.back(), 50);

    // Asks for a replay of the stored list to this one client, which adds one message with 10 and
    // one with 50.
    hub->addEvent(new ServerRequestWarningEvent(first->id));
    first->drain(500ms);
    int tens = 0;
    int fifties = 0;
    // Counts over everything received since connecting, including the message that waitFor()
    // already found. The sequence 10, 50, 10 and the replay 10, 50 give three and two. A warning
    // with any other code would be counted among the fifties and break that number.
    for (const auto& m : first->received)
        if (m.getMsgType() == KvlCSCom::SVR_WARNING)
            (m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 10 ? tens : fifties)++;
    EXPECT_EQ(tens, 3);    // twice set, once replayed
    EXPECT_EQ(fifties, 2); // once set, once replayed

    hub->addEvent(new ServerWarningEvent(10, false));
    // Code 77 was never set, so clearing it must only log. Its line also marks that the clearing
    // of 10, queued before it, has been handled, which leaves 50 as the single entry.
    hub->addEvent(new ServerWarningEvent(77, false));
    EXPECT_TRUE(capture.channel().waitFor("Server: Can't find warning to erase, code = '77'", 3000ms));
    EXPECT_EQ(Server::m_activeWarningsCodes.size(), 1u);
    auto cleared = [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_SET) == 0; };
    EXPECT_NE(first->waitFor(KvlCSCom::SVR_WARNING, cleared), nullptr);
}

// Calls the static function directly on the test's thread, so its log lines and the empty client
// list are checked without waiting.
TEST_F(DispatchIntegration, DisconnectAllClientsSendsTheCodeOnceAndRemovesEveryone)
{
    auto first = connectClient();
    auto second = connectClient();
    ASSERT_FALSE(second->id.empty());
    EXPECT_TRUE(Server::disconnectAllClients(114));
    EXPECT_TRUE(capture.channel().contains("Server: Disconnecting all clients (114)"));
    EXPECT_TRUE(capture.channel().contains("Disconnected 2 clients"));
    EXPECT_EQ(Server::clientListSize(), 0u);
    for (TestClient* client : {first.get(), second.get()})
    {
        const KivMessage* error = client->waitFor(KvlCSCom::SVR_ERROR);
        // Lists the types of the messages received so far, only to explain a failure of the
        // assertion below.
        std::string seen;
        for (const auto& m : client->received)
            seen += std::to_string(m.getMsgType()) + " ";
        ASSERT_NE(error, nullptr) << client->id << " closed=" << client->closed << " seen: " << seen;
        EXPECT_EQ(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 114);
        EXPECT_EQ(error->getStringValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT), "Session changed.");
        EXPECT_TRUE(client->waitClosed());
        // Counted after the connection has closed, when no second error can follow any more.
        EXPECT_EQ(client->count(KvlCSCom::SVR_ERROR), 1);
    }
    // Needed because the text looked for next is also the beginning of the first call's line,
    // "Server: Disconnecting all clients (114)".
    capture.channel().clear();
    // With nobody connected the call still succeeds, but it writes no line about the number of
    // clients.
    EXPECT_TRUE(Server::disconnectAllClients(0));
    EXPECT_TRUE(capture.channel().contains("Server: Disconnecting all clients"));
    EXPECT_FALSE(capture.channel().contains("Disconnected 0 clients"));
}

TEST_F(DispatchIntegration, AtTheServersEndGuestsAreToldTheirVisitEndedUnlessAccessWasWithdrawn)
{
    // A guest cannot come back to a new server: it is told so, not the
    // hosts' code after which a page connects again.
    struct Row
    {
        // The code passed to disconnectAllClients(), which the host must receive unchanged; the
        // other two fields are what the guest must receive.
        int code;
        int guestCode;
        const char* guestText;
    };
    // Has to outlive the rows, which keep pointers into its buffer.
    const std::string ended = "The server is restarting or stopping, which ends this visit as a guest.  To join again, "
                              "ask a host for a new invitation.";
    // Codes 115, 111 and 110 reach the guest as 74 with the text above, while 72 is passed on as
    // it is with a text of its own.
    const Row rows[] = {
        {115, 74, ended.c_str()},
        {111, 74, ended.c_str()},
        {110, 74, ended.c_str()},
        {72, 72, "Access to server disabled, try again later."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.code);
        // Each round needs a new pair, because the call below disconnects everybody.
        auto host = connectClient();
        // The test holds its own reference, so the entry's state can still be read after the guest
        // is gone. The name is the same as the guest's user name.
        Poco::AutoPtr<GuestInvite> entry(new GuestInvite("visitor", "k"));
        SocketOptions asGuest;
        asGuest.userName = "visitor";
        asGuest.invite = entry;
        auto guest = connectClient(asGuest);
        ASSERT_FALSE(guest->id.empty());
        EXPECT_TRUE(Server::disconnectAllClients(row.code));
        const KivMessage* toGuest = guest->waitFor(KvlCSCom::SVR_ERROR);
        ASSERT_NE(toGuest, nullptr);
        EXPECT_EQ(toGuest->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), row.guestCode);
        EXPECT_EQ(toGuest->getStringValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT), row.guestText);
        const KivMessage* toHost = host->waitFor(KvlCSCom::SVR_ERROR);
        ASSERT_NE(toHost, nullptr);
        EXPECT_EQ(toHost->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), row.code);
        EXPECT_TRUE(guest->waitClosed());
        EXPECT_TRUE(host->waitClosed());
        // The entry ends as rejected in every row, also where the guest's code is not replaced.
        EXPECT_EQ(entry->state(), GuestRejected);
    }
}

// Waits for the log lines in the order of the shutdown's stages and for the work-done flag last,
// since the last line alone does not show that the flag is set.
TEST_F(DispatchIntegration, ShutdownEventEndsTheLoop)
{
    hub->addEvent(new ServerShutdownEvent(111, false));
    EXPECT_TRUE(capture.channel().waitFor(">>> Server is shutting down", 3000ms));
    EXPECT_TRUE(capture.channel().waitFor("Server: Stopping main server thread", 5000ms));
    EXPECT_TRUE(capture.channel().waitFor("Server thread shutting down", 5000ms));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return hub->m_workDone.load(); }, 5000ms));
}

TEST_F(DispatchIntegration, TheSourceMonitorThreadEndsWithTheHub)
{
    // A keep-alive starts the monitor thread; the hub's end stops and joins it
    // before the hub reports its work done.
    hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));
    // Fatal on failure: if the monitor had never started, the null pointer at the end would prove
    // nothing.
    ASSERT_TRUE(tessel_test::waitUntil([] { return VideoSourceFactory::m_monitorInstance.load() != nullptr; }, 5000ms));
    hub->addEvent(new ServerShutdownEvent(111, false));
    ASSERT_TRUE(tessel_test::waitUntil([&] { return hub->m_workDone.load(); }, 5000ms));
    // Read once without waiting, because the flag may only be set after the monitor is gone.
    EXPECT_EQ(VideoSourceFactory::m_monitorInstance.load(), nullptr);
}

// Runs without the fixture and so does its own setup and cleanup. The capture is made before the
// hub, to have the lines of the whole run.
TEST(HubLoop, EmptyEventEndsTheLoop)
{
    tessel_test::LogCapture capture("trace");
    configuration();
    auto* hub = new Server();
    hub->startThread(-1);
    // The null pointer itself is the signal: the loop must leave on it rather than dispatch it.
    hub->addEvent(nullptr);
    EXPECT_TRUE(capture.channel().waitFor("Server thread read empty message", 5000ms));
    EXPECT_TRUE(capture.channel().waitFor("Server thread shutting down", 5000ms));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return hub->m_workDone.load(); }, 5000ms));
    // Still called although the loop has ended by itself; the hub is deleted only after this, and
    // the static instance pointer must be null afterwards.
    hub->stopThread();
    delete hub;
    EXPECT_EQ(Server::m_ServerInstance.load(), nullptr);
}
