// Admission of a socket whose web session ended after the WebSocket entry
// took its ticket: the event still reaches the hub, which admits nothing of
// that session. A control socket (browser or native) hears the code of the
// end when it had one (212 for a sign-out) and every refused socket is
// closed; nothing becomes a client or joins one, and keyboard and mouse
// stay free. A socket of a live session is admitted as before.

#include "../XvfbHubTest.h"
#include "FakeServerExchange.h"

#include "UserSession.h"

using namespace kiv;
using namespace server_test;

namespace {

/// On a display, so that a video socket can join its client: a refused one
/// then shows its session's end, not a join that could not have worked.
class EndedSessionAdmissionIntegration : public XvfbHubTest
{
protected:
    void TearDown() override
    {
        for (const std::string& id : m_sessions)
            UserSession::removeUserSession(id);
        XvfbHubTest::TearDown();
    }

    /// A signed-in user's web session, as a sign-in makes it.
    std::shared_ptr<UserSession> newSession()
    {
        web_test::FakeServerRequest request("POST", "/auth/signin");
        web_test::FakeServerResponse response;
        const std::string id = UserSession::createSessionID("alice", true, false, request, response, nullptr, ROLE_USER);
        m_sessions.push_back(id);
        return UserSession::lookupUserSession(id);
    }

    static SocketOptions optionsOf(const std::shared_ptr<UserSession>& session)
    {
        SocketOptions options;
        options.sessionToken = session->m_sessionID;
        options.session = session;
        return options;
    }

    static int endCodeOf(TestClient& client)
    {
        for (const KivMessage& message : client.received)
            if (message.getMsgType() == KvlCSCom::SVR_ERROR)
                return static_cast<int>(message.getIntValue(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE));
        return 0;
    }

    std::size_t refusalsLogged()
    {
        std::size_t count = 0;
        for (const std::string& text : capture.channel().texts())
            if (text.find("its web session ended") != std::string::npos && text.rfind("Refused socket", 0) == 0)
                ++count;
        return count;
    }

    std::vector<std::string> m_sessions;
};

} // namespace

TEST_F(EndedSessionAdmissionIntegration, AControlSocketOfAnEndedSessionIsToldItsEndAndClosed)
{
    setSetting(Server::m_maxClientCount, -1);
    struct Case
    {
        const char* name;
        int endCode; ///< -1: the session stays
        bool admitted;
        int told;
    };
    const Case cases[] = {
        {"live session", -1, true, 0},
        {"signed out", 212, false, 212},
        {"ended with another code", 211, false, 211},
        {"ended without a code (expired, guest removed)", 0, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto session = newSession();
        ASSERT_TRUE(session);
        if (c.endCode >= 0)
        {
            ASSERT_TRUE(UserSession::removeUserSession(session->m_sessionID, nullptr, c.endCode));
        }
        auto client = openSocket(optionsOf(session));
        if (c.admitted)
        {
            const KivMessage* id = client->waitFor(KvlCSCom::SVR_CLNT_ID);
            ASSERT_NE(id, nullptr);
            client->id = id->getStringValue(KvlCSCom::KIV_SVR_CLNT_ID_STR);
            EXPECT_TRUE(tessel_test::waitUntil([&] { return listed(client->id); }, 5000ms));
            EXPECT_TRUE(Server::keyboardMouseControlIsAquired()) << "the first client takes keyboard and mouse";
            Server::disconnectAllClients(111);
            ASSERT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 10000ms));
            continue;
        }
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(client->count(KvlCSCom::SVR_CLNT_ID, 0ms), 0);
        EXPECT_EQ(endCodeOf(*client), c.told);
        EXPECT_EQ(ClientProxy::s_liveCount.load(), 0);
        EXPECT_EQ(Server::clientListSize(), 0u);
        EXPECT_FALSE(Server::keyboardMouseControlIsAquired());
        EXPECT_TRUE(capture.channel().contains("its web session ended"));
    }
}

TEST_F(EndedSessionAdmissionIntegration, NoSocketJoinsAClientWhoseSessionEnded)
{
    // The client is listed, its session removed by a sign-out whose end has
    // not reached the hub yet: its sockets on their way in join nothing.
    auto session = newSession();
    auto control = handshakenClient(optionsOf(session));
    ASSERT_FALSE(control->id.empty());
    // A second client of the session, whose video socket joins while the
    // session lives: the first client's display has no video socket yet, so
    // one that joined it would stay.
    auto other = handshakenClient(optionsOf(session));
    ASSERT_FALSE(other->id.empty());

    struct Case
    {
        const char* name;
        bool ended;
        bool native;
        bool video;
        int told;
    };
    const Case cases[] = {
        {"video socket of the live session", false, false, true, 0},
        {"video socket", true, false, true, 0},
        {"native control socket", true, true, false, 212},
    };
    std::unique_ptr<TestClient> joined;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.ended && UserSession::lookupUserSession(session->m_sessionID))
        {
            ASSERT_TRUE(UserSession::removeUserSession(session->m_sessionID, nullptr, 212));
        }
        const std::size_t refusals = refusalsLogged();
        SocketOptions options = optionsOf(session);
        options.clientId = c.ended ? control->id : other->id;
        options.native = c.native;
        options.video = c.video;
        options.display = c.video ? 0 : -1;
        auto socket = openSocket(options);
        if (!c.ended)
        {
            // It joins its client and stays: a video socket that is not
            // refused can join.
            EXPECT_NE(other->waitFor(KvlCSCom::SVR_VIDEOWS_CONNECTED), nullptr);
            EXPECT_FALSE(socket->waitClosed(500ms));
            EXPECT_EQ(refusalsLogged(), refusals);
            joined = std::move(socket);
            continue;
        }
        EXPECT_TRUE(socket->waitClosed());
        EXPECT_EQ(endCodeOf(*socket), c.told);
        EXPECT_EQ(control->count(KvlCSCom::SVR_VIDEOWS_CONNECTED, 300ms), 0) << "it joined nothing";
        EXPECT_EQ(refusalsLogged(), refusals + 1) << "refused, not a failed join";
    }
    // The client itself is ended by the sign-out's own event, not here.
    EXPECT_TRUE(listed(control->id));
    EXPECT_TRUE(listed(other->id));
    ASSERT_TRUE(joined);
    EXPECT_FALSE(joined->closed);
    EXPECT_EQ(control->count(KvlCSCom::SVR_ERROR, 200ms), 0);
}
