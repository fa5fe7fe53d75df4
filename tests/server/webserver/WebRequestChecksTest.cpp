/*
 * Tests the checks that decide whether a request may go on (sign-in needed, method allowed, same
 * origin, CSRF token, server full) and the two functions that strip the path prefix and the
 * resource tag. Checks on plain paths, names and counters are called directly. Those that need a
 * request or a reply run in a handler on a loopback server, and the reply's status and body carry
 * the result back to the test. The settings they read are shared by the whole process, so
 * ChecksTest gives them known values first.
 */
#include "WebRequestChecks.h"

#include "GuestInvite.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "UserSession.h"
#include "WebSocketServer.h"
#include "WebTestHelpers.h"

#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::TestHttpServer;
using web_test::Reply;

namespace {

// Fixture for the tests that read or change server settings. The plain TEST cases pass their input
// straight to the functions and set nothing.
class ChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
        // The resource tag test needs this on: with caching off, stripResourceTag returns true but
        // leaves the text as it was.
        web_test::setValue(s_bWebCachingEnabled, true);
    }
    // Writes fixed values instead of the ones found before the test, so HTTPS ends up on although
    // SetUp turned it off. A test that changes another setting has to put it back itself.
    void TearDown() override
    {
        web_test::setValue(Server::m_useHTTPS, true);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
        web_test::setValue(s_bWebCachingEnabled, true);
    }
};

// A server whose handler answers "1" or "0" for isSameOrigin.
std::unique_ptr<TestHttpServer> originServer()
{
    return std::make_unique<TestHttpServer>(
        [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            // isSameOrigin needs a live request, so its result travels back to the test as one
            // character in the reply body.
            response.send() << (isSameOrigin(request) ? "1" : "0");
        });
}

} // namespace

TEST(WebRequestChecks, PathsThatNeedSignIn)
{
    // A public page has to match in full and in case, as the rows with a trailing slash and with
    // capitals show. A path that is not known as public, such as /avc.wasm, needs a sign-in.
    const struct
    {
        const char* uri;
        bool required;
    } cases[] = {
        {"/", false},
        {"/signin.html", false},
        {"/guest-signin.html", false},
        {"/busy-server.html", false},
        {"/signin-logo.png", false},
        {"/assets/app.css", false},
        {"/bootstrap/css/bootstrap.min.css", false},
        {"/docs/index.html", false},
        {"/fontawesome/x.woff", false},
        {"/signin.html?next=/tessel-desk.html", false},
        {"/tessel-desk.html", true},
        {"/api/users", true},
        {"/avc.wasm", true},
        {"/signin.html/", true},
        {"/SIGNIN.html", true},
        // Public folders count at the start of the path only.
        {"/lib/fontawesome/x.woff", true},
        {"/x/docs/y.html", true},
        // Dot segments are resolved before the decision.
        {"/docs/../tessel-desk.html", true},
        {"/assets/%2e%2e/tessel-desk.html", true},
        // The query never makes a path public.
        {"/tessel-desk.html?x=/docs/", true},
        {"/tessel-desk.html?bootstrap", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAuthRequired(Poco::URI(c.uri)), c.required) << c.uri;
}

TEST(WebRequestChecks, PagePredicatesAndMethods)
{
    EXPECT_TRUE(isSignInPage(Poco::URI("/")));
    EXPECT_TRUE(isSignInPage(Poco::URI("/signin.html")));
    EXPECT_FALSE(isSignInPage(Poco::URI("/guest-signin.html")));
    EXPECT_TRUE(isMainPage(Poco::URI("/tessel-desk.html?x=1")));
    // The whole path is compared, not just its last part.
    EXPECT_FALSE(isMainPage(Poco::URI("/a/tessel-desk.html")));
    for (const char* method : {"GET", "POST", "HEAD"})
        EXPECT_TRUE(isEnabledHTTPMethod(method)) << method;
    // Method names are case-sensitive in HTTP, so "get" is refused just like a method that is not
    // enabled.
    for (const char* method : {"get", "PUT", "DELETE", "OPTIONS", "PATCH", ""})
        EXPECT_FALSE(isEnabledHTTPMethod(method)) << method;
}

TEST_F(ChecksTest, ServerBusyWhenMoreClientsThanTheLimit)
{
    // Saved by hand because TearDown does not restore these two. The checks below are EXPECT, not
    // ASSERT, so a failed one still reaches the restoring lines at the end.
    const int oldLimit = Server::m_maxClientCount.get();
    const uint64_t oldSize = Server::m_clientListSize.load();
    web_test::setValue(Server::m_maxClientCount, 2);
    Server::m_clientListSize.store(2);
    // Reaching the limit is still fine: with a limit of 2, two clients are not too many, three
    // are.
    EXPECT_FALSE(serverBusy());
    Server::m_clientListSize.store(3);
    EXPECT_TRUE(serverBusy());
    // -1: no limit, for any number of clients.
    web_test::setValue(Server::m_maxClientCount, -1);
    for (uint64_t clients : {0u, 1u, 7u, 10u})
    {
        Server::m_clientListSize.store(clients);
        EXPECT_FALSE(serverBusy()) << clients << " clients";
    }
    web_test::setValue(Server::m_maxClientCount, oldLimit);
    Server::m_clientListSize.store(oldSize);
}

TEST_F(ChecksTest, PathPrefixIsAPlainBytePrefix)
{
    web_test::setText(Server::m_pathPrefix, "/desk");
    // The prefix is cut without a look at what follows it: taking the five characters of /desk
    // from /desktop/x leaves top/x. Without a match the text stays whole and the result is false.
    const struct
    {
        const char* in;
        const char* out;
        bool result;
    } cases[] = {
        {"/desk/index.html", "/index.html", true},
        {"/desk/index.html?a=b", "/index.html?a=b", true},
        {"/other/index.html", "/other/index.html", false},
        {"/desktop/x", "top/x", true},
    };
    for (const auto& c : cases)
    {
        std::string text = c.in;
        EXPECT_EQ(stripPathPrefix(text), c.result) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
    web_test::setText(Server::m_pathPrefix, "");
    // An empty prefix counts as a match, yet the text can still change because it passes through
    // the URI parser. The expected value comes from the same parser instead of being written out.
    std::string text = "/a%41b/./c";
    EXPECT_TRUE(stripPathPrefix(text));
    EXPECT_EQ(text, Poco::URI("/a%41b/./c").toString()) << "rewritten through the URI parser";
}

TEST_F(ChecksTest, ResourceTagRemovedWithTheCharacterAfterIt)
{
    WebSocketServer::m_resourceTag.store("1a2b3c4d");
    // Cutting the tag and the slash behind it leaves /app.js; cutting the tag alone would leave
    // two slashes in front.
    std::string text = "/1a2b3c4d/app.js";
    EXPECT_TRUE(stripResourceTag(text));
    EXPECT_EQ(text, "/app.js");
    // With the tag at the very end there is no character after it to remove, and the slash before
    // it stays.
    text = "/app/1a2b3c4d";
    EXPECT_TRUE(stripResourceTag(text));
    EXPECT_EQ(text, "/app/");
    // A missing tag gives false, unlike the caching-off case below, which gives true with the text
    // equally unchanged.
    text = "/app.js";
    EXPECT_FALSE(stripResourceTag(text));
    EXPECT_EQ(text, "/app.js");
    web_test::setValue(s_bWebCachingEnabled, false);
    text = "/1a2b3c4d/app.js";
    EXPECT_TRUE(stripResourceTag(text));
    EXPECT_EQ(text, "/1a2b3c4d/app.js");
}

TEST_F(ChecksTest, SameOriginByHeaders)
{
    const auto server = originServer();
    const std::string self = "127.0.0.1:" + std::to_string(server->port());
    const struct
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* answer;
    } cases[] = {
        {"origin equals host", {{"Origin", "http://" + self}}, "1"},
        {"referer used without origin", {{"Referer", "http://" + self + "/signin.html"}}, "1"},
        {"other port", {{"Origin", "http://127.0.0.1:1"}}, "0"},
        {"other scheme", {{"Origin", "https://" + self}}, "0"},
        {"other host", {{"Origin", "http://localhost:" + std::to_string(server->port())}}, "0"},
        {"forwarded host wins", {{"Origin", "http://desk.example"}, {"X-Forwarded-Host", "desk.example:80"}}, "1"},
        {"forwarded host wins, other", {{"Origin", "http://" + self}, {"X-Forwarded-Host", "desk.example"}}, "0"},
        {"neither origin nor referer", {}, "0"},
        {"blank origin falls back to referer", {{"Origin", "  "}, {"Referer", "http://" + self + "/"}}, "1"},
        {"origin that is no URI", {{"Origin", "http://[bad"}}, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_test::get(server->port(), "/", c.headers).body, c.answer) << c.what;

    // Started after the loop, because the "other scheme" case there sends the same request and
    // would leave the same warning.
    LogCapture capture("warning");
    web_test::get(server->port(), "/", {{"Origin", "https://" + self}});
    EXPECT_TRUE(capture.channel().contains(
        "HTTP Request blocked because Protocol/Host/Port do not match.  protocols: (https, http), hosts: "
        "(127.0.0.1, 127.0.0.1), ports: (" +
        std::to_string(server->port()) + ", " + std::to_string(server->port()) + ")"));
    // Drops the first warning, so the checks below see just the messages of the request without
    // headers.
    capture.channel().clear();
    web_test::get(server->port(), "/");
    EXPECT_TRUE(capture.channel().contains("Can't perform Same Origin Policy check."));
    EXPECT_TRUE(capture.channel().contains(
        "HTTP Request blocked because Origin and Referer headers are both missing or empty."));

    web_test::setText(Server::m_sameOriginHeadersMode, "disabled");
    EXPECT_EQ(web_test::get(server->port(), "/", {{"Origin", "http://elsewhere"}}).body, "1");
    // Another word than "disabled" does not switch the check off, so the foreign origin is refused
    // again.
    web_test::setText(Server::m_sameOriginHeadersMode, "permissive");
    EXPECT_EQ(web_test::get(server->port(), "/", {{"Origin", "http://elsewhere"}}).body, "0");
}

TEST_F(ChecksTest, SameOriginOverTlsUsesTheDefaultPort)
{
    tessel_test::SelfSignedCertificate certificate;
    TestHttpServer server(
        [](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            response.send() << (isSameOrigin(request) ? "1" : "0");
        },
        certificate);
    // VERIFY_NONE makes the client accept the self-signed certificate, which no authority has
    // signed.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
    web_test::Request request;
    // Neither header names a port, so both sides fall back to 443. The https scheme has to come
    // from the connection, since SetUp left the HTTPS setting off.
    request.headers = {{"Origin", "https://desk.example"}, {"Host", "desk.example"}};
    EXPECT_EQ(web_test::fetch(server.port(), request, context).body, "1");
    // The same host, but http brings another scheme and port 80.
    request.headers = {{"Origin", "http://desk.example"}, {"Host", "desk.example"}};
    EXPECT_EQ(web_test::fetch(server.port(), request, context).body, "0");
}

TEST_F(ChecksTest, MethodCheckAnswers405WithAllow)
{
    TestHttpServer server([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        // On a refusal checkHTTPMethod has already sent the reply, so the handler may write only
        // after a true result.
        if (checkHTTPMethod(request, response, {"GET", "POST"}))
            response.send() << "passed";
    });
    LogCapture capture("warning");
    web_test::Request put;
    put.method = "PUT";
    put.uri = "/api/x";
    const Reply refused = web_test::fetch(server.port(), put);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Allow"), "GET, POST");
    EXPECT_EQ(refused.body,
              "{\"success\": false, \"error\": \"This resource requires one of these request methods: GET, POST\"}");
    // The expected text stops at the colon because the client's port changes from run to run.
    EXPECT_TRUE(capture.channel().contains("Can't process request for /api/x: HTTP method not allowed: Allowed request "
                                           "methods: GET, POST from 127.0.0.1:"));
    EXPECT_EQ(web_test::get(server.port(), "/api/x").body, "passed");
}

TEST_F(ChecksTest, CsrfTokenOfASignedInBrowser)
{
    // "/signin" makes a session and answers its token; every other request
    // answers "passed" when the check lets it through.
    TestHttpServer server([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        if (request.getURI() == "/signin")
        {
            // Has to run before send(): the session cookie is a response header, and send() writes
            // the headers out.
            const std::string id =
                UserSession::createSessionID("alice", true, false, request, response, nullptr, ROLE_USER);
            response.send() << UserSession::lookupUserSession(id)->m_csrfToken;
            return;
        }
        // Parses the posted body, which lets checkCSRFToken find the token in a form field as well
        // as in the header.
        Poco::Net::HTMLForm form(request, request.stream());
        if (checkCSRFToken(request, response, form))
            response.send() << "passed";
    });
    const Reply signin = web_test::get(server.port(), "/signin");
    // ASSERT, because the next line reads the first cookie.
    ASSERT_EQ(signin.cookies.size(), 1u);
    // Keeps the name=value part and drops the attributes after the first semicolon, as a browser
    // does when it sends a cookie back.
    const std::string cookie = signin.cookies[0].substr(0, signin.cookies[0].find(';'));
    const std::string token = signin.body;
    ASSERT_FALSE(token.empty());

    web_test::Request post;
    post.method = "POST";
    post.uri = "/api/x";
    EXPECT_EQ(web_test::fetch(server.port(), post).body, "passed") << "no session: the check passes";

    // With a session cookie the token becomes compulsory: leaving it out gives 400, a wrong one
    // gives 403.
    post.headers = {{"Cookie", cookie}};
    const Reply missing = web_test::fetch(server.port(), post);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "{\"success\": false, \"error\": \"CSRFToken is required\"}");

    post.headers = {{"Cookie", cookie}, {"CSRFToken", token}};
    EXPECT_EQ(web_test::fetch(server.port(), post).body, "passed") << "token in the header";

    post.headers = {{"Cookie", cookie}, {"CSRFToken", token + "x"}};
    const Reply wrong = web_test::fetch(server.port(), post);
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "{\"success\": false, \"error\": \"CSRFToken is invalid\"}");

    // The header still holds the wrong token from the step above, so a pass proves that the field
    // is used first.
    post.body = "CSRFToken=" + token;
    EXPECT_EQ(web_test::fetch(server.port(), post).body, "passed") << "the form field wins over the header";
    // The reverse case: a right header does not make up for a wrong field.
    post.headers = {{"Cookie", cookie}, {"CSRFToken", token}};
    post.body = "CSRFToken=" + token + "y";
    EXPECT_EQ(web_test::fetch(server.port(), post).status, 403);
}
