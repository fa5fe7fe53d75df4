// Admission and removal of clients over real loopback WebSockets.

#include "ServerTestSupport.h"

#include "Invite.h"
#include "KvlCSCom.h"
#include "audio/AudioSource.h"

using namespace kiv;
using namespace server_test;

namespace {

// Compares the host flag of one list entry. A missing list or an index past its end throws in Poco
// and so fails the test instead of reading as "no host".
bool isCSHost(const KivMessage& status, std::size_t index, int value)
{
    // extract does not convert: the variable must hold exactly this pointer type.
    auto list = status.getVar(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST).extract<Poco::JSON::Array::Ptr>();
    return list->getObject(static_cast<unsigned>(index))->getValue<int>(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_ISHOST) ==
           value;
}

// Also serves as the condition in waitFor calls, to pick the status message with the wanted number
// of clients.
std::size_t listLength(const KivMessage& status)
{
    return status.getVar(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST).extract<Poco::JSON::Array::Ptr>()->size();
}

// The index follows the order of the message, which puts the newest client first.
std::string listId(const KivMessage& status, std::size_t index)
{
    auto list = status.getVar(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_LIST).extract<Poco::JSON::Array::Ptr>();
    return list->getObject(static_cast<unsigned>(index))
        ->getValue<std::string>(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_ID);
}

} // namespace

// Adds nothing to HubTest; the separate class gives these tests a suite name of their own.
class AdmissionIntegration : public HubTest
{
};

// Checks admission from both sides: the messages the client receives, and the list and controller
// the server keeps.
TEST_F(AdmissionIntegration, FirstClientIsListedToldItsIdAndGetsKeyboardAndMouse)
{
    auto first = connectClient();
    // Stops here without an id, because the checks below look the client up by it.
    ASSERT_FALSE(first->id.empty());
    // rfind with start 0 can match at the beginning only, so this tests the prefix.
    EXPECT_EQ(first->id.rfind("Client_", 0), 0u);
    EXPECT_TRUE(listed(first->id));
    EXPECT_EQ(Server::clientListSize(), 1u);

    const KivMessage* idMessage = first->waitFor(KvlCSCom::SVR_CLNT_ID);
    // The pointer is dereferenced next, so a message that did not arrive has to end the test here.
    ASSERT_NE(idMessage, nullptr);
    // A normal client is told it is a host. The guest test below expects 0 in the same field.
    EXPECT_EQ(idMessage->getIntValue(KvlCSCom::KIV_SVR_CLNT_ID_HOST), 1);
    EXPECT_EQ(idMessage->getStringValue(KvlCSCom::KIV_SVR_CLNT_LANGUAGE), "en");

    const KivMessage* control = first->waitFor(KvlCSCom::MU_SVR_KBM_CTRL);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL), 1);
    // The proxy found under the client's id must be the very object that holds control, not just
    // some client.
    EXPECT_EQ(Server::getClientProxyController(), Server::lookupClientProxy(first->id));

    const KivMessage* status = first->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(listLength(*status), 1u);
    EXPECT_TRUE(capture.channel().waitFor(first->id + ": alice is accessing your computer", 2000ms));
}

// The second client is listed as a host like the first, but control stays where it is.
TEST_F(AdmissionIntegration, LaterClientViewsAndEveryClientGetsTheNewList)
{
    auto first = connectClient();
    SocketOptions options;
    options.userName = "bob";
    auto second = connectClient(options);
    ASSERT_FALSE(second->id.empty());
    // The ids have to differ, as the later sockets of a client are matched by id.
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(Server::clientListSize(), 2u);
    EXPECT_TRUE(capture.channel().waitFor(second->id + ": bob is viewing your screen", 2000ms));

    // The first client already got a list with one entry at its own admission, so waiting for the
    // message type alone could return that older status.
    auto twoClients = [](const KivMessage& m) { return listLength(m) == 2; };
    const KivMessage* statusFirst = first->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, twoClients);
    const KivMessage* statusSecond = second->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, twoClients);
    ASSERT_NE(statusFirst, nullptr);
    ASSERT_NE(statusSecond, nullptr);
    // Newest first.
    EXPECT_EQ(listId(*statusFirst, 0), second->id);
    EXPECT_EQ(listId(*statusFirst, 1), first->id);
    // Being a host and holding keyboard and mouse are separate: this entry has the host flag, yet
    // its proxy has no access.
    EXPECT_TRUE(isCSHost(*statusFirst, 0, 1));
    // The second client got no keyboard and mouse.
    ClientProxy* secondProxy = Server::lookupClientProxy(second->id);
    // The proxy is read directly below, so it must still be registered.
    ASSERT_NE(secondProxy, nullptr);
    EXPECT_FALSE(secondProxy->m_hasKBMAccess.load());
}

TEST_F(AdmissionIntegration, LocalClientStartsWithoutKeyboardAndMouseWhenAccessIsLimited)
{
    // Has to be set before the client connects, because initial access is decided at admission.
    setSetting(s_bLocalHostAccessLimited, true);
    auto first = connectClient();
    ASSERT_FALSE(first->id.empty());
    // The text stops after the colon, since the port that follows differs from run to run.
    EXPECT_TRUE(capture.channel().waitFor("Initially no keyboard/mouse access: 127.0.0.1:", 2000ms));
    EXPECT_TRUE(capture.channel().waitFor(first->id + ": alice is viewing your screen", 2000ms));
    // The first client would normally become the controller. Here nobody does.
    EXPECT_EQ(Server::getClientProxyController(), nullptr);
}

TEST_F(AdmissionIntegration, GuestNeverGetsKeyboardAndMouseAtAdmission)
{
    // AutoPtr takes over the initial reference of the new object. The test keeps its own
    // reference, so it can still read the state after admission.
    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("visitor", "key"));
    SocketOptions options;
    options.userName = "visitor";
    options.invite = invite;
    auto guest = connectClient(options);
    ASSERT_FALSE(guest->id.empty());
    const KivMessage* idMessage = guest->waitFor(KvlCSCom::SVR_CLNT_ID);
    ASSERT_NE(idMessage, nullptr);
    EXPECT_EQ(idMessage->getIntValue(KvlCSCom::KIV_SVR_CLNT_ID_HOST), 0);
    // Being the first client does not help a guest: control stays unassigned.
    EXPECT_EQ(Server::getClientProxyController(), nullptr);
    // Admission has to mark the invite itself, on the same object the test created.
    EXPECT_EQ(invite->state(), GuestActive);
    // No host is listed, so the guest's video starts paused.
    const KivMessage* paused = guest->waitFor(KvlCSCom::MU_SVR_VIDEO_PAUSE);
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->getIntValue(KvlCSCom::KIV_SVR_VIDEO_PAUSED), 1);
}

// Each case sets one of the three kind flags and names a client that was never admitted. The
// server must log the matching text, close the socket and leave neither a list entry nor a proxy.
TEST_F(AdmissionIntegration, UnknownClientSocketsAreRefusedAndClosed)
{
    struct Case
    {
        const char* name;
        bool video;
        bool audio;
        bool native;
        // The texts differ in the kind of socket, so a line left in the capture by an earlier case
        // can't satisfy a later one.
        const char* error;
    };
    const Case cases[] = {
        {"video", true, false, false, "Received video socket for non-existing client: Client_nobody"},
        {"audio", false, true, false, "Received audio socket for non-existing client: Client_nobody"},
        {"native", false, false, true, "Received native client control socket for non-existing client: Client_nobody"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SocketOptions options;
        options.clientId = "Client_nobody";
        options.video = c.video;
        options.audio = c.audio;
        options.native = c.native;
        auto client = openSocket(options);
        EXPECT_TRUE(client->waitClosed());
        EXPECT_TRUE(capture.channel().waitFor(c.error, 2000ms));
        EXPECT_EQ(Server::clientListSize(), 0u);
        // The list alone would not show a proxy that was created and then left behind, so the live
        // objects are counted too.
        EXPECT_EQ(ClientProxy::s_liveCount.load(), 0);
    }
}

// Knowing a client's id is not enough to add a socket to it: the session token has to match as
// well.
TEST_F(AdmissionIntegration, LaterSocketsMustComeFromTheClientsWebSession)
{
    SocketOptions options;
    options.sessionToken = "session-A";
    auto first = connectClient(options);
    ASSERT_FALSE(first->id.empty());

    SocketOptions foreign;
    foreign.clientId = first->id;
    foreign.sessionToken = "session-B";
    // Makes this an additional socket of the client instead of a second control socket, which is
    // refused for another reason.
    foreign.audio = true;
    auto intruder = openSocket(foreign);
    EXPECT_TRUE(intruder->waitClosed());
    EXPECT_TRUE(capture.channel().waitFor("Received socket of another web session for client " + first->id, 2000ms));

    // A copy with the same client id and kind, so the token alone accounts for the different
    // outcome.
    SocketOptions own = foreign;
    own.sessionToken = "session-A";
    // With audio off the server logs a line of its own for this socket. That line shows that the
    // socket got past the session check and reached its client.
    setSetting(s_bConfigAudioEnabled, false);
    auto audio = openSocket(own);
    EXPECT_TRUE(capture.channel().waitFor(first->id + ": Received audio websocket, while audio is disabled.", 2000ms));
    // Switched back after the line has been seen. Doing it earlier could let the hub handle the
    // socket with audio on.
    setSetting(s_bConfigAudioEnabled, true);
    EXPECT_TRUE(capture.channel().contains("Assigned client ID " + first->id));
    // The wait is meant to run out: the socket of the right session stays open for the whole 300
    // ms.
    EXPECT_FALSE(audio->waitClosed(300ms));
    EXPECT_EQ(Server::clientListSize(), 1u);
}

TEST_F(AdmissionIntegration, SecondControlSocketAndClientLimitAreRefused)
{
    auto first = connectClient();
    ASSERT_FALSE(first->id.empty());
    // No kind flag is set, so together with a known id this is a second control socket.
    SocketOptions again;
    again.clientId = first->id;
    auto duplicate = openSocket(again);
    EXPECT_TRUE(duplicate->waitClosed());
    EXPECT_TRUE(capture.channel().waitFor("Received ctrl socket for existing client, 127.0.0.1:", 2000ms));

    // One client is already listed, so the limit is reached before the next socket arrives.
    setSetting(Server::m_maxClientCount, 1);
    auto refused = openSocket(SocketOptions());
    EXPECT_TRUE(refused->waitClosed());
    EXPECT_TRUE(
        capture.channel().waitFor("Max number of clients reached, refusing connection of peer 127.0.0.1:", 2000ms));
    EXPECT_EQ(Server::clientListSize(), 1u);

    // -1 lifts the limit, and the same kind of connection now succeeds.
    setSetting(Server::m_maxClientCount, -1);
    auto admitted = connectClient();
    EXPECT_FALSE(admitted->id.empty());
    // The count of 2 also shows that neither refused socket left an entry behind.
    EXPECT_EQ(Server::clientListSize(), 2u);
}

TEST_F(AdmissionIntegration, ClientThatClosesItsSocketIsRemovedAndDeleted)
{
    auto first = connectClient();
    auto second = connectClient();
    ASSERT_FALSE(second->id.empty());
    const std::string goneId = second->id;
    // The shutdown comes first because nothing can be sent on a socket once it is closed.
    second->socket->shutdown();
    second->socket->close();
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(goneId); }, 10000ms));
    // Leaving the list and deleting the proxy are awaited separately. The one proxy that remains
    // belongs to the first client.
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 1; }, 10000ms));
    EXPECT_TRUE(capture.channel().waitFor(goneId + ": Terminated ClientProxy ", 2000ms));
    // The remaining client hears that a host left.
    auto oneClient = [](const KivMessage& m) { return listLength(m) == 1; };
    EXPECT_NE(first->waitFor(KvlCSCom::MU_SVR_CLNT_STATUS, oneClient), nullptr);
}

TEST_F(AdmissionIntegration, InvalidSocketEventChangesNothing)
{
    // The null socket is what makes the event invalid. The hub handles events on its own, so the
    // log line is awaited before the list is checked.
    hub->addEvent(new ServerSocketEvent(nullptr, "x", false, Poco::AutoPtr<GuestInvite>(), -1, false, nullptr, "en"));
    EXPECT_TRUE(capture.channel().waitFor("Server: Received invalid ServerSocketEvent", 2000ms));
    EXPECT_EQ(Server::clientListSize(), 0u);
}

// Reservations and listed clients share one limit. With a limit of 2, two reservations fill it
// although nobody is connected, and the third request fails.
TEST_F(AdmissionIntegration, MainPageReservationsCountAgainstTheLimit)
{
    setSetting(Server::m_maxClientCount, 2);
    EXPECT_TRUE(Server::requestClientConnect());
    EXPECT_TRUE(Server::requestClientConnect());
    EXPECT_FALSE(Server::requestClientConnect());
    // The request is answered by a direct call, so the line is already there without waiting. It
    // shows 0 listed clients out of 2.
    EXPECT_TRUE(capture.channel().contains("Server: Rejecting new client 0/2"));
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // The admission used one reservation; the hub takes it back right after
    // it has sent the client its id.
    EXPECT_TRUE(tessel_test::waitUntil([] { return Server::m_clientRequestPending.load() == 1; }, 5000ms))
        << Server::m_clientRequestPending.load();
    // One listed client and one open reservation make 2 again, so the limit is still reached.
    EXPECT_FALSE(Server::requestClientConnect());
    setSetting(Server::m_maxClientCount, -1);
    EXPECT_TRUE(Server::requestClientConnect());
}

// The address has to match that of a connected client, while the port plays no part.
TEST_F(AdmissionIntegration, ReconnectCheckComparesTheHost)
{
    // Without any client there is nothing to match, not even for the loopback address.
    EXPECT_FALSE(Server::checkClientReconnect(Poco::Net::SocketAddress("127.0.0.1", 1)));
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // Port 1 is not the port the client connected from, so a comparison of the whole address would
    // fail here.
    EXPECT_TRUE(Server::checkClientReconnect(Poco::Net::SocketAddress("127.0.0.1", 1)));
    EXPECT_FALSE(Server::checkClientReconnect(Poco::Net::SocketAddress("10.1.2.3", 1)));
}
