// Sockets that were on their way in when their sign-in signed out: the
// control socket and the native control socket are upgraded before the
// sign-out and send their tickets after it. Neither becomes or joins a
// client, nothing sent on them is typed, both are closed and keyboard and
// mouse stay where they were; a page of another sign-in of the same user
// keeps its client and its keys. For both ways to sign out.

#include "SignOutTestSupport.h"

#include "UserSession.h"

using namespace kiv;
using namespace server_test;
using sign_out_test::SignOutIntegration;
using sign_out_test::Upgrade;

namespace {

/// A socket on its way in: upgraded, its ticket not sent yet.
struct Pending
{
    std::string path;
    std::string ticket;
    TestClient client;
};

} // namespace

TEST_F(SignOutIntegration, ASocketOnItsWayInWhenItsSignInSignsOutIsNeverAdmitted)
{
    for (const SignOutEntry entry : {SignOutEntry::Post, SignOutEntry::Page})
    {
        SCOPED_TRACE(nameOf(entry));
        // Another sign-in of the same user, with a page that lets keyboard
        // and mouse go: a newcomer would get them at once.
        const std::string otherCookie = signIn();
        auto other = connectedClient(otherCookie);
        ASSERT_FALSE(other->id.empty());
        ASSERT_TRUE(Server::disableKBMAccess(other->id));
        ASSERT_FALSE(Server::keyboardMouseControlIsAquired());

        const std::string cookie = signIn();
        const auto session = UserSession::lookupUserSession(idOf(cookie));
        ASSERT_TRUE(session);
        Pending control{"/ws/desktop/ctrl", "", {}};
        Pending native{"/ws/desktop/native-ctrl/" + session->m_clientName, "", {}};
        for (Pending* pending : {&control, &native})
        {
            pending->ticket = ticketFor(cookie, pending->path);
            ASSERT_FALSE(pending->ticket.empty()) << pending->path;
            Upgrade upgraded = upgrade(cookie, pending->path);
            ASSERT_EQ(upgraded.status, 101) << pending->path;
            pending->client.socket = std::move(upgraded.socket);
        }

        ASSERT_EQ(signOut(entry, cookie).status, 200);
        ASSERT_FALSE(UserSession::lookupUserSession(idOf(cookie)));

        // The tickets come after the sign-out, the control socket's first,
        // then the native one's, which would join the client it names.
        for (Pending* pending : {&control, &native})
            sendTicket(*pending->client.socket, pending->ticket, pending->path);
        // It types as if admitted, whatever it is told, until it is closed.
        int sent = 0;
        for (; sent < 100 && !control.client.closed; ++sent)
        {
            try
            {
                typeKey(control.client, "KeyQ", "q");
            }
            catch (const Poco::Exception&)
            {
                break;
            }
            control.client.drain(20ms);
        }
        for (Pending* pending : {&control, &native})
        {
            EXPECT_TRUE(pending->client.waitClosed()) << pending->path << " is closed (" << sent << " keys sent)";
            EXPECT_EQ(pending->client.count(KvlCSCom::SVR_CLNT_ID, 0ms), 0) << pending->path << " became a client";
            // Told anything, then that it signed out.
            for (const KivMessage& message : pending->client.received)
            {
                if (message.getMsgType() == KvlCSCom::SVR_ERROR)
                {
                    EXPECT_EQ(message.getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 212) << pending->path;
                }
            }
        }
        EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 1; }, 10000ms))
            << "only the other sign-in's client is left: " << ClientProxy::s_liveCount.load();
        EXPECT_EQ(Server::clientListSize(), 1u);
        EXPECT_TRUE(listed(other->id));
        EXPECT_FALSE(Server::keyboardMouseControlIsAquired()) << "keyboard and mouse are untouched";
        EXPECT_EQ(typedBeforeSentinel(), "") << "keys of a signed-out sign-in reached the desktop";

        // The other page goes on as before.
        EXPECT_EQ(other->count(KvlCSCom::SVR_ERROR, 200ms), 0);
        EXPECT_FALSE(other->closed);
        ASSERT_TRUE(Server::enableKBMAccess(other->id));
        typeKey(*other, "KeyB", "b");
        std::string typed;
        tessel_test::waitUntil(
            [&] {
                typed += typedSoFar();
                return !typed.empty();
            },
            10000ms);
        EXPECT_EQ(typed, "b");

        signOut(entry, otherCookie);
        EXPECT_TRUE(other->waitClosed());
        ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    }
}
