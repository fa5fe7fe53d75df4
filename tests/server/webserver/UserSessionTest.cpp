// Web sessions through a real loopback HTTP server: the cookie, its
// attributes, naming, expiry, the console-ownership rule, removal, cleaning
// and the access rules.

#include "AuthTestHelpers.h"

#include "CSRFTokens.h"
#include "KivServerGlobals.h"
#include "UserSession.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>

#include <thread>

using namespace kiv;
using auth_test::cookiesOf;

namespace {

// Default agent of make(). Under it a SameSite=None setting reaches the cookie, whereas
// kOldChromeUA makes the server leave the attribute out.
const char kChromeUA[] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0.0.0 Safari/537.36";
const char kOldChromeUA[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/60.0.3112.113 Safari/537.36";

// Drives the static UserSession functions through three loopback routes, then looks at the same
// process's sessions directly with lookupUserSession. Nothing here empties the session store
// between tests, so a test compares counts with an earlier value and looks only at ids it made
// itself.
class UserSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        Server::m_useHTTPS.get();
        // With HTTPS off the cookie is called httpSID, the name the tests put in the Cookie
        // headers they build by hand. A test that turns it on has to expect SID instead.
        Server::m_useHTTPS.set(false);
        Server::m_cookieSameSite.get();
        Server::m_cookieSameSite.set("auto");
        s_webAuthenticationEnabled.get();
        s_webAuthenticationEnabled.set(true);
        s_authDefaultTimeout.get();
        // Long enough that no session runs out by accident. Tests about expiry set 1 or 0 before
        // they create a session.
        s_authDefaultTimeout.set(60);

        // /make?user=..&admin=0|1&os=0|1&role=n[&invite=key] creates a session.
        m_server.route("/make", [this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            Poco::Net::HTMLForm query(request);
            Poco::AutoPtr<GuestInvite> invite;
            // Without the parameter the pointer stays null and the session belongs to no
            // invitation. The key is the short map key such as "k1", and a key that is not in the
            // map yields a null pointer too, since operator[] inserts an empty entry.
            if (query.has("invite"))
                invite = m_invites[query.get("invite")];
            Poco::JSON::Object reply;
            // A refusal by createSessionID is turned into an "error" field, so that the test can
            // compare its exact text instead of meeting a failed request.
            try
            {
                const std::string id = UserSession::createSessionID(
                    query.get("user", ""), query.get("admin", "0") == "1", query.get("os", "0") == "1", request,
                    response, invite, static_cast<UserRole>(std::stoi(query.get("role", "3"))));
                reply.set("id", id);
                // The lookup result is used unchecked, so a new session must be found here even
                // when it was created with a timeout of 0, as the cleaning test does.
                reply.set("client", UserSession::lookupUserSession(id)->m_clientName);
            }
            catch (const Poco::Exception& e)
            {
                reply.set("error", e.message());
            }
            std::ostringstream out;
            reply.stringify(out);
            response.send() << out.str();
        });
        // /check answers "<code>:<user>" of checkSessionCookie.
        m_server.route("/check", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            std::shared_ptr<UserSession> session;
            // Code 0 lets the request pass and 1 refuses it. The session is reported separately
            // because a request can pass without one: "0:-" is the answer while sign-in is off.
            const int code = UserSession::checkSessionCookie(request, session);
            response.send() << code << ":" << (session ? session->m_userName : std::string("-"));
        });
        m_server.route("/remove", [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            Poco::Net::HTMLForm query(request);
            // Passing the request lets the log line name the client's address; the direct call in
            // RemoveAndRemoveUnknown passes none and gets a line without it.
            const bool removed = UserSession::removeUserSession(query.get("id"), &request);
            response.send() << (removed ? "1" : "0");
        });
    }
    // The setting is static and outlives the fixture, so it is put back to true for whatever test
    // runs next. SetUp sets the others anew each time.
    void TearDown() override { Server::m_useHTTPS.set(true); }

    // What /make answered. After a refusal error is filled while id and client are empty; after a
    // success error is empty, because make() reads a missing field as "".
    struct Made
    {
        std::string id;
        std::string client;
        std::string error;
        web_test::Reply reply;
    };

    // Creates a session over HTTP, e.g. make("u1", true, false, role) asks for
    // /make?user=u1&admin=1&os=0&role= and the role's number. Values go into the query unescaped,
    // so user names must not hold characters such as & or a space.
    Made make(const std::string& user, bool admin, bool os, UserRole role, const std::string& invite = "",
              const std::string& userAgent = kChromeUA)
    {
        std::string uri = "/make?user=" + user + "&admin=" + (admin ? "1" : "0") + "&os=" + (os ? "1" : "0") +
                          "&role=" + std::to_string(static_cast<int>(role));
        if (!invite.empty())
            uri += "&invite=" + invite;
        Made made;
        made.reply = web_test::get(m_server.port(), uri, {{"User-Agent", userAgent}});
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(made.reply.body).extract<Poco::JSON::Object::Ptr>();
        made.id = object->optValue<std::string>("id", "");
        made.client = object->optValue<std::string>("client", "");
        made.error = object->optValue<std::string>("error", "");
        return made;
    }

    // Takes the whole Cookie header value, name included, so that a test can also send a foreign
    // cookie or an unknown id.
    std::string check(const std::string& cookie)
    {
        return web_test::get(m_server.port(), "/check", {{"Cookie", cookie}}).body;
    }

    // "Client_12" has its underscore at index 6, so the text from index 7 on, "12", gives 12.
    // Callers assert the prefix first, because stoi throws on text that does not start with a
    // number.
    static int clientNumber(const std::string& name) { return std::stoi(name.substr(name.find('_') + 1)); }

    // Holds the very objects handed to createSessionID, since removal by invitation compares
    // objects and not texts. Declared before m_server and so destroyed after it, because the /make
    // handler reads this map.
    std::map<std::string, Poco::AutoPtr<GuestInvite>> m_invites;
    auth_test::RoutedServer m_server;
};

} // namespace

// Each session is created after a settings change, which shows that the scheme and the SameSite
// setting are read when the cookie is made and need no restart.
TEST_F(UserSessionTest, CookieNameAndAttributesFollowTheServerScheme)
{
    Server::m_cookieSameSite.set("strict");
    tessel_test::LogCapture capture("notice");
    const Made plain = make("alice", false, true, ROLE_USER);
    ASSERT_EQ(plain.error, "");
    auto cookies = cookiesOf(plain.reply);
    ASSERT_TRUE(cookies.has("httpSID")) << plain.reply.header("Set-Cookie");
    EXPECT_EQ(cookies.value("httpSID"), plain.id);
    EXPECT_EQ(plain.id.size(), 43u);
    const std::string line = cookies.line("httpSID");
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("path=/"), std::string::npos) << line;
    // The search is case-sensitive and relies on Poco writing this flag in lower case.
    EXPECT_EQ(line.find("secure"), std::string::npos) << line;
    EXPECT_EQ(line.find("expires"), std::string::npos) << "the cookie lasts until the browser closes: " << line;
    // Poco writes either expires or Max-Age, depending on the cookie's version, so both have to be
    // absent.
    EXPECT_EQ(line.find("Max-Age"), std::string::npos) << line;
    EXPECT_NE(line.find("SameSite=Strict"), std::string::npos) << line;
    // The text stops at the colon because the client's port after it differs from run to run.
    EXPECT_TRUE(capture.channel().contains("Created session ID for alice from 127.0.0.1:"));

    // Only the setting changes; the requests still go to the same test server in the same way.
    Server::m_useHTTPS.set(true);
    Server::m_cookieSameSite.set("none");
    const Made secure = make("alice", false, true, ROLE_USER);
    cookies = cookiesOf(secure.reply);
    ASSERT_TRUE(cookies.has("SID"));
    EXPECT_FALSE(cookies.has("httpSID"));
    EXPECT_NE(cookies.line("SID").find("secure"), std::string::npos) << cookies.line("SID");
    EXPECT_NE(cookies.line("SID").find("SameSite=None"), std::string::npos) << cookies.line("SID");
    EXPECT_TRUE(capture.channel().contains("Created secure session ID for alice"));

    // Browsers that mishandle SameSite=None get no attribute at all.
    const Made old = make("alice", false, true, ROLE_USER, "", kOldChromeUA);
    cookies = cookiesOf(old.reply);
    ASSERT_TRUE(cookies.has("SID"));
    EXPECT_EQ(cookies.line("SID").find("SameSite"), std::string::npos) << cookies.line("SID");

    Server::m_cookieSameSite.set("lax");
    const Made lax = make("alice", false, true, ROLE_USER);
    EXPECT_NE(cookiesOf(lax.reply).line("SID").find("SameSite=Lax"), std::string::npos);
    Server::m_cookieSameSite.set("auto");
}

TEST_F(UserSessionTest, RefusesEmptyNamesAndUndefinedRoles)
{
    // Compared with the count before, not with zero, as sessions of earlier tests may still exist.
    // An equal count shows that a refusal leaves no half-made session behind.
    const std::size_t before = UserSession::sessionCount();
    const Made noName = make("", false, false, ROLE_USER);
    EXPECT_EQ(noName.error, "Username can't be empty.");
    EXPECT_TRUE(noName.reply.cookies.empty());
    const Made noRole = make("bob", false, false, ROLE_UNDEFINED);
    EXPECT_EQ(noRole.error, "User's role can't be undefined.");
    EXPECT_TRUE(noRole.reply.cookies.empty());
    EXPECT_EQ(UserSession::sessionCount(), before);
}

// Clients and brokers are created in turn so that a shared counter would show: the second of each
// kind would then be 2 above the first instead of 1. Only differences are compared, since earlier
// sessions may have moved the counters on.
TEST_F(UserSessionTest, ClientAndBrokerNamesCountApart)
{
    // Capturing from debug up gives the missing broker line below more weight than a capture at
    // notice would.
    tessel_test::LogCapture capture("debug");
    const Made first = make("u1", true, false, ROLE_USER);
    const Made broker1 = make("brk", false, false, ROLE_BROKER);
    const Made guest = make("g1", true, false, ROLE_GUEST);
    const Made broker2 = make("brk", false, false, ROLE_BROKER);
    ASSERT_EQ(first.client.rfind("Client_", 0), 0u) << first.client;
    ASSERT_EQ(guest.client.rfind("Client_", 0), 0u);
    ASSERT_EQ(broker1.client.rfind("Broker_", 0), 0u) << broker1.client;
    EXPECT_EQ(clientNumber(guest.client), clientNumber(first.client) + 1);
    EXPECT_EQ(clientNumber(broker2.client), clientNumber(broker1.client) + 1);
    // Brokers get no notice line.
    EXPECT_FALSE(capture.channel().contains("session ID for brk"));
    EXPECT_TRUE(capture.channel().contains("Created session ID for u1 from 127.0.0.1:"));
    EXPECT_TRUE(capture.channel().contains(".  User is server admin  (" + first.client + ")"));
}

// The first half lets a session run out and checks that nothing brings it back; the second keeps
// one alive past its timeout by prolonging it in time.
TEST_F(UserSessionTest, SessionsExpireAndAreNotRevived)
{
    s_authDefaultTimeout.set(1);
    tessel_test::LogCapture capture("notice");
    const Made made = make("carol", true, false, ROLE_USER);
    const std::string cookie = "httpSID=" + made.id;
    EXPECT_EQ(check(cookie), "0:carol");
    // This shared pointer keeps the object alive after the store drops it, so its name and token
    // can still be read below.
    std::shared_ptr<UserSession> session = UserSession::lookupUserSession(made.id);
    ASSERT_TRUE(session);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return session->isExpired(); }, std::chrono::seconds(5)));
    // If this took effect, the check below would answer "0:carol" for another 60 seconds.
    session->prolongUserSession(60);
    EXPECT_TRUE(session->isExpired()) << "an expired session is never revived";
    EXPECT_EQ(check(cookie), "1:-");
    EXPECT_TRUE(capture.channel().contains("Denied session ID for carol from 127.0.0.1:"));
    EXPECT_TRUE(capture.channel().contains(".  Expired"));
    EXPECT_FALSE(UserSession::lookupUserSession(made.id)) << "an expired session is removed";
    // The holder's copy stays usable after removal.
    EXPECT_EQ(session->m_userName, "carol");
    EXPECT_FALSE(isValidCSRFToken(session->m_csrfToken)) << "the session's token leaves with it";

    // A session prolonged in time stays alive.
    const Made kept = make("dave", true, false, ROLE_USER);
    std::shared_ptr<UserSession> live = UserSession::lookupUserSession(kept.id);
    ASSERT_TRUE(live);
    // 2.5 seconds is more than twice the timeout of 1, so without prolonging the session would be
    // gone. Each round renews it after about 200 ms, which leaves some 800 ms to spare on a slow
    // machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until)
    {
        live->prolongUserSession(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(check("httpSID=" + kept.id), "0:dave");
    EXPECT_TRUE(isValidCSRFToken(live->m_csrfToken));
}

// While sign-in is off a request passes with a null session, even with a valid cookie, so code
// that gets 0 must not assume a session. Turning sign-in on again finds erin's session, so the
// switch removes nothing.
TEST_F(UserSessionTest, MissingOrUnknownCookieAndSignInOff)
{
    EXPECT_EQ(check("other=1"), "1:-");
    EXPECT_EQ(check("httpSID=not-a-session"), "1:-");
    const Made made = make("erin", true, false, ROLE_USER);
    s_webAuthenticationEnabled.set(false);
    EXPECT_EQ(check("httpSID=" + made.id), "0:-") << "with sign-in off no session is looked up";
    EXPECT_EQ(check("x=y"), "0:-");
    s_webAuthenticationEnabled.set(true);
    EXPECT_EQ(check("httpSID=" + made.id), "0:erin");
}

// A session that rests on an OS account holds while nobody or the same user is on the console, and
// ends once another user is seen there. The admin flag exempts a session from this.
TEST_F(UserSessionTest, ConsoleOwnershipRule)
{
    auth_test::ConsoleState console;
    tessel_test::LogCapture capture("notice");
    const Made osUser = make("alice", false, true, ROLE_USER);
    const Made admin = make("cfgadmin", true, false, ROLE_USER);
    const std::string osCookie = "httpSID=" + osUser.id;

    EXPECT_EQ(check(osCookie), "0:alice") << "valid at the login window";
    console.setUser("alice", "Alice A", 501);
    EXPECT_EQ(check(osCookie), "0:alice") << "valid while alice owns the console";
    console.setUser("bob", "Bob B", 502);
    EXPECT_EQ(check("httpSID=" + admin.id), "0:cfgadmin") << "a server admin stays whoever is on the console";
    EXPECT_EQ(check(osCookie), "1:-");
    EXPECT_TRUE(capture.channel().contains("Denied session ID for alice from 127.0.0.1:"));
    EXPECT_TRUE(capture.channel().contains(".  User 'bob' is signed in"));
    console.setUser("alice", "Alice A", 501);
    // With alice back on the console the rule alone would accept her cookie, so this refusal shows
    // the session was deleted and not merely turned down once.
    EXPECT_EQ(check(osCookie), "1:-") << "a refused session was removed";
}

TEST_F(UserSessionTest, RemoveAndRemoveUnknown)
{
    tessel_test::LogCapture capture("information");
    const Made made = make("frank", true, false, ROLE_USER);
    EXPECT_EQ(web_test::get(m_server.port(), "/remove?id=" + made.id).body, "1");
    EXPECT_TRUE(capture.channel().contains("Removed session ID for frank from 127.0.0.1:"));
    EXPECT_EQ(web_test::get(m_server.port(), "/remove?id=" + made.id).body, "0");
    EXPECT_TRUE(
        capture.channel().contains("Removed 0 session IDs.  Can't find session ID " + made.id + " from 127.0.0.1:"));
    EXPECT_FALSE(UserSession::removeUserSession("unknown-id"));
    EXPECT_TRUE(capture.channel().contains("Removed 0 session IDs.  Can't find session ID unknown-id"));
}

// Each removeGuestSessionID call ends a single session, the one with the lowest id among those of
// that invitation. Two sessions of k1 therefore need two calls.
TEST_F(UserSessionTest, GuestSessionsOfOneInvitationGoFirstInKeyOrder)
{
    m_invites["k1"] = Poco::AutoPtr<GuestInvite>(new GuestInvite("guestone", "invite-key-1"));
    m_invites["k2"] = Poco::AutoPtr<GuestInvite>(new GuestInvite("guesttwo", "invite-key-2"));
    const Made a = make("guestone", true, false, ROLE_GUEST, "k1");
    const Made b = make("guestone", true, false, ROLE_GUEST, "k1");
    const Made other = make("guesttwo", true, false, ROLE_GUEST, "k2");
    // Ids are known only at run time and either session may sort first, so creation order says
    // nothing about which one goes.
    const std::string first = std::min(a.id, b.id);
    const std::string second = std::max(a.id, b.id);
    tessel_test::LogCapture capture("notice");
    UserSession::removeGuestSessionID(m_invites["k1"]);
    EXPECT_FALSE(UserSession::lookupUserSession(first));
    EXPECT_TRUE(UserSession::lookupUserSession(second));
    EXPECT_TRUE(UserSession::lookupUserSession(other.id));
    EXPECT_TRUE(capture.channel().contains("Removed session ID for guest guestone"));
    // An invitation with the same texts but another object matches nothing.
    Poco::AutoPtr<GuestInvite> lookalike(new GuestInvite("guesttwo", "invite-key-2"));
    UserSession::removeGuestSessionID(lookalike);
    EXPECT_TRUE(UserSession::lookupUserSession(other.id));
    UserSession::removeGuestSessionID(m_invites["k1"]);
    UserSession::removeGuestSessionID(m_invites["k2"]);
    EXPECT_FALSE(UserSession::lookupUserSession(second));
    EXPECT_FALSE(UserSession::lookupUserSession(other.id));
}

TEST_F(UserSessionTest, CleaningRemovesExpiredSessionsBrokersSilently)
{
    // A timeout of 0 makes the next two sessions stale at once, without waiting. It is fixed when
    // a session is created, so raising it to 60 afterwards spares only hank.
    s_authDefaultTimeout.set(0);
    const Made user = make("gina", true, false, ROLE_USER);
    const Made broker = make("brokerx", false, false, ROLE_BROKER);
    s_authDefaultTimeout.set(60);
    const Made live = make("hank", true, false, ROLE_USER);
    tessel_test::LogCapture capture("notice");
    UserSession::cleanUserSessions();
    EXPECT_FALSE(UserSession::lookupUserSession(user.id));
    // The broker's session is removed like gina's; only its log line is left out.
    EXPECT_FALSE(UserSession::lookupUserSession(broker.id));
    EXPECT_TRUE(UserSession::lookupUserSession(live.id));
    EXPECT_TRUE(capture.channel().contains("Removed stale session gina (" + user.client + ")"));
    EXPECT_FALSE(capture.channel().contains("Removed stale session brokerx"));
}

// Access to the configuration file depends on the session's role and admin flag, on the settings,
// and on the folder's write bits. All are evaluated at each call, so the same session's answer
// changes without a new sign-in.
TEST_F(UserSessionTest, AccessRules)
{
    tessel_test::TempDir dir;
    // A configuration folder with the owner-write bit, whoever owns it.
    auth_test::ConfigFile config("<config><Server><Port>1</Port></Server></config>");
    chmod(config.dir().c_str(), 0755);
    s_advancedSettingsEnabled.get();
    s_advancedSettingsGuestAccess.get();
    s_logViewerEnabled.get();
    s_advancedSettingsEnabled.set(true);
    s_advancedSettingsGuestAccess.set(true);
    s_logViewerEnabled.set(false);

    const Made guest = make("guestadm", true, false, ROLE_GUEST);
    // Made with the admin flag on purpose: the broker role is refused in spite of it.
    const Made broker = make("brokery", true, false, ROLE_BROKER);
    const Made plain = make("plainuser", false, false, ROLE_USER);
    auto session = [](const Made& m) { return UserSession::lookupUserSession(m.id); };
    EXPECT_TRUE(session(guest)->hasConfigFileAccess());
    EXPECT_FALSE(session(broker)->hasConfigFileAccess());
    EXPECT_FALSE(session(plain)->hasConfigFileAccess()) << "neither admin nor OS user in tdx-wheel";
    EXPECT_FALSE(session(guest)->hasLogFileAccess()) << "the log viewer is off by default";
    s_advancedSettingsGuestAccess.set(false);
    EXPECT_FALSE(session(guest)->hasConfigFileAccess());
    s_advancedSettingsEnabled.set(false);
    EXPECT_FALSE(session(guest)->hasConfigFileAccess());
    s_advancedSettingsEnabled.set(true);
    // A folder without any write bit refuses even the administrator.
    const Made admin = make("cfgadmin2", true, false, ROLE_USER);
    // Guest access is still off here, which does not concern an administrator with the user role.
    EXPECT_TRUE(session(admin)->hasConfigFileAccess());
    // 0555 is r-xr-xr-x, so no write bit is left for owner, group or others.
    chmod(config.dir().c_str(), 0555);
    EXPECT_FALSE(session(admin)->hasConfigFileAccess());
    // Deleting a file needs write permission on its folder, so the bit is restored before the
    // folder is cleaned up.
    chmod(config.dir().c_str(), 0755);
}
