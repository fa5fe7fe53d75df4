// The reconnect cookie: its shape, what its hash binds (the whole client
// host, digits, user name, the sign-in's part, GUID), that only a live
// sign-in's cookie passes, the restart window, the console rule and the
// reconnect handler through a real loopback server.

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

TEST(RestartGuids, CookieShapeAndWhatItsHashBinds)
{
    // 22 letters, as long as the part the server makes for a sign-in.
    const std::string part = "abcdefghijklmnopqrstuv";
    ASSERT_EQ(part.size(), kReconnectPartLength);
    const std::string guid = "the-restart-guid";
    const std::string rid = generateClientRIDToken("10.1.2.3:5555", "alice", false, true, part, guid);
    // The cookie is put together from the user name, "[", the admin digit, the OS digit, the part
    // and the hash. Alice is no administrator but an OS user, so hers begins with "alice[01".
    ASSERT_EQ(rid.rfind("alice[01" + part, 0), 0u) << rid;
    // "alice[01" has 8 characters; behind it and the part the rest is the hash.
    const std::string hash = rid.substr(8 + part.size());
    // 86 characters is the length of a SHA-512 crypt digest. That no "$" occurs shows that the
    // cookie carries the digest alone, without the method and salt fields that stand before it.
    EXPECT_EQ(hash.size(), 86u);
    EXPECT_EQ(hash.find('$'), std::string::npos);
    // Equal input has to give an equal hash on each call, or a cookie could not be checked by
    // computing it again.
    EXPECT_EQ(hash, generateClientRIDHash("10.1.2.3:5555", "alice", false, true, part, guid));
    // Name and digits are read back from the cookie's text alone.
    EXPECT_EQ(getUserName(rid), "alice");
    EXPECT_FALSE(getIsConfigFileUser(rid));
    EXPECT_TRUE(getIsOSAuthUser(rid));

    // One changed input against the reference call above, and whether the hash must stay the same.
    struct Case
    {
        const char* what;
        std::string address;
        std::string user;
        bool admin;
        bool osUser;
        std::string part;
        std::string guid;
        bool same;
    };
    // The port is left out of the hash because a reconnecting client comes from a new one, and an
    // IPv4 address mapped into IPv6 counts as the same host. The other part differs from the
    // original just in its last letter, "w" for "v", so its full length has to count.
    const Case cases[] = {
        {"another port", "10.1.2.3:6000", "alice", false, true, part, guid, true},
        {"the dual-stack listener's view of the host", "[::ffff:10.1.2.3]:2", "alice", false, true, part, guid, true},
        {"another host", "10.1.2.4:5555", "alice", false, true, part, guid, false},
        {"another user", "10.1.2.3:5555", "mallory", false, true, part, guid, false},
        {"another admin digit", "10.1.2.3:5555", "alice", true, true, part, guid, false},
        {"another OS digit", "10.1.2.3:5555", "alice", false, false, part, guid, false},
        {"another part", "10.1.2.3:5555", "alice", false, true, "abcdefghijklmnopqrstuw", guid, false},
        {"another GUID", "10.1.2.3:5555", "alice", false, true, part, "another-guid", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(generateClientRIDHash(c.address, c.user, c.admin, c.osUser, c.part, c.guid) == hash, c.same)
            << c.what;
    // The whole host counts: hosts that differ only past the 14th character
    // (where a 16-character salt would have cut them) get other hashes.
    const std::pair<const char*, const char*> neighbours[] = {
        {"127.100.100.10:1", "127.100.100.101:1"},
        {"192.168.100.200:1", "192.168.100.201:1"},
        {"[2001:db8:1:2:3:4:5:6]:1", "[2001:db8:1:2:3:4:5:7]:1"},
    };
    for (const auto& [a, b] : neighbours)
        EXPECT_NE(generateClientRIDHash(a, "bob", true, false, part, guid),
                  generateClientRIDHash(b, "bob", true, false, part, guid))
            << a << " " << b;
    // A user name and a host do not run into each other.
    EXPECT_NE(generateClientRIDHash("10.0.0.1:1", "a:b", true, false, part, guid),
              generateClientRIDHash("10.0.0.1:1", "a", true, false, part, guid));

    // The port and the brackets go, and a mapped IPv4 address is unwrapped whether its "ffff" is
    // in small or capital letters. An address without a port comes back unchanged.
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
    // Longer hosts are cut to 63 characters.
    EXPECT_EQ(clientHostOf(std::string(80, 'h')), std::string(63, 'h'));
}

namespace {

// Runs the reconnect handler in a real loopback server beside two helper routes, one that signs in
// and one that reports the cookie check, so cookies travel in HTTP headers as they do with a
// browser.
class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("TESSEL_LOG_DIR", m_logDir.path().c_str(), 1);
        // Reads the record again now that the log directory is this test's own, so that an earlier
        // test's record does not carry over.
        reloadReconnectRecord();
        config_test::layered();
        Server::m_useHTTPS.get();
        Server::m_useHTTPS.set(false);
        s_webAuthenticationEnabled.get();
        s_webAuthenticationEnabled.set(true);
        generateGuids();
        m_server.routeTo<SessionReConnectHandler>("/tessel-desk.html");
        // /make?user=..&admin=..&os=..&role=.. signs in and adds "RID".
        m_server.route("/make", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            // Reads the fields from the query string. get() throws for a missing field, so make()
            // sends all four.
            Poco::Net::HTMLForm query(request);
            const std::string id = UserSession::createSessionID(query.get("user"), query.get("admin") == "1",
                                                                query.get("os") == "1", request, response, nullptr,
                                                                static_cast<UserRole>(std::stoi(query.get("role"))));
            // Needs the session that createSessionID has just put into the map. Both calls add
            // cookies, so both must come before send(), which sends the headers.
            createSessionRestartID(id, request, response);
            response.send() << id;
        });
        m_server.route("/validate", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            // validateReconnectCookie returns true when the cookie is refused; the route turns
            // that into a word the tests can compare.
            response.send() << (validateReconnectCookie(request) ? "refused" : "ok");
        });
    }
    void TearDown() override
    {
        Server::m_useHTTPS.set(true);
        s_bSessionMigrationInterval.set(24000);
        reloadReconnectRecord();
        ::unsetenv("TESSEL_LOG_DIR");
    }

    std::string validate(const std::string& rid)
    {
        return web_test::get(m_server.port(), "/validate", {{"Cookie", "RID=" + rid}}).body;
    }

    tessel_test::TempDir m_logDir;
    // The reply has the new session's id as its body and the cookies in its headers.
    web_test::Reply make(const std::string& user, bool admin, bool os, UserRole role)
    {
        return web_test::get(m_server.port(), "/make?user=" + user + "&admin=" + (admin ? "1" : "0") + "&os=" +
                                                  (os ? "1" : "0") + "&role=" + std::to_string(static_cast<int>(role)));
    }

    // Declared after m_logDir, so it is destroyed first, while the directory still exists.
    auth_test::RoutedServer m_server;
};

} // namespace

TEST_F(ReconnectTest, OnlyUserSessionsGetTheCookie)
{
    EXPECT_TRUE(cookiesOf(make("alice", false, true, ROLE_USER)).has("RID"));
    EXPECT_FALSE(cookiesOf(make("brk", false, false, ROLE_BROKER)).has("RID"));
    // The guest is given the admin flag and still gets no cookie: the role decides.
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
    // Without an expiry date the browser drops the cookie at the end of its own session.
    EXPECT_EQ(line.find("expires"), std::string::npos) << line;

    const web_test::Reply back = web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=" + rid}});
    EXPECT_EQ(back.status, 307);
    // The target is relative, so it is resolved against the address the browser used.
    EXPECT_EQ(back.header("Location"), "tessel-desk.html");
    const auto fresh = cookiesOf(back);
    ASSERT_TRUE(fresh.has("httpSID"));
    ASSERT_TRUE(fresh.has("RID"));
    const auto session = UserSession::lookupUserSession(fresh.value("httpSID"));
    ASSERT_TRUE(session);
    // The old session is not consulted by name here: name and flags of the new one match
    // "alice[01" in the cookie.
    EXPECT_EQ(session->m_userName, "alice");
    EXPECT_TRUE(session->m_isOSAuthUser);
    EXPECT_FALSE(session->m_isServerAdmin);
    EXPECT_NE(fresh.value("httpSID"), made.value("httpSID"));

    // Edited name, no cookie, or a cookie of another GUID: back to sign-in.
    const web_test::Reply edited =
        web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=mallory" + rid.substr(5)}});
    // substr(5) removes "alice", so "mallory" stands before the unchanged digits, part and hash.
    // The name is bound into the hash, which no longer fits.
    EXPECT_EQ(edited.status, 307);
    EXPECT_EQ(edited.header("Location"), "signin.html");
    EXPECT_TRUE(edited.cookies.empty());
    const web_test::Reply none = web_test::get(m_server.port(), "/tessel-desk.html");
    EXPECT_EQ(none.status, 307);
    EXPECT_EQ(none.header("Location"), "signin.html");
    // The cookie that was accepted above is now refused, with nothing changed but the server's
    // GUIDs.
    resetGuids();
    EXPECT_EQ(web_test::get(m_server.port(), "/tessel-desk.html", {{"Cookie", "RID=" + rid}}).header("Location"),
              "signin.html");
}

TEST_F(ReconnectTest, OnlyTheCookieOfALiveSignInPasses)
{
    const std::string live = cookiesOf(make("dave", true, false, ROLE_USER)).value("RID");
    // "dave[10" has 7 characters, and the part follows at once.
    const std::string part = live.substr(std::string("dave[10").size(), kReconnectPartLength);
    EXPECT_EQ(validate(live), "ok");
    EXPECT_EQ(validate(live), "ok") << "not used up";
    // Not made by the server for a sign-in: another part, a GUID it never
    // made, no user name.
    std::string other = live;
    // The last 86 characters are the hash, so the one at size - 87 is the end of the part.
    // Swapping "A" for "B", and anything else for "A", changes it whatever value the server drew.
    other[other.size() - 87] = other[other.size() - 87] == 'A' ? 'B' : 'A';
    EXPECT_EQ(validate(other), "refused") << "another part";
    // These tokens have the right host, name, digits and part, and their port does not count, so
    // the guessed GUID is what makes them fail.
    for (const char* guess : {"ABCDEFG", "UNKNOWN", "INVALID", ""})
        EXPECT_EQ(validate(generateClientRIDToken("127.0.0.1:1", "dave", true, false, part, guess)), "refused")
            << guess;
    const web_test::Reply reply =
        web_test::get(m_server.port(), "/tessel-desk.html",
                      {{"Cookie", "RID=" + generateClientRIDToken("127.0.0.1:1", "", true, false, part, "ABCDEFG")}});
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "signin.html");
    // The sign-in itself is still there. Unlike generateGuids(), which keeps the replaced GUID
    // usable for a while, this leaves no earlier one that passes.
    resetGuids();
    EXPECT_EQ(validate(live), "refused") << "identifiers renewed outright";
}

TEST_F(ReconnectTest, PreviousRunsCookieOnlyInsideTheWindow)
{
    s_bSessionMigrationInterval.get();
    // Short enough for its end to be reached within the wait below.
    s_bSessionMigrationInterval.set(1000);
    generateGuids();
    reloadReconnectRecord();
    const std::string oldRid = cookiesOf(make("carol", true, false, ROLE_USER)).value("RID");
    // The restart: the old current GUID is now the previous one, and the new
    // process knows the record file.
    generateGuids();
    reloadReconnectRecord();
    EXPECT_TRUE(prevRGUIDStillValid());
    EXPECT_EQ(validate(oldRid), "ok") << "inside the window";
    // Polls for the end of the window instead of sleeping for a fixed time.
    ASSERT_TRUE(tessel_test::waitUntil([] { return !prevRGUIDStillValid(); }, std::chrono::seconds(5)));
    EXPECT_EQ(validate(oldRid), "refused") << "after the window";
    EXPECT_FALSE(prevRGUIDStillValid()) << "the latch stays closed";
    // A new sign-in uses the current GUID, so the closed window does not concern it.
    EXPECT_EQ(validate(cookiesOf(make("carol", true, false, ROLE_USER)).value("RID")), "ok");

    // Two changes later the old cookie is gone for good.
    generateGuids();
    reloadReconnectRecord();
    // The previous GUID is now the one that was current a moment ago; the old cookie's GUID is
    // neither of the two.
    EXPECT_EQ(validate(oldRid), "refused");
}

TEST_F(ReconnectTest, ConsoleRuleOfTheValidation)
{
    // Lets the test say who is logged in at the machine's console. Until setUser is called it
    // stands at the login window.
    auth_test::ConsoleState console;
    const std::string osRid = cookiesOf(make("alice", false, true, ROLE_USER)).value("RID");
    const std::string adminRid = cookiesOf(make("cfgadmin", true, false, ROLE_USER)).value("RID");
    EXPECT_EQ(validate(osRid), "ok") << "login window";
    console.setUser("alice", "Alice A", 501);
    EXPECT_EQ(validate(osRid), "ok") << "alice on the console";
    console.setUser("bob", "Bob B", 502);
    tessel_test::LogCapture capture("information");
    // The cookie itself is still good. It is refused because it belongs to an OS user and somebody
    // else now holds the console.
    EXPECT_EQ(validate(osRid), "refused");
    // The client's port follows the colon and differs from run to run, so the line is checked in
    // two pieces.
    EXPECT_TRUE(capture.channel().contains("RGUID: Another user logged in, rejecting valid reconnect from 127.0.0.1:"));
    EXPECT_TRUE(capture.channel().contains(", userName alice"));
    EXPECT_EQ(validate(adminRid), "ok") << "an administrator reconnects whoever is on the console";
    EXPECT_EQ(validate(osRid.substr(0, osRid.size() - 86) + std::string(86, 'x')), "refused") << "a forged hash";
    EXPECT_EQ(web_test::get(m_server.port(), "/validate").body, "refused") << "no cookie";
    s_webAuthenticationEnabled.set(false);
    // The same request without a cookie was refused just above; the switch alone makes it pass.
    EXPECT_EQ(web_test::get(m_server.port(), "/validate").body, "ok") << "sign-in off looks at nothing";
    s_webAuthenticationEnabled.set(true);
}
