// The end of a signed-out web session at the hub: every client connected
// under it, its native control socket included, is told 212 and closed, and
// keyboard and mouse it held are free at once; clients of other sessions and
// clients without a session stay.

#include "ServerTestSupport.h"

#include "KivUserMessage.h"
#include "webserver/ServerSignOutEvent.h"

using namespace kiv;
using namespace server_test;

namespace {

class WebSessionEndIntegration : public HubTest
{
protected:
    std::unique_ptr<TestClient> clientOf(const std::string& sessionToken, const std::string& user = "alice")
    {
        SocketOptions options;
        options.userName = user;
        options.sessionToken = sessionToken;
        return handshakenClient(options);
    }

    static int endCode(TestClient& client)
    {
        const KivMessage* error = client.waitFor(KvlCSCom::SVR_ERROR);
        return error == nullptr ? -1 : static_cast<int>(error->getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE));
    }
};

} // namespace

TEST_F(WebSessionEndIntegration, SignedOutSessionLosesEveryClientAndItsKeyboardAndMouse)
{
    setSetting(Server::m_maxClientCount, -1);
    // The first host gets keyboard and mouse: a client of the session that ends.
    auto holder = clientOf("session-out");
    ASSERT_FALSE(holder->id.empty());
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            ClientProxy* proxy = Server::lookupClientProxy(holder->id);
            return proxy != nullptr && proxy->m_hasKBMAccess.load();
        },
        5000ms));
    auto secondTab = clientOf("session-out");
    ASSERT_FALSE(secondTab->id.empty());
    SocketOptions nativeOptions;
    nativeOptions.clientId = secondTab->id;
    nativeOptions.sessionToken = "session-out";
    nativeOptions.native = true;
    auto native = openSocket(nativeOptions);
    // A refused socket closes at once; the hub takes its events in order, so
    // this one is attached before the sign-out below is handled.
    ASSERT_FALSE(native->waitClosed(500ms)) << "the native socket was refused";
    auto other = clientOf("session-stays", "bob");
    auto noSession = clientOf("");
    ASSERT_FALSE(other->id.empty());
    ASSERT_FALSE(noSession->id.empty());
    ASSERT_EQ(Server::clientListSize(), 4u);

    hub->addEvent(new ServerSignOutEvent("session-out"));

    for (TestClient* gone : {holder.get(), secondTab.get()})
    {
        EXPECT_EQ(endCode(*gone), 212) << gone->id;
        EXPECT_TRUE(gone->waitClosed()) << gone->id;
    }
    EXPECT_TRUE(native->waitClosed()) << "the native control socket ends with its client";
    const KivMessage* error = holder->waitFor(KvlCSCom::SVR_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getStringValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT), getKivUserMessage(212)->m_text.get());
    EXPECT_EQ(getKivUserMessage(212)->m_text.get(), "You signed out in another page.");
    EXPECT_TRUE(capture.channel().waitFor(holder->id + ": Ending client of 'alice', its web session ended (212)", 2000ms));

    // Released at once: no client holds keyboard and mouse, and none waits for them.
    EXPECT_FALSE(Server::keyboardMouseControlIsAquired());
    EXPECT_EQ(Server::clientListSize(), 2u);
    for (TestClient* stays : {other.get(), noSession.get()})
    {
        EXPECT_TRUE(listed(stays->id)) << stays->id;
        EXPECT_EQ(stays->count(KvlCSCom::SVR_ERROR, 500ms), 0) << stays->id;
        EXPECT_FALSE(stays->closed) << stays->id;
    }
    // A host left may take keyboard and mouse at once.
    EXPECT_TRUE(Server::enableKBMAccess(other->id));
    EXPECT_TRUE(Server::keyboardMouseControlIsAquired());
}

TEST_F(WebSessionEndIntegration, NoSessionEndsNothing)
{
    auto noSession = clientOf("");
    ASSERT_FALSE(noSession->id.empty());
    auto other = clientOf("session-stays");
    ASSERT_FALSE(other->id.empty());
    // Clients of the web sign-in switched off have no session: no id names them.
    EXPECT_EQ(Server::endWebSessionClients("", 212), 0);
    EXPECT_EQ(Server::endWebSessionClients("session-unknown", 212), 0);
    EXPECT_EQ(Server::clientListSize(), 2u);
    EXPECT_EQ(noSession->count(KvlCSCom::SVR_ERROR, 300ms), 0);
    EXPECT_EQ(other->count(KvlCSCom::SVR_ERROR, 300ms), 0);
}
