// The users endpoint against a running hub with real client connections:
// every client is listed once, newest first as the hub keeps its list, under
// its user's name, a guest under the name of its invitation.

#include "../ServerTestSupport.h"
#include "AuthTestHelpers.h"
#include "WebHandlerTestSupport.h"

#include "Invite.h"
#include "UsersRequestHandler.h"
#include "WebSocketServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <vector>

using namespace kiv;
using namespace server_test;

namespace {

class UsersHubIntegration : public HubTest
{
protected:
    void TearDown() override
    {
        {
            KivScopedLock lock(&Invite::s_inviteMutex);
            Invite::sInviteLists.clear();
        }
        HubTest::TearDown();
        web_test::setValue(s_webAuthenticationEnabled, true);
    }
};

} // namespace

TEST_F(UsersHubIntegration, TwoClientsOfOneUserAndAGuestNewestFirst)
{
    web_test::setValue(Server::m_useHTTPS, false);
    web_test::setValue(s_webAuthenticationEnabled, false);
    auth_test::ConsoleState console;
    console.setUser("carol");
    // Admitted one after the other: each is listed before the next connects.
    auto first = connectClient();
    SocketOptions bobOptions;
    bobOptions.userName = "bob";
    auto bob = connectClient(bobOptions);
    auto second = connectClient();
    Poco::AutoPtr<GuestInvite> invite = new GuestInvite("visitor", "key");
    SocketOptions options;
    options.userName = "visitor";
    options.invite = invite;
    auto guest = connectClient(options);
    for (const TestClient* client : {first.get(), bob.get(), second.get(), guest.get()})
        ASSERT_FALSE(client->id.empty());

    web_handler_test::HandlerServer server([] { return new UsersRequestHandler; });
    const web_test::Reply reply = web_test::get(server.port(), "/api/users");
    EXPECT_EQ(reply.status, 200);
    const auto body = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_TRUE(body->getValue<bool>("success"));
    EXPECT_EQ(body->getArray("console")->getObject(0)->getValue<std::string>("username"), "carol");
    // The hub puts each new client at the front of its list: newest first,
    // a user's second client apart from its first.
    std::vector<std::string> names;
    const auto service = body->getArray("service");
    for (unsigned int i = 0; i < service->size(); ++i)
        names.push_back(service->getObject(i)->getValue<std::string>("username"));
    EXPECT_EQ(names, (std::vector<std::string>{"visitor", "alice", "bob", "alice"})) << reply.body;
}
