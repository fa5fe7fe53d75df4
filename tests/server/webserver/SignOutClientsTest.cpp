// Sign-out against the running hub and web listener on a private Xvfb: a
// raw client of the signed-out session that ignores its end and keeps
// sending keys types nothing into the desktop, and a new socket of its
// session is refused, for both ways to sign out (POST /auth/signout and the
// sign-out page).

#include "SignOutTestSupport.h"

#include "UserSession.h"

using namespace kiv;
using namespace server_test;
using sign_out_test::SignOutIntegration;
using sign_out_test::Upgrade;

TEST_F(SignOutIntegration, AClientThatIgnoresItsEndTypesNothingAndItsSessionOpensNoSocket)
{
    for (const SignOutEntry entry : {SignOutEntry::Post, SignOutEntry::Page})
    {
        SCOPED_TRACE(nameOf(entry));
        const std::string cookie = signIn();
        auto client = connectedClient(cookie);
        ASSERT_FALSE(client->id.empty());
        // The only client holds keyboard and mouse, and its keys reach the desktop.
        ASSERT_TRUE(tessel_test::waitUntil([&] { return Server::sessionHoldsKBM(idOf(cookie)); }, 5000ms));
        typeKey(*client, "KeyA", "a");
        std::string typed;
        tessel_test::waitUntil(
            [&] {
                typed += typedSoFar();
                return !typed.empty();
            },
            10000ms);
        EXPECT_EQ(typed, "a");

        const web_test::Reply out = signOut(entry, cookie);
        EXPECT_EQ(out.status, 200);
        EXPECT_FALSE(UserSession::lookupUserSession(idOf(cookie)));

        const KivMessage* end = client->waitFor(KvlCSCom::SVR_ERROR);
        EXPECT_NE(end, nullptr) << "no end message";
        if (end != nullptr)
        {
            EXPECT_EQ(end->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE), 212);
        }
        // It ignores the end and goes on typing until its socket is closed.
        int sent = 0;
        for (; sent < 200 && !client->closed; ++sent)
        {
            try
            {
                typeKey(*client, "KeyQ", "q");
            }
            catch (const Poco::Exception&)
            {
                break;
            }
            client->drain(20ms);
        }
        EXPECT_TRUE(client->waitClosed()) << "the server closes the control socket (" << sent << " keys sent)";
        // Once the client is gone it cannot post anything more to the hub.
        EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        EXPECT_EQ(typedBeforeSentinel(), "") << "keys of a signed-out session reached the desktop";

        // A new socket of the signed-out session is refused before its first frame.
        Upgrade again = openControl(cookie, "no-ticket");
        EXPECT_EQ(again.status, 403);
        EXPECT_FALSE(again.socket);
    }
}
