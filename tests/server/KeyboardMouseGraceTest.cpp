// Keyboard and mouse after their holder's client ends by a hiccup: kept for
// the holder's web session for "Server.MultiUser.KeyboardMouseGrace", over
// real loopback WebSockets admitted through the hub.

#include "ServerTestSupport.h"

#include "ServerClientProxyEvent.h"
#include "webserver/ServerSignOutEvent.h"

using namespace kiv;
using namespace server_test;

namespace {

/// How the holder's client ends in a row.
enum class HolderEnd
{
    ConnectionLost,  ///< the connection is cut (closed with unread data: a reset)
    ConnectionEnded, ///< the connection ends (FIN) without a closing frame
    DisplaySwitch,   ///< the server ends it with 82, after which the page comes back
    LayoutChange,    ///< the server ends it with 81, likewise
    ClosedByUser,    ///< the page closes its socket with a closing frame
    SignedOut,       ///< the client signs out
};

const char* endName(HolderEnd end)
{
    switch (end)
    {
    case HolderEnd::ConnectionLost:
        return "connection lost";
    case HolderEnd::ConnectionEnded:
        return "connection ended without a closing frame";
    case HolderEnd::DisplaySwitch:
        return "display switch (82)";
    case HolderEnd::LayoutChange:
        return "multi to single display (81)";
    case HolderEnd::ClosedByUser:
        return "closed by the user";
    case HolderEnd::SignedOut:
        return "signed out";
    }
    return "?";
}

bool holdsKBM(const std::string& id)
{
    ClientProxy* proxy = Server::lookupClientProxy(id);
    return proxy != nullptr && proxy->m_hasKBMAccess.load();
}

auto kbmValue(int value)
{
    return [value](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL) == value; };
}

SocketOptions sessionOf(const std::string& token, const std::string& user = "alice")
{
    SocketOptions options;
    options.sessionToken = token;
    options.userName = user;
    return options;
}

} // namespace

class KeyboardMouseGraceIntegration : public HubTest
{
protected:
    void SetUp() override
    {
        HubTest::SetUp();
        // Long enough that no row reaches its end unless it waits for it.
        setSetting(Server::m_muKeyboardMouseGrace, 60000);
    }

    void TearDown() override
    {
        HubTest::TearDown();
        setSetting(Server::m_muKeyboardMouseGrace, 30000);
    }

    /// The closing handshake, then the connection closed.
    static void closeAsAUserDoes(TestClient& client)
    {
        client.socket->shutdown();
        EXPECT_TRUE(client.waitClosed());
        client.socket->close();
    }

    /// Ends the holder's client as the row says and waits until the hub has
    /// taken it off the list (and so decided about the grace).
    void endHolder(TestClient& holder, HolderEnd end)
    {
        ClientProxy* proxy = Server::lookupClientProxy(holder.id);
        ASSERT_NE(proxy, nullptr);
        switch (end)
        {
        case HolderEnd::ConnectionLost:
            holder.socket->close();
            break;
        case HolderEnd::ConnectionEnded:
            holder.socket->shutdownSend();
            break;
        case HolderEnd::DisplaySwitch:
            proxy->addEvent(new ClientInternalEvent(KivEvent::VS_DisplaySwitchChange, -1));
            break;
        case HolderEnd::LayoutChange:
            proxy->addEvent(new ClientInternalEvent(KivEvent::VS_MultiToSingleModeChange, -1));
            break;
        case HolderEnd::ClosedByUser:
            closeAsAUserDoes(holder);
            break;
        case HolderEnd::SignedOut:
            hub->addEvent(new ServerClientProxyEvent(KivEvent::CP_SignOut, holder.id, proxy));
            break;
        }
        const std::string id = holder.id;
        ASSERT_TRUE(tessel_test::waitUntil([&] { return !listed(id); }, 10000ms)) << endName(end);
        ASSERT_TRUE(capture.channel().waitFor(id + ": Terminated ClientProxy ", 10000ms)) << endName(end);
    }
};

TEST_F(KeyboardMouseGraceIntegration, AfterAHiccupOnlyTheHoldersSessionGetsThemBack)
{
    struct Row
    {
        HolderEnd end;
        /// The newcomer's web session: the holder's ("session-H") or another.
        const char* newcomerSession;
        bool newcomerGetsThem;
    };
    const Row rows[] = {
        {HolderEnd::ConnectionLost, "session-H", true},
        {HolderEnd::ConnectionLost, "session-N", false},
        {HolderEnd::ConnectionEnded, "session-H", true},
        {HolderEnd::ConnectionEnded, "session-N", false},
        {HolderEnd::DisplaySwitch, "session-H", true},
        {HolderEnd::DisplaySwitch, "session-N", false},
        {HolderEnd::LayoutChange, "session-N", false},
        // Ends that are no hiccup let them go at once, as before.
        {HolderEnd::ClosedByUser, "session-N", true},
        {HolderEnd::SignedOut, "session-N", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(endName(row.end)) + ", newcomer of " + row.newcomerSession);
        auto holder = connectClient(sessionOf("session-H"));
        ASSERT_FALSE(holder->id.empty());
        ASSERT_TRUE(holdsKBM(holder->id));
        auto viewer = connectClient(sessionOf("session-V", "bob"));
        ASSERT_FALSE(viewer->id.empty());
        EXPECT_FALSE(holdsKBM(viewer->id));

        endHolder(*holder, row.end);
        auto newcomer = connectClient(sessionOf(row.newcomerSession));
        ASSERT_FALSE(newcomer->id.empty());
        EXPECT_EQ(holdsKBM(newcomer->id), row.newcomerGetsThem);
        if (row.newcomerGetsThem)
        {
            EXPECT_NE(newcomer->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
        }
        // The viewer that stayed never gets them meanwhile.
        EXPECT_FALSE(holdsKBM(viewer->id));

        Server::disconnectAllClients(111);
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        // The next row starts without what this one kept.
        Server::endKeyboardMouseGrace("session-H");
        ASSERT_TRUE(tessel_test::waitUntil([] { return Server::clientListSize() == 0; }, 10000ms));
    }
}

TEST_F(KeyboardMouseGraceIntegration, WithSignInOffTheHoldersHostGetsThemBack)
{
    SocketOptions fromHolder;
    fromHolder.host = "10.0.0.7";
    auto holder = connectClient(fromHolder);
    ASSERT_FALSE(holder->id.empty());
    ASSERT_TRUE(holdsKBM(holder->id));

    endHolder(*holder, HolderEnd::ConnectionLost);
    SocketOptions elsewhere;
    elsewhere.host = "10.0.0.8";
    auto other = connectClient(elsewhere);
    ASSERT_FALSE(other->id.empty());
    EXPECT_FALSE(holdsKBM(other->id));

    auto back = connectClient(fromHolder);
    ASSERT_FALSE(back->id.empty());
    EXPECT_TRUE(holdsKBM(back->id));
    EXPECT_NE(back->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
    EXPECT_FALSE(holdsKBM(other->id));
}

TEST_F(KeyboardMouseGraceIntegration, WhenTheGraceEndsTheEarliestHostThatMayHaveThemGetsThem)
{
    setSetting(Server::m_muKeyboardMouseGrace, 1000);
    auto holder = connectClient(sessionOf("session-H"));
    ASSERT_TRUE(holdsKBM(holder->id));
    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("visitor", "key"));
    SocketOptions asGuest = sessionOf("session-G", "visitor");
    asGuest.invite = invite;
    // Admitted before every host but the holder: a guest is passed over.
    auto guest = connectClient(asGuest);
    auto earliest = connectClient(sessionOf("session-E", "bob"));
    auto later = connectClient(sessionOf("session-L", "carol"));
    ASSERT_FALSE(guest->id.empty());
    ASSERT_FALSE(earliest->id.empty());
    ASSERT_FALSE(later->id.empty());

    endHolder(*holder, HolderEnd::ConnectionLost);
    ASSERT_TRUE(capture.channel().waitFor("Keyboard and mouse kept for the user of " + holder->id, 2000ms));

    EXPECT_NE(earliest->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1), 10000ms), nullptr);
    EXPECT_TRUE(holdsKBM(earliest->id));
    EXPECT_FALSE(holdsKBM(later->id));
    EXPECT_FALSE(holdsKBM(guest->id));
    EXPECT_TRUE(capture.channel().contains("Keyboard and mouse grace for " + holder->id + " ended: time is up"));

    // With the grace over, the holder's session comes back as anyone does.
    auto back = connectClient(sessionOf("session-H"));
    ASSERT_FALSE(back->id.empty());
    EXPECT_FALSE(holdsKBM(back->id));
}

TEST_F(KeyboardMouseGraceIntegration, AHostsHandOverDuringTheGraceWorksAndEndsIt)
{
    auto holder = connectClient(sessionOf("session-H"));
    ASSERT_TRUE(holdsKBM(holder->id));
    auto host = handshakenClient(sessionOf("session-V", "bob"));
    ASSERT_FALSE(host->id.empty());

    endHolder(*holder, HolderEnd::DisplaySwitch);
    KivMessage take(static_cast<unsigned>(KvlCSCom::MU_CLNT_KBM_CTRL));
    take.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_CID, host->id);
    take.addField(KvlCSCom::KIV_MU_CLNT_KBM_CTRL_VAL, 1LL);
    host->send(take);
    ASSERT_NE(host->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
    EXPECT_TRUE(holdsKBM(host->id));

    // The host that took them goes away as a user does: nothing is kept for
    // the earlier holder any more, so a newcomer of another session gets them.
    const std::string hostId = host->id;
    closeAsAUserDoes(*host);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return !listed(hostId); }, 10000ms));
    ASSERT_TRUE(capture.channel().waitFor(hostId + ": Terminated ClientProxy ", 10000ms));
    auto newcomer = connectClient(sessionOf("session-N", "carol"));
    ASSERT_FALSE(newcomer->id.empty());
    EXPECT_TRUE(holdsKBM(newcomer->id));
}

TEST_F(KeyboardMouseGraceIntegration, SigningOutTheHoldersSessionEndsTheGraceAtOnce)
{
    auto holder = connectClient(sessionOf("session-H"));
    ASSERT_TRUE(holdsKBM(holder->id));
    auto viewer = connectClient(sessionOf("session-V", "bob"));
    ASSERT_FALSE(viewer->id.empty());

    endHolder(*holder, HolderEnd::ConnectionLost);
    // Another session's sign-out leaves the grace as it is.
    Server::endKeyboardMouseGrace("session-V");
    auto early = connectClient(sessionOf("session-N", "carol"));
    ASSERT_FALSE(early->id.empty());
    EXPECT_FALSE(holdsKBM(early->id));
    EXPECT_FALSE(holdsKBM(viewer->id));

    // The sign-out as the web handlers post it to the hub; the grace is
    // 60 s, so the viewer can only get them because it ended.
    hub->addEvent(new ServerSignOutEvent("session-H"));
    EXPECT_NE(viewer->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
    EXPECT_TRUE(holdsKBM(viewer->id));
    EXPECT_FALSE(holdsKBM(early->id));
    EXPECT_TRUE(capture.channel().contains("Keyboard and mouse grace for " + holder->id + " ended: signed out"));

    // The holder's session is nobody special any more.
    auto back = connectClient(sessionOf("session-H"));
    ASSERT_FALSE(back->id.empty());
    EXPECT_FALSE(holdsKBM(back->id));
}

TEST_F(KeyboardMouseGraceIntegration, AClientOfTheHoldersSessionAlreadyBackGetsThemAtOnce)
{
    auto holder = connectClient(sessionOf("session-H"));
    ASSERT_TRUE(holdsKBM(holder->id));
    auto viewer = connectClient(sessionOf("session-V", "bob"));
    // The holder's page came back before its old connection was gone.
    auto again = connectClient(sessionOf("session-H"));
    ASSERT_FALSE(viewer->id.empty());
    ASSERT_FALSE(again->id.empty());
    EXPECT_FALSE(holdsKBM(again->id));

    endHolder(*holder, HolderEnd::DisplaySwitch);
    EXPECT_NE(again->waitFor(KvlCSCom::MU_SVR_KBM_CTRL, kbmValue(1)), nullptr);
    EXPECT_TRUE(holdsKBM(again->id));
    EXPECT_FALSE(holdsKBM(viewer->id));
}
