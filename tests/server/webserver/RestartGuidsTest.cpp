// The reconnect cookie: its shape, what it is bound to (client host, digits,
// user name, GUID), the restart window, the console rule and the reconnect
// handler through a real loopback server.

#include "AuthTestHelpers.h"

#include "RestartGuids.h"
#include "SessionReConnectHandler.h"
#include "Sha512Crypt.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTMLForm.h>

using namespace kiv;
using auth_test::cookiesOf;

TEST(RestartGuids, CookieShapeAndBinding)
{
    generateGuids();
    const std::string rid = generateClientRIDToken("10.1.2.3:5555", "alice", false, true);
    ASSERT_EQ(rid.rfind("alice[01", 0), 0u) << rid;
    const std::string hash = rid.substr(8);
    EXPECT_EQ(hash.size(), 86u);
    EXPECT_EQ(hash.find('$'), std::string::npos);
    EXPECT_EQ(getUserName(rid), "alice");
    EXPECT_FALSE(getIsConfigFileUser(rid));
    EXPECT_TRUE(getIsOSAuthUser(rid));

    EXPECT_TRUE(checkClientToken("10.1.2.3:5555", rid));
    EXPECT_TRUE(checkClientToken("10.1.2.3:6000", rid)) << "the port is not part of the binding";
    EXPECT_FALSE(checkClientToken("10.1.2.4:5555", rid)) << "another client host";

    std::string flipped = rid;
    flipped[6] = '1';
    EXPECT_FALSE(checkClientToken("10.1.2.3:5555", flipped)) << "a changed digit";
    flipped = rid;
    flipped[7] = '0';
    EXPECT_FALSE(checkClientToken("10.1.2.3:5555", flipped));

    // Mended: the user name is bound too, so the name part cannot be edited.
    const std::string renamed = "mallory" + rid.substr(5);
    EXPECT_FALSE(checkClientToken("10.1.2.3:5555", renamed));
    EXPECT_FALSE(checkClientToken("10.1.2.3:5555", "alice[01"));
    EXPECT_FALSE(checkClientToken("10.1.2.3:5555", ""));

    // A long client host: 17 salt characters, of which crypt keeps 16.
    const std::string longHost = generateClientRIDToken("192.168.100.200:1", "bob", true, false);
    EXPECT_EQ(longHost.size(), std::string("bob[10").size() + 86);
    const std::pair<const char*, const char*> hosts[] = {
        {"[::1]:443", "::1"},
        {"[::ffff:10.1.2.3]:5555", "10.1.2.3"},
        {"[::FFFF:10.1.2.3]:5555", "10.1.2.3"},
        {"[2001:db8::7]:80", "2001:db8::7"},
        {"10.1.2.3:5555", "10.1.2.3"},
        {"10.1.2.3", "10.1.2.3"},
    };
    for (const auto& [address, host] : hosts)
        EXPECT_EQ(clientHostOf(address), host) << address;
    // The dual-stack listener's view of an IPv4 client binds the same cookie
    // as the IPv4 listener's, and another host does not.
    const std::string viaIPv4 = generateClientRIDToken("10.1.2.3:1", "carol", false, true);
    EXPECT_TRUE(checkClientToken("[::ffff:10.1.2.3]:2", viaIPv4));
    EXPECT_FALSE(checkClientToken("[::ffff:10.1.2.4]:2", viaIPv4));
    EXPECT_FALSE(checkClientToken("[::1]:2", generateClientRIDToken("[::2]:1", "carol", false, true)));
    EXPECT_EQ(clientHostOf(std::string(80, 'h')), std::string(63, 'h'));
}

TEST(RestartGuids, PreviousGuidOnlyInsideTheWindow)
{
    s_bSessionMigrationInterval.get();
    s_bSessionMigrationInterval.set(1000);
    generateGuids();
    const std::string oldRid = generateClientRIDToken("10.9.9.9:1", "carol", true, false);
    generateGuids(); // the "restart": the old current GUID is now the previous one
    EXPECT_EQ(generateClientTokenPrev("10.9.9.9:1", "carol", true, false), oldRid);
    EXPECT_TRUE(prevRGUIDStillValid());
    EXPECT_TRUE(checkClientToken("10.9.9.9:1", oldRid)) << "inside the window";
    ASSERT_TRUE(tessel_test::waitUntil([] { return !prevRGUIDStillValid(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(checkClientToken("10.9.9.9:1", oldRid)) << "after the window";
    EXPECT_FALSE(prevRGUIDStillValid()) << "the latch stays closed";
    EXPECT_TRUE(checkClientToken("10.9.9.9:1", generateClientRIDToken("10.9.9.9:1", "carol", true, false)));

    // Two changes later the old cookie is gone for good.
    generateGuids();
    EXPECT_FALSE(checkClientToken("10.9.9.9:1", oldRid));
    s_bSessionMigrationInterval.set(24000);
}

TEST(RestartGuids, NoFixedIdentifierIsEverAccepted)
{
    // Both GUIDs are random nonces: resetting makes every earlier cookie invalid.
    const std::string before = generateClientRIDToken("10.0.0.1:1", "dave", true, false);
    resetGuids();
    EXPECT_FALSE(checkClientToken("10.0.0.1:1", before));
    // A cookie keyed by an identifier the server never made does not pass.
    for (const char* guess : {"ABCDEFG", "UNKNOWN", "INVALID", ""})
        EXPECT_FALSE(checkClientToken("10.0.0.1:1", generateClientRIDToken("10.0.0.1:1", "dave", true, false, guess)))
            << guess;
}

namespace {

class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        Server::m_useHTTPS.get();
        Server::m_useHTTPS.set(false);
        s_webAuthenticationEnabled.get();
        s_webAuthenticationEnabled.set(true);
        generateGuids();
        m_server.routeTo<SessionReConnectHandler>("/tessel-desk.html");
        // /make?user=..&admin=..&os=..&role=.. signs in and adds "RID".
        m_server.route("/make", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            Poco::Net::HTMLForm query(request);
            const std::string id = UserSession::createSessionID(query.get("user"), query.get("admin") == "1",
                                                                query.get("os") == "1", request, response, nullptr,
                                                                static_cast<UserRole>(std::stoi(query.get("role"))));
            createSessionRestartID(id, request, response);
            response.send() << id;
        });
        m_server.route("/validate", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            response.send() << (validateReconnectCookie(request) ? "refused" : "ok");
        });
    }
    void TearDown() override { Server::m_useHTTPS.set(true); }

    web_test::Reply make(const std::string& user, bool admin, bool os, UserRole role)
    {
        return web_test::get(m_server.port(), "/make?user=" + user + "&admin=" + (admin ? "1" : "0") + "&os=" +
                                                  (os ? "1" : "0") + "&role=" + std::to_string(static_cast<int>(role)));
    }

    auth_test::RoutedServer m_server;
};

} // namespace

TEST_F(ReconnectTest, OnlyUserSessionsGetTheCookie)
{
    EXPECT_TRUE(cookiesOf(make("alice", false, true, ROLE_USER)).has("RID"));
    EXPECT_FALSE(cookiesOf(make("brk", false, false, ROLE_BROKER)).has("RID"));
    EXPECT_FALSE(cookiesOf(make("guest", true, false, ROLE_GUEST)).has("RID"));
    tessel_test::LogCapture capture("error");
    // A session id that is not in the map sends nothing.
    m_server.route("/orphan", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        createSessionRestartID("no-such-session", request, response);
        response.send();
    });
    EXPECT_TRUE(web_test::get(m_server.port(), "/orphan").cookies.empty());
    EXPECT_TRUE(capture.channel().contains("Can't find mapped user session"));
}

TEST_F(ReconnectTest, HandlerMakesANewSessionFromAValidCookie)
{
    const auto made = cookiesOf(make("alice", false, true, ROLE_USER));
    const std::string rid = made.value("RID");
    const std::string line = made.line("RID");
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("path=/"), std::string::npos) << line;
    EXPECT_EQ(line.find("expires"), std::string::npos) << line;

    const web_test::Reply back = web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=" + rid}});
    EXPECT_EQ(back.status, 307);
    EXPECT_EQ(back.header("Location"), "tessel-desk.html");
    const auto fresh = cookiesOf(back);
    ASSERT_TRUE(fresh.has("httpSID"));
    ASSERT_TRUE(fresh.has("RID"));
    const auto session = UserSession::lookupUserSession(fresh.value("httpSID"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->m_userName, "alice");
    EXPECT_TRUE(session->m_isOSAuthUser);
    EXPECT_FALSE(session->m_isServerAdmin);
    EXPECT_NE(fresh.value("httpSID"), made.value("httpSID"));

    // Edited name, no cookie, or a cookie of another GUID: back to sign-in.
    const web_test::Reply edited =
        web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=mallory" + rid.substr(5)}});
    EXPECT_EQ(edited.status, 307);
    EXPECT_EQ(edited.header("Location"), "signin.html");
    EXPECT_TRUE(edited.cookies.empty());
    const web_test::Reply none = web_test::get(m_server.port(), "/tessel-desk.html");
    EXPECT_EQ(none.status, 307);
    EXPECT_EQ(none.header("Location"), "signin.html");
    resetGuids();
    EXPECT_EQ(web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=" + rid}}).header("Location"),
              "signin.html");
}

TEST_F(ReconnectTest, EmptyUserNameIsAnErrorReply)
{
    const std::string rid = generateClientRIDToken("127.0.0.1:1", "", true, false);
    tessel_test::LogCapture capture("error");
    const web_test::Reply reply = web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=" + rid}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"error\":\"Invalid argument: Username can't be empty.\",\"success\":false}");
    EXPECT_TRUE(capture.channel().contains("Invalid argument: Username can't be empty. from 127.0.0.1:"));
}

TEST_F(ReconnectTest, ConsoleRuleOfTheValidation)
{
    auth_test::ConsoleState console;
    const std::string osRid = cookiesOf(make("alice", false, true, ROLE_USER)).value("RID");
    const std::string adminRid = cookiesOf(make("cfgadmin", true, false, ROLE_USER)).value("RID");
    auto validate = [&](const std::string& rid) {
        return web_test::get(m_server.port(), "/validate", {{"Cookie", "RID=" + rid}}).body;
    };
    EXPECT_EQ(validate(osRid), "ok") << "login window";
    console.setUser("alice", "Alice A", 501);
    EXPECT_EQ(validate(osRid), "ok") << "alice on the console";
    console.setUser("bob", "Bob B", 502);
    tessel_test::LogCapture capture("information");
    EXPECT_EQ(validate(osRid), "refused");
    EXPECT_TRUE(capture.channel().contains("RGUID: Another user logged in, rejecting valid reconnect from 127.0.0.1:"));
    EXPECT_TRUE(capture.channel().contains(", userName alice"));
    EXPECT_EQ(validate(adminRid), "ok") << "an administrator reconnects whoever is on the console";
    EXPECT_EQ(validate("alice[01" + std::string(86, 'x')), "refused") << "a forged hash";
    EXPECT_EQ(web_test::get(m_server.port(), "/validate").body, "refused") << "no cookie";
    s_webAuthenticationEnabled.set(false);
    EXPECT_EQ(web_test::get(m_server.port(), "/validate").body, "ok") << "sign-in off looks at nothing";
    s_webAuthenticationEnabled.set(true);
}
