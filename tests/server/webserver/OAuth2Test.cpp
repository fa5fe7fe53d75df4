// OAuth2 sign-in against a fake authorization server over HTTPS on loopback:
// the link with its state cookie, the redirect through the request router
// (code -> access token -> token information -> session), the state bound
// to one browser and used once, certificate checks, the authorization
// server's error replies, the sign-in pages' placeholder and the settings.

#include "AuthTestHelpers.h"
#include "FakeServerExchange.h"

#include "CSRFTokens.h"
#include "KivAuth.h"
#include "KivBaseConfig.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "OAuth2AccessTokenResponseException.h"
#include "OAuth2LinkRequestHandler.h"
#include "OAuth2RedirectHandler.h"
#include "OAuth2TokenInfoResponseException.h"
#include "RHVOAuth2LinkRequestHandler.h"
#include "RHVOAuth2RedirectHandler.h"
#include "RequestHandlerFactory.h"
#include "RestartGuids.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "UserSession.h"
#include "WebFileDigests.h"
#include "WebServerResponse.h"
#include "WebSocketServer.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

using namespace kiv;
using auth_test::cookiesOf;
using auth_test::form;

namespace {

// The settings, the redirect form and the fake server's checks draw on these constants, so a
// change here reaches both sides of the exchange at once. The expected request bodies and the
// second Bearer header in the main sign-in test are written out as literals and have to be changed
// by hand.
const char* const kClientID = "tessel-client";
// Characters that need encoding in a form, to see that the secret arrives whole.
const char* const kClientSecret = "s3cret&=+";
const char* const kCode = "good-code";
const char* const kAccessToken = "tok-123";
const char* const kTokenPath = "/sso/oauth/token";
const char* const kTokenInfoPath = "/sso/oauth/token-info";
const char* const kAuthorizePath = "/sso/oauth/authorize";
// The placeholder in the link stands for the path prefix. SetUp makes that prefix empty, so the
// served page must contain "/tessel-desk.html", which the main sign-in test looks for.
const char* const kPage =
    "<html><body>Signed in. <a href=\"XXX_PATH_PREFIX_XXX/tessel-desk.html\">go</a></body></html>";

/// One request the fake authorization server received.
struct Seen
{
    // Holds the path alone; handle() drops a query before it stores and compares this.
    std::string path;
    // Reads "(none)" when the header was absent, which keeps that apart from a header sent with an
    // empty value.
    std::string authorization;
    std::string accept;
    std::string contentType;
    // The raw text as it came over the wire, still percent-encoded, so a test can check the
    // encoding and the order of the fields.
    std::string body;
};

/// An OAuth2 authorization server on 127.0.0.1 over HTTPS that answers the
/// token and token-information requests as the sign-in expects, checking the
/// client credentials, the code, the Bearer header and the token. A test may
/// replace the answer of a path.
class FakeAuthorizationServer
{
public:
    // The certificate is the one shown to clients. Whether a sign-in gets past the TLS handshake
    // depends on whether the same certificate was given to trustOnly(), which is how a test sets
    // up a server that must be refused.
    explicit FakeAuthorizationServer(const tessel_test::SelfSignedCertificate& certificate)
        : m_server([this](Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response) { handle(request, response); },
                   certificate)
    {
    }

    // Goes into the host setting as it is, port included, so several fakes can run side by side
    // and a test picks one by calling setRHV() with its host.
    std::string host() const { return "127.0.0.1:" + std::to_string(m_server.port()); }

    // The scripted answer replaces the checks for that path and stays in force for later requests,
    // while the requests are still recorded. A status of 0 means "nothing scripted" in handle(),
    // so it can't be used here.
    void answer(const std::string& path, int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[path] = {status, body};
    }
    // The text is pasted into the JSON reply without escaping, so it must not contain quotes or
    // backslashes.
    void setUserID(const std::string& userID)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_userID = userID;
    }
    // Returns a copy made under the lock, because requests are recorded on the server's side while
    // the test reads.
    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    static void reply(Poco::Net::HTTPServerResponse& response, int status, const std::string& body)
    {
        // Status, type and length have to be set before send(), which writes the header and hands
        // back the stream for the body.
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        response.setContentType("application/json");
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body;
    }

    // The order matters: the request is recorded first, then a scripted answer is used if there is
    // one, and only without one are the token and credential checks run.
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    {
        Seen seen;
        seen.path = Poco::URI(request.getURI()).getPath();
        seen.authorization = request.get("Authorization", "(none)");
        seen.accept = request.get("Accept", "");
        seen.contentType = request.getContentType();
        // The request stream can be read only once, so the body is first copied to a string and
        // the form is parsed from that copy. This gives both views: the body keeps
        // "s3cret%26%3D%2B", while the parsed field holds "s3cret&=+".
        std::ostringstream text;
        Poco::StreamCopier::copyStream(request.stream(), text);
        seen.body = text.str();
        std::istringstream bodyIn(seen.body);
        const Poco::Net::HTMLForm fields(request, bodyIn);
        std::pair<int, std::string> scripted{0, ""};
        std::string userID;
        {
            // The lock covers just the shared members. The reply is sent after it is released, so
            // a slow client can't hold up a test that calls seen() or answer().
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recording happens before a reply goes out, so once the client has its answer the
            // request is already in the list. The tests that count requests right after a sign-in
            // rely on this.
            m_seen.push_back(seen);
            auto it = m_answers.find(seen.path);
            if (it != m_answers.end())
                scripted = it->second;
            userID = m_userID;
        }
        if (scripted.first != 0)
            return reply(response, scripted.first, scripted.second);

        // The comparison is with the decoded fields. If the sender left the secret unencoded, its
        // "&" would end the field early and the value would arrive as "s3cret", so clientOk would
        // be false.
        const bool clientOk = request.getMethod() == "POST" && fields.get("client_id", "") == kClientID &&
                              fields.get("client_secret", "") == kClientSecret;
        if (seen.path == kTokenPath)
        {
            // HTTP drops the blank after "Bearer" on reading; the exact text
            // sent is checked on the request itself.
            if (seen.authorization != "Bearer")
                return reply(response, 400, R"({"error":"invalid_request","error_description":"Authorization"})");
            if (!clientOk)
                return reply(response, 401, R"({"error":"invalid_client"})");
            if (fields.get("grant_type", "") != "authorization_code")
                return reply(response, 400, R"({"error":"unsupported_grant_type"})");
            if (fields.get("code", "") != kCode)
                return reply(response, 400, R"({"error":"invalid_grant","error_description":"Unknown code"})");
            return reply(response, 200,
                         std::string(R"({"access_token":")") + kAccessToken +
                             R"(","token_type":"bearer","expires_in":3600})");
        }
        // The token has to arrive twice, in the Bearer header and in the form field, and either
        // one missing or different gives 401. The client credentials are then checked again as for
        // the first request.
        if (seen.path == kTokenInfoPath)
        {
            if (seen.authorization != std::string("Bearer ") + kAccessToken || fields.get("token", "") != kAccessToken)
                return reply(response, 401, R"({"error":"invalid_token"})");
            if (!clientOk)
                return reply(response, 401, R"({"error":"invalid_client"})");
            return reply(response, 200, R"({"user_id":")" + userID + R"(","scope":"ovirt-app-api"})");
        }
        // A wrong path setting ends up here: the request is still recorded, so seen() shows which
        // path was really asked for.
        reply(response, 404, R"({"error":"not_found"})");
    }

    // Mutable so that the const seen() can lock it.
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<int, std::string>> m_answers;
    std::vector<Seen> m_seen;
    // The sign-in keeps the part before the "@", so this default produces a session for "alice".
    std::string m_userID = "alice@internal";
    // Declared last on purpose: members are built from top to bottom and destroyed in reverse, so
    // the mutex, the answers and the list exist before the first request can come in and until the
    // server is gone.
    tessel_test::TestHttpServer m_server;
};

/// Makes the default client TLS context trust only this certificate, with
/// verification on and failures refused.
void trustOnly(const tessel_test::SelfSignedCertificate& certificate)
{
    // The certificate serves as its own CA file, so a self-signed server certificate verifies only
    // if it is this one. The system's CAs are not loaded, since that argument keeps its default of
    // false, and the two empty strings mean that the client presents no key or certificate.
    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", certificate.certificateFile(), Poco::Net::Context::VERIFY_RELAXED));
    // The argument false attaches the handler to verification errors on the client side; true
    // would make it listen to those of servers.
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject(new Poco::Net::RejectCertificateHandler(false));
    // The default client context belongs to the whole process. Each fixture object has a
    // certificate of its own, so SetUp calls this anew, and a certificate trusted by an earlier
    // test stops being accepted.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, context);
}

// These settings are global and TearDown doesn't put them back, so a test that depends on
// particular values has to set them itself or use the fixture, whose SetUp does.
void setRHV(const std::string& host, const std::string& clientID, const std::string& clientSecret)
{
    web_test::setText(s_rhvOAuth2Host, host);
    web_test::setText(s_rhvOAuth2ClientID, clientID);
    web_test::setText(s_rhvOAuth2ClientSecret, clientSecret);
}

// Throws when the text is no JSON and also when it is JSON but no object, such as an array. In a
// test either one ends the test as a failure with the exception's text.
Poco::JSON::Object::Ptr json(const std::string& body)
{
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

// A reply without the member yields a fixed text that matches no expected error, so a success
// taken for a failure shows up clearly in the comparison.
std::string errorOf(const web_test::Reply& reply)
{
    return json(reply.body)->optValue<std::string>("error", "(no error member)");
}

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The web server's request router in front of a loopback HTTP server, the
/// fake authorization server with a trusted certificate, a web root of the
/// test's own and the RHV settings pointing at the fake.
class OAuth2Integration : public ::testing::Test
{
protected:
    OAuth2Integration()
        : m_config("<config/>"), m_fake(m_certificate),
          m_web([this](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
              // The router hands the new handler over to its caller, as Poco's factory interface
              // asks, so it is held in a unique_ptr and lives for this one request.
              std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(m_router.createRequestHandler(request));
              handler->handleRequest(request, response);
          })
    {
    }

    void SetUp() override
    {
        KivAuth::configureKivAuthInstance();
        RHVOAuth2LinkRequestHandler::initialize();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
        web_test::setValue(s_webAuthenticationEnabled, true);
        web_test::setValue(s_bWebCachingEnabled, false);
        // On by default for these tests, because the main sign-in test expects the reconnect
        // cookie; the test for the opposite case switches it off after SetUp.
        web_test::setValue(s_bSessionMigrationEnabled, true);
        // The access flag, the server mode and the address filters are globals that outlive a
        // test, so they are set again here to keep the results independent of the order in which
        // tests run.
        WebSocketServer::m_accessible = true;
        WebSocketServer::m_serverMode = WEBSERVER_MODE_ONLINE;
        s_ipDenyFilterList.clean();
        s_ipAllowFilterList.clean();
        web_test::setWebRoot(m_webRoot.path());
        // The page lies in a directory of this fixture object, so a test may delete it without
        // disturbing the others.
        m_webRoot.write("oauth2-redirect.html", kPage);
        // Must happen before the first sign-in, or the handshake with m_fake would be checked
        // against whichever certificate was trusted before.
        trustOnly(m_certificate);
        setRHV(m_fake.host(), kClientID, kClientSecret);
        web_test::setText(s_rhvOAuth2AuthorizePath, kAuthorizePath);
        web_test::setText(s_rhvOAuth2TokenPath, kTokenPath);
        web_test::setText(s_rhvOAuth2TokenInfoPath, kTokenInfoPath);
        // Limits how long the redirect waits for the authorization server. The timeout test lowers
        // it further, and TearDown sets it to 60 again.
        OAuth2RedirectHandler::s_timeoutSec = 20;
        // The address the test's requests come from. The log checks look for it followed by a
        // colon, since the messages name the client as address and port.
        m_source = auth_test::freshLoopbackSource();
    }
    void TearDown() override
    {
        // These statics are shared with tests outside this fixture, which would otherwise run with
        // the short timeout, plain HTTP and caching switched off.
        OAuth2RedirectHandler::s_timeoutSec = 60;
        web_test::setValue(Server::m_useHTTPS, true);
        web_test::setValue(s_bWebCachingEnabled, true);
    }

    web_test::Reply post(const std::string& path, const std::string& body, Headers headers = {},
                         const std::string& method = "POST")
    {
        // The Origin names the very address and port the request goes to, so it counts as
        // same-origin while the same-origin mode is enabled. The headers are taken by value
        // because this one is appended to them.
        const std::string origin = "http://127.0.0.1:" + std::to_string(m_web.port());
        headers.emplace_back("Origin", origin);
        return auth_test::fetchFrom(m_source, m_web.port(), method, path, body, headers);
    }

    // The default host differs from the address the request is sent to. That shows that the
    // redirect address in the link comes from the form field and not from the connection or its
    // Host header.
    web_test::Reply link(const std::string& redirectHost = "desk.example:8443", Headers headers = {})
    {
        return post("/rhv/oauth2/link", form({{"redirectHost", redirectHost}}), std::move(headers));
    }

    // The two halves of one sign-in attempt: the state travels in the link, the cookie stays in
    // the browser and holds a keyed hash of that state. The redirect is accepted only when both
    // belong together.
    struct Flow
    {
        std::string state;
        std::string cookie; ///< value of the state cookie
    };

    /// A link request whose state and state cookie come back.
    Flow startFlow()
    {
        const web_test::Reply reply = link();
        Flow flow;
        const std::string uri = json(reply.body)->optValue<std::string>("uri", "");
        // The state is the last parameter of the link, so whatever follows the 7 characters of
        // "&state=" is the state itself.
        const auto at = uri.find("&state=");
        EXPECT_NE(at, std::string::npos) << reply.body;
        // EXPECT_NE doesn't leave the function, so the guard is needed: npos + 7 wraps round to 6,
        // and substr(6) would pass off a piece of the link as the state.
        if (at != std::string::npos)
            flow.state = uri.substr(at + 7);
        flow.cookie = cookiesOf(reply).value(OAuth2LinkRequestHandler::STATE_COOKIE_NAME);
        EXPECT_FALSE(flow.cookie.empty());
        return flow;
    }

    web_test::Reply redirect(const std::string& state, const std::string& cookie, const std::string& code = kCode)
    {
        Headers headers;
        // With an empty cookie the header is left out altogether, which plays the browser that
        // never asked for this state.
        if (!cookie.empty())
            headers.emplace_back("Cookie", std::string(OAuth2LinkRequestHandler::STATE_COOKIE_NAME) + "=" + cookie);
        return post("/rhv/oauth2/redirect", form({{"state", state}, {"code", code}}), headers);
    }

    /// Runs one whole flow; the reply of the redirect.
    web_test::Reply signIn()
    {
        // Each call fetches a new state, because a state that has signed somebody in is refused
        // the next time.
        const Flow flow = startFlow();
        return redirect(flow.state, flow.cookie);
    }

    /// The reply is an error with that text, left no session and took the
    /// state cookie back.
    ::testing::AssertionResult failedWith(const web_test::Reply& reply, const std::string& text,
                                          std::size_t sessionsBefore)
    {
        // A failed exchange still answers 200, with the error in a JSON object. The 403 of a
        // refused state therefore doesn't pass this check.
        if (reply.status != 200)
            return ::testing::AssertionFailure() << "status " << reply.status;
        const auto object = json(reply.body);
        // The fallbacks are chosen so that an absent member counts as a mismatch: without
        // "success" the reply is taken as a success, and without "error" the text is empty.
        if (object->optValue<bool>("success", true) || object->optValue<std::string>("error", "") != text)
            return ::testing::AssertionFailure() << "body " << reply.body;
        const auto cookies = cookiesOf(reply);
        if (cookies.has(getCookieName(false)) || cookies.has(kReconnectCookieName))
            return ::testing::AssertionFailure() << "a session cookie was set";
        // Cleared means that the reply sets the cookie with an empty value. A reply that doesn't
        // mention the cookie fails too, because the browser would then keep the old one.
        if (!cookies.has(OAuth2LinkRequestHandler::STATE_COOKIE_NAME) ||
            !cookies.value(OAuth2LinkRequestHandler::STATE_COOKIE_NAME).empty())
            return ::testing::AssertionFailure() << "the state cookie was not cleared";
        // The count covers the whole process, so the caller has to read it before the sign-in
        // starts. A session that was made and removed again in between leaves it unchanged.
        if (UserSession::sessionCount() != sessionsBefore)
            return ::testing::AssertionFailure()
                   << "sessions " << sessionsBefore << " -> " << UserSession::sessionCount();
        return ::testing::AssertionSuccess();
    }

    // The order of these members matters. The certificate must exist before m_fake, which is built
    // from it, and the router before m_web, whose handler uses it; on the way out m_web stops
    // first while everything it calls is still there. The order in the constructor's list has no
    // influence on this.
    auth_test::ConfigFile m_config;
    tessel_test::TempDir m_webRoot;
    tessel_test::SelfSignedCertificate m_certificate;
    FakeAuthorizationServer m_fake;
    RequestHandlerFactory m_router;
    tessel_test::TestHttpServer m_web;
    std::string m_source;
};

} // namespace

TEST_F(OAuth2Integration, LinkCarriesTheAuthorizationUrlAndBindsTheStateToTheBrowser)
{
    const web_test::Reply reply = link();
    ASSERT_EQ(reply.status, 200);
    const auto object = json(reply.body);
    EXPECT_TRUE(object->getValue<bool>("success"));
    const std::string uri = object->getValue<std::string>("uri");
    // The redirect address stands in the link without percent-encoding, here with the host from
    // the form. That is why the link handler must refuse hosts containing characters such as "&"
    // or "#", which would change the parameters after it.
    const std::string expected = "https://" + m_fake.host() + kAuthorizePath + "?client_id=" + kClientID +
                                 "&response_type=code&redirect_uri=https://desk.example:8443/rhv/oauth2/redirect"
                                 "&state=";
    ASSERT_EQ(uri.substr(0, expected.size()), expected);
    const std::string state = uri.substr(expected.size());
    EXPECT_EQ(state.size(), 43u);
    // Asking whether the state is valid doesn't use it up; it is erased when a redirect succeeds
    // with it or by an explicit eraseCSRFToken().
    EXPECT_TRUE(isValidCSRFToken(state));
    EXPECT_EQ(uri.find(kClientSecret), std::string::npos) << "the secret stays on the server";

    const auto cookies = cookiesOf(reply);
    const std::string line = cookies.line(OAuth2LinkRequestHandler::STATE_COOKIE_NAME);
    EXPECT_EQ(cookies.value(OAuth2LinkRequestHandler::STATE_COOKIE_NAME),
              OAuth2LinkRequestHandler::stateCookieValue(state));
    EXPECT_NE(cookies.value(OAuth2LinkRequestHandler::STATE_COOKIE_NAME), state) << "the cookie is a keyed hash";
    // This path covers both the link and the redirect address, so the browser returns the cookie
    // to the redirect but doesn't send it along with requests to the rest of the site.
    EXPECT_NE(line.find("path=/rhv/oauth2/"), std::string::npos) << line;
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("expires="), std::string::npos) << line;
    EXPECT_FALSE(cookies.has(getCookieName(false))) << "no session yet";
}

TEST_F(OAuth2Integration, LinkRefusals)
{
    tessel_test::LogCapture capture("error");
    // An absent argument and an empty one are told apart: here the text says that it is required,
    // while the empty string in the list below gets the text about the host name.
    const web_test::Reply missing = post("/rhv/oauth2/link", form({{"other", "x"}}));
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, "{\"error\":\"Invalid argument: Argument 'redirectHost' is required\",\"success\":false}");
    EXPECT_TRUE(capture.channel().contains(
        "Error creating OAuth2 link: Invalid argument: Argument 'redirectHost' is required from " + m_source + ":"));

    // Anything that would change the link's structure is refused.
    const std::vector<std::string> refused = {
        "",          "desk/evil",    "desk?x=1",      "desk#frag",  "desk&state=1",
        "user@desk", "desk example", "desk\texample", "desk\\evil", "desk\x7f",
        "desk\nHost"};
    for (const std::string& bad : refused)
    {
        const web_test::Reply reply = link(bad);
        EXPECT_EQ(errorOf(reply), "Invalid argument: Argument 'redirectHost' must be a host name with an optional port")
            << "'" << bad << "'";
        EXPECT_FALSE(cookiesOf(reply).has(OAuth2LinkRequestHandler::STATE_COOKIE_NAME)) << bad;
    }
    // The accepted forms include colons and brackets, since a port and an IPv6 address need them,
    // so the check can't simply refuse punctuation.
    for (const std::string good : {"desk", "desk.example.com:8443", "10.0.0.5:443", "[fe80::1]:8443", "xn--dsk-5qa"})
        EXPECT_TRUE(json(link(good).body)->getValue<bool>("success")) << good;

    // The argument is valid and sits in the query, so the 405 is due to the method alone.
    const web_test::Reply get = post("/rhv/oauth2/link?redirectHost=desk", "", {}, "GET");
    EXPECT_EQ(get.status, 405);
    EXPECT_FALSE(cookiesOf(get).has(OAuth2LinkRequestHandler::STATE_COOKIE_NAME));
}

TEST_F(OAuth2Integration, LinkNeedsTheSessionsTokenOnlyWhenASessionExists)
{
    web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    // The session is made directly, without a sign-in, to get a browser that already has a session
    // cookie when it asks for the link.
    const std::string id = UserSession::createSessionID("bob", true, false, request, response, nullptr, ROLE_USER);
    const auto session = UserSession::lookupUserSession(id);
    ASSERT_TRUE(session);
    const std::string cookie = getCookieName(false) + "=" + id;

    // With a session cookie the link request must carry that session's token: none gives 400, a
    // wrong one 403 and the right one a link. Without a session, as in startFlow(), no token is
    // asked for.
    const web_test::Reply without = link("desk", {{"Cookie", cookie}});
    EXPECT_EQ(without.status, 400);
    EXPECT_FALSE(cookiesOf(without).has(OAuth2LinkRequestHandler::STATE_COOKIE_NAME));
    const web_test::Reply wrong =
        post("/rhv/oauth2/link", form({{"redirectHost", "desk"}, {"CSRFToken", "nope"}}), {{"Cookie", cookie}});
    EXPECT_EQ(wrong.status, 403);
    const web_test::Reply right =
        post("/rhv/oauth2/link", form({{"redirectHost", "desk"}, {"CSRFToken", session->m_csrfToken}}),
             {{"Cookie", cookie}});
    EXPECT_TRUE(json(right.body)->getValue<bool>("success")) << right.body;
    UserSession::removeUserSession(id);
}

TEST_F(OAuth2Integration, RedirectSignsTheUserInOverHttpsWhateverTheBrowsersScheme)
{
    // Captured from trace level up, so that the search for the secret further down covers the most
    // detailed messages as well.
    tessel_test::LogCapture capture("trace");
    const Flow flow = startFlow();
    const std::size_t before = UserSession::sessionCount();
    // The browser talks plain HTTP to this server; the token requests still go over HTTPS.
    const web_test::Reply reply = redirect(flow.state, flow.cookie);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Signed in. <a href=\"/tessel-desk.html\">"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");

    const auto cookies = cookiesOf(reply);
    ASSERT_TRUE(cookies.has(getCookieName(false)));
    const auto session = UserSession::lookupUserSession(cookies.value(getCookieName(false)));
    ASSERT_TRUE(session);
    // "alice@internal" is split at the "@" and just the first part becomes the user name.
    EXPECT_EQ(session->m_userName, "alice");
    EXPECT_TRUE(session->m_isServerAdmin);
    EXPECT_FALSE(session->m_isOSAuthUser);
    EXPECT_EQ(session->m_role, ROLE_USER);
    EXPECT_EQ(UserSession::sessionCount(), before + 1);
    ASSERT_TRUE(cookies.has(kReconnectCookieName)) << "session migration is on";
    // rfind with start 0 can match at the beginning only, so a result of 0 means "starts with" and
    // other texts give npos.
    EXPECT_EQ(cookies.value(kReconnectCookieName).rfind("alice[10", 0), 0u);
    EXPECT_TRUE(cookies.has(OAuth2LinkRequestHandler::STATE_COOKIE_NAME));
    EXPECT_EQ(cookies.value(OAuth2LinkRequestHandler::STATE_COOKIE_NAME), "") << "the state cookie is taken back";
    EXPECT_TRUE(capture.channel().contains("Created session ID for alice from " + m_source + ":"));

    const std::vector<Seen> seen = m_fake.seen();
    // One sign-in makes exactly two requests, first for the token and then for its information.
    // Another count would point to a repeated or an additional request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, kTokenPath);
    EXPECT_EQ(seen[0].authorization, "Bearer") << "sent as \"Bearer \", read without the trailing blank";
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    // Compared as raw text, so it checks the encoding of the secret ("&" to %26, "=" to %3D, "+"
    // to %2B) along with the order of the fields.
    EXPECT_EQ(seen[0].body, "client_id=tessel-client&client_secret=s3cret%26%3D%2B&grant_type=authorization_code"
                            "&code=good-code");
    EXPECT_EQ(seen[1].path, kTokenInfoPath);
    EXPECT_EQ(seen[1].authorization, "Bearer tok-123");
    EXPECT_EQ(seen[1].body, "client_id=tessel-client&client_secret=s3cret%26%3D%2B&token=tok-123");
    for (const auto& line : capture.channel().texts())
        EXPECT_EQ(line.find(kClientSecret), std::string::npos) << "the secret is never logged: " << line;

    // The state was used; the same state and cookie again are refused.
    tessel_test::LogCapture errors("error");
    // A refused state answers 403 with an empty body, unlike a failed exchange, which answers 200
    // with a JSON error.
    const web_test::Reply again = redirect(flow.state, flow.cookie);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("Content-Length"), "0");
    EXPECT_FALSE(cookiesOf(again).has(getCookieName(false)));
    // The two blanks before "from" belong to the message and have to stay for the comparison to
    // match.
    EXPECT_TRUE(
        errors.channel().contains("OAuth2RedirectHandler found mismatching 'state' values  from " + m_source + ":"));
    EXPECT_EQ(m_fake.seen().size(), 2u) << "a refused state never reaches the authorization server";
}

TEST_F(OAuth2Integration, NoReconnectCookieWithoutSessionMigration)
{
    // Has to come after SetUp, which switches it on. Nothing needs to be put back, as the next
    // test of this fixture sets it again.
    web_test::setValue(s_bSessionMigrationEnabled, false);
    const auto cookies = cookiesOf(signIn());
    EXPECT_TRUE(cookies.has(getCookieName(false)));
    EXPECT_FALSE(cookies.has(kReconnectCookieName));
}

TEST_F(OAuth2Integration, StateOnlyFromTheBrowserThatAskedForIt)
{
    const Flow mine = startFlow();
    const Flow other = startFlow();
    // A token of the kind that pages get passes the same isValidCSRFToken() check as a state.
    // Validity alone therefore doesn't prove that a value came from the link request; the matching
    // cookie has to show that.
    const std::string pageToken = createCSRFToken("127.0.0.1", 900);
    struct Case
    {
        const char* what;
        std::string state;
        std::string cookie;
    };
    const std::vector<Case> cases = {
        {"state without its cookie", mine.state, ""},
        {"another browser's state with my cookie", other.state, mine.cookie},
        {"my state with another browser's cookie", mine.state, other.cookie},
        {"a page's token with my cookie", pageToken, mine.cookie},
        {"a page's token with a cookie equal to it", pageToken, pageToken},
        {"my state with the state itself as cookie", mine.state, mine.state},
        {"unknown state", "no-such-state", mine.cookie},
    };
    // The comparison with the cookie must come before the state is erased. If one of these
    // mismatches used up the state, the two proper sign-ins at the end would fail.
    for (const Case& c : cases)
    {
        const web_test::Reply reply = redirect(c.state, c.cookie);
        EXPECT_EQ(reply.status, 403) << c.what;
        EXPECT_EQ(reply.body, "") << c.what;
    }
    // All the cases were turned away before the exchange began, so no code was passed on for a
    // state that didn't match.
    EXPECT_TRUE(m_fake.seen().empty());
    EXPECT_TRUE(isValidCSRFToken(pageToken)) << "a refused attempt consumes nothing";
    // Each state still works once, in its own browser.
    EXPECT_TRUE(cookiesOf(redirect(mine.state, mine.cookie)).has(getCookieName(false)));
    EXPECT_TRUE(cookiesOf(redirect(other.state, other.cookie)).has(getCookieName(false)));
    EXPECT_FALSE(isValidCSRFToken(mine.state)) << "a used state is erased";
}

TEST_F(OAuth2Integration, RedirectFormProblems)
{
    tessel_test::LogCapture capture("error");
    const std::size_t before = UserSession::sessionCount();
    const Flow flow = startFlow();
    const Headers cookie = {{"Cookie", std::string(OAuth2LinkRequestHandler::STATE_COOKIE_NAME) + "=" + flow.cookie}};
    // failedWith() also demands that the cookie is taken back, so a reply to a form with a missing
    // field still has to clear it.
    EXPECT_TRUE(failedWith(post("/rhv/oauth2/redirect", form({{"code", kCode}}), cookie),
                           "Invalid argument: Argument 'state' is required", before));
    EXPECT_TRUE(
        capture.channel().contains("Error with OAuth2 redirect: Invalid argument: Argument 'state' is required"));
    // The state and cookie match here and only the code is missing. Both fields are read before
    // the state is used up, which is why it is still valid at the end of the test.
    EXPECT_TRUE(failedWith(post("/rhv/oauth2/redirect", form({{"state", flow.state}}), cookie),
                           "Invalid argument: Argument 'code' is required", before));
    EXPECT_EQ(post("/rhv/oauth2/redirect?state=" + flow.state + "&code=good-code", "", cookie, "GET").status, 405);
    EXPECT_TRUE(isValidCSRFToken(flow.state)) << "no state was checked yet";
}

TEST_F(OAuth2Integration, AuthorizationServerErrorsAreReportedAndLeaveNoSession)
{
    struct Case
    {
        const char* path;
        int status;
        const char* body;
        std::string error;
    };
    // Three cases for each of the two requests: an error with a description, an error without one,
    // which leaves the text after the colon empty, and a 200 whose JSON lacks the needed member
    // and so counts as a failure too.
    const std::vector<Case> cases = {
        {kTokenPath, 400, R"({"error":"invalid_grant","error_description":"Code expired"})",
         "Access Token Response Exception: Can't fetch access token.  Server replied: 'invalid_grant: Code expired'"},
        {kTokenPath, 400, R"({"error":"invalid_grant"})",
         "Access Token Response Exception: Can't fetch access token.  Server replied: 'invalid_grant: '"},
        {kTokenPath, 200, R"({"token_type":"bearer"})",
         "Access Token Response Exception: Can't find access token in JSON response"},
        {kTokenInfoPath, 401, R"({"error":"invalid_token","error_description":"Token expired"})",
         "Token Info Response Exception: Can't fetch token info.  Server replied: 'invalid_token: Token expired'"},
        {kTokenInfoPath, 401, R"({"error":"invalid_token"})",
         "Token Info Response Exception: Can't fetch token info.  Server replied: 'invalid_token: '"},
        {kTokenInfoPath, 200, R"({"scope":"x"})", "Token Info Response Exception: Can't find user_id in JSON response"},
    };
    for (const Case& c : cases)
    {
        tessel_test::LogCapture capture("error");
        FakeAuthorizationServer server(m_certificate);
        // Just this one path is scripted. In the token-information cases the token request still
        // passes the fake's normal checks, so the failure is sure to come from the second step.
        server.answer(c.path, c.status, c.body);
        setRHV(server.host(), kClientID, kClientSecret);
        const std::size_t before = UserSession::sessionCount();
        EXPECT_TRUE(failedWith(signIn(), c.error, before)) << c.body;
        EXPECT_TRUE(capture.channel().contains("Error with OAuth2 redirect: " + c.error)) << c.body;
        // The additional log line about the status is expected for error statuses; a 200 without
        // the needed member is reported by the exception's text alone.
        if (c.status != 200)
        {
            EXPECT_TRUE(capture.channel().contains("Response returned unexpected status " + std::to_string(c.status)))
                << c.body;
        }
    }
}

TEST_F(OAuth2Integration, RepliesThatAreNoJsonObjectFail)
{
    // The bodies fail at different steps: the HTML and the empty body can't be parsed, while the
    // array is valid JSON and fails when it is taken as an object. Just the start of each text is
    // compared, because the rest is the library's wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html>Service unavailable</html>", "JSON Exception: "},
        {"[\"user_id\"]", "Bad cast exception: "},
        {"", "JSON Exception: "},
    };
    for (const auto& [body, start] : cases)
    {
        FakeAuthorizationServer server(m_certificate);
        server.answer(kTokenPath, 503, body);
        setRHV(server.host(), kClientID, kClientSecret);
        const std::size_t before = UserSession::sessionCount();
        const web_test::Reply reply = signIn();
        EXPECT_FALSE(json(reply.body)->getValue<bool>("success")) << body;
        EXPECT_EQ(errorOf(reply).rfind(start, 0), 0u) << reply.body;
        EXPECT_FALSE(cookiesOf(reply).has(getCookieName(false))) << body;
        EXPECT_EQ(UserSession::sessionCount(), before) << body;
        EXPECT_EQ(server.seen().size(), 1u) << "the token-info request never follows";
    }
}

TEST_F(OAuth2Integration, UserIdMustBeUserAtDomain)
{
    struct Case
    {
        const char* userID;
        const char* user;  ///< the signed-in user, or null
        std::string error; ///< else the error text
    };
    // The value must consist of two parts around a single "@". An empty domain is accepted, so
    // "a@" signs in "a"; "@b" passes the split but is refused later for its empty name, hence the
    // different text; "ab" and "a@b@c" fail at the split.
    const std::vector<Case> cases = {
        {"a@b", "a", ""},
        {"a@", "a", ""},
        {"@b", nullptr, "Invalid argument: Username can't be empty."},
        {"ab", nullptr, "Token Info Response Exception: user_id must be in the form of <user>@<domain>.  Found: ab"},
        {"a@b@c", nullptr,
         "Token Info Response Exception: user_id must be in the form of <user>@<domain>.  Found: a@b@c"},
        {"", nullptr, "Token Info Response Exception: user_id must be in the form of <user>@<domain>.  Found: "},
    };
    for (const Case& c : cases)
    {
        m_fake.setUserID(c.userID);
        // Read again for each case, since the sessions of the successful ones stay and would shift
        // a count taken once before the loop.
        const std::size_t before = UserSession::sessionCount();
        const web_test::Reply reply = signIn();
        if (c.user != nullptr)
        {
            const auto cookies = cookiesOf(reply);
            // An ASSERT, because without the cookie there is no session to look up in the next
            // step.
            ASSERT_TRUE(cookies.has(getCookieName(false))) << c.userID << ": " << reply.body;
            const auto session = UserSession::lookupUserSession(cookies.value(getCookieName(false)));
            ASSERT_TRUE(session);
            EXPECT_EQ(session->m_userName, c.user) << c.userID;
        }
        else
            EXPECT_TRUE(failedWith(reply, c.error, before)) << c.userID;
    }
}

TEST_F(OAuth2Integration, UntrustedOrPlainAuthorizationServersAreRefused)
{
    tessel_test::LogCapture capture("error");
    // A certificate the client settings do not trust.
    tessel_test::SelfSignedCertificate stranger;
    // The fake itself works normally and differs from m_fake in its certificate alone, so a
    // refusal can only come from the certificate check.
    FakeAuthorizationServer untrusted(stranger);
    setRHV(untrusted.host(), kClientID, kClientSecret);
    std::size_t before = UserSession::sessionCount();
    web_test::Reply reply = signIn();
    // The full text comes from the TLS library, so just a known fragment of it is compared. The
    // whole text is then passed to failedWith() for the other conditions: cleared cookie, no
    // session cookie, unchanged count.
    const std::string error = errorOf(reply);
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_TRUE(failedWith(reply, error, before));
    EXPECT_TRUE(capture.channel().contains("Error with OAuth2 redirect: " + error));
    EXPECT_TRUE(untrusted.seen().empty()) << "nothing was sent to an untrusted server";

    // A server that speaks plain HTTP never gets the secret either.
    std::vector<std::string> received;
    std::mutex mutex;
    // The handler captures the list and the mutex by reference, so both are declared before the
    // server and outlive it.
    tessel_test::TestHttpServer plain([&](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& out) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(request.getURI());
        }
        out.setContentLength(2);
        out.send() << "{}";
    });
    setRHV("127.0.0.1:" + std::to_string(plain.port()), kClientID, kClientSecret);
    before = UserSession::sessionCount();
    reply = signIn();
    EXPECT_TRUE(failedWith(reply, errorOf(reply), before)) << reply.body;
    // The client opens with a TLS handshake, which an HTTP server can't answer, so the attempt
    // breaks off before a request with the secret is written.
    EXPECT_EQ(errorOf(reply).rfind("SSL Exception: ", 0), 0u) << reply.body;
    // The list is filled from the server's side, hence the lock. As the last local it is released
    // before the server is destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(received.empty());
}

TEST_F(OAuth2Integration, SilentAuthorizationServerTimesOut)
{
    tessel_test::SilentTcpListener silent;
    setRHV("127.0.0.1:" + std::to_string(silent.port()), kClientID, kClientSecret);
    // Overrides the 20 seconds from SetUp, so it has to be set in the test body and before the
    // sign-in.
    OAuth2RedirectHandler::s_timeoutSec = 1;
    const std::size_t before = UserSession::sessionCount();
    const auto started = std::chrono::steady_clock::now();
    const web_test::Reply reply = signIn();
    // The limit lies between the two settings: well above 1 second, to allow for a slow machine,
    // and below the 20 seconds of SetUp, so the test fails if the shorter value has no effect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_TRUE(failedWith(reply, errorOf(reply), before)) << reply.body;
    EXPECT_EQ(errorOf(reply), "Timeout") << reply.body;
}

TEST_F(OAuth2Integration, MissingRedirectPageLeavesNoSession)
{
    // Captured from notice level up, because the message about the removed session is looked for
    // as well as the error.
    tessel_test::LogCapture capture("notice");
    Poco::File(m_webRoot.file("oauth2-redirect.html")).remove();
    const std::size_t before = UserSession::sessionCount();
    const web_test::Reply reply = signIn();
    EXPECT_EQ(m_fake.seen().size(), 2u) << "the user was found and the session made before the page failed";
    const std::string error = errorOf(reply);
    EXPECT_EQ(error, "File not found: Can't open " + m_webRoot.file("oauth2-redirect.html"));
    // By the time the page can't be read the session exists already, so the unchanged count shows
    // that it was removed again, and the cookie check that the browser was never given its ID.
    EXPECT_TRUE(failedWith(reply, error, before));
    EXPECT_TRUE(capture.channel().contains("Removed session ID for alice from " + m_source + ":"));
    EXPECT_TRUE(capture.channel().contains("Error with OAuth2 redirect: " + error));
}

TEST_F(OAuth2Integration, EmptySettingsStillAnswer)
{
    setRHV("", "", "");
    const web_test::Reply reply = link();
    const std::string uri = json(reply.body)->getValue<std::string>("uri");
    EXPECT_EQ(uri.rfind(std::string("https://") + kAuthorizePath + "?client_id=&response_type=code", 0), 0u) << uri;
    const std::size_t before = UserSession::sessionCount();
    const web_test::Reply failed = signIn();
    EXPECT_TRUE(failedWith(failed, "Host not found", before)) << failed.body;
}

// Without real servers.

TEST(OAuth2Test, ExceptionClasses)
{
    const OAuth2AccessTokenResponseException token("no token");
    EXPECT_STREQ(token.name(), "Access Token Response Exception");
    EXPECT_EQ(token.displayText(), "Access Token Response Exception: no token");
    EXPECT_EQ(token.code(), 0);
    EXPECT_NE(std::string(token.className()).find("OAuth2AccessTokenResponseException"), std::string::npos);
    const OAuth2TokenInfoResponseException info("no user");
    EXPECT_STREQ(info.name(), "Token Info Response Exception");
    EXPECT_EQ(info.displayText(), "Token Info Response Exception: no user");
    // clone() returns a new object that the caller owns. Copy and rethrow must keep the derived
    // class; a class that inherited both from its base would come out as that base and miss the
    // handlers written for it.
    std::unique_ptr<Poco::Exception> copy(info.clone());
    EXPECT_THROW(copy->rethrow(), OAuth2TokenInfoResponseException);
}

TEST(OAuth2Test, LinkInsertsValuesAsTheyAreWithAFreshState)
{
    const std::string key = "10.9.8." + std::to_string(getpid() % 250);
    const std::string first =
        createOAuth2Link(key, "https://sso:9443/auth", "id one", "https://desk/rhv/oauth2/redirect");
    // The blank in "id one" comes through unchanged, so the function doesn't encode its values and
    // a caller must pass in text that is fit for a URL.
    const std::string prefix = "https://sso:9443/auth?client_id=id "
                               "one&response_type=code&redirect_uri=https://desk/rhv/oauth2/redirect&state=";
    ASSERT_EQ(first.substr(0, prefix.size()), prefix);
    const std::string second =
        createOAuth2Link(key, "https://sso:9443/auth", "id one", "https://desk/rhv/oauth2/redirect");
    EXPECT_NE(first, second);
    EXPECT_TRUE(isValidCSRFToken(first.substr(prefix.size())));
    // Erasing both states leaves no tokens behind for this key, and the returned true confirms
    // that the second one was valid too.
    EXPECT_TRUE(eraseCSRFToken(first.substr(prefix.size())));
    EXPECT_TRUE(eraseCSRFToken(second.substr(prefix.size())));
}

TEST(OAuth2Test, StateCookieValueIsAKeyedHashOfTheState)
{
    const std::string a = OAuth2LinkRequestHandler::stateCookieValue("state-a");
    // As long as the hex form of a SHA-256 digest, 32 bytes at two characters each. The length
    // alone doesn't tell it from a plain hash, hence the direct comparison at the end.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, OAuth2LinkRequestHandler::stateCookieValue("state-a"));
    EXPECT_NE(a, OAuth2LinkRequestHandler::stateCookieValue("state-b"));
    // Not a plain hash that anyone could compute from the state.
    Poco::SHA2Engine plain;
    plain.update(std::string("state-a"));
    EXPECT_NE(a, Poco::DigestEngine::digestToHex(plain.digest()));
}

TEST(OAuth2Test, StateCookieAttributesFollowTheSchemeAndBrowser)
{
    // Without a loaded configuration a switch reads as its default whatever
    // was set, so the scheme switch needs one.
    auth_test::ConfigFile config("<config/>");
    const std::string chrome =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
    const std::string ios12 = "Mozilla/5.0 (iPhone; CPU iPhone OS 12_0 like Mac OS X) AppleWebKit/605.1.15 "
                              "(KHTML, like Gecko) Version/12.0 Mobile/15E148 Safari/604.1";
    struct Case
    {
        bool https;
        std::string userAgent;
        const char* sameSite; ///< expected attribute text, or null for none
    };
    // SameSite=None is honoured by browsers only together with the secure attribute, so plain HTTP
    // gets Lax. Safari on iOS 12 treats None as Strict and would hold the cookie back, so it gets
    // no attribute at all. Without a User-Agent the normal HTTPS case applies.
    const std::vector<Case> cases = {
        {false, chrome, "SameSite=Lax"},
        {true, chrome, "SameSite=None"},
        {true, ios12, nullptr},
        {true, "", "SameSite=None"},
    };
    for (const Case& c : cases)
    {
        web_test::setValue(Server::m_useHTTPS, c.https);
        // An empty text in the table stands for a request without the header, not for a header
        // with an empty value.
        web_test::FakeServerRequest request("POST", "/rhv/oauth2/link",
                                            c.userAgent.empty() ? Headers{} : Headers{{"User-Agent", c.userAgent}});
        web_test::FakeServerResponse response;
        OAuth2LinkRequestHandler::addStateCookie(request, response, "some-state", "/rhv/oauth2/");
        const std::string line = response.get("Set-Cookie");
        EXPECT_EQ(line.find("secure") != std::string::npos, c.https) << line;
        if (c.sameSite != nullptr)
            EXPECT_NE(line.find(c.sameSite), std::string::npos) << line;
        else
            EXPECT_EQ(line.find("SameSite"), std::string::npos) << line;
        EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    }
    web_test::setValue(Server::m_useHTTPS, true);
}

TEST(OAuth2Test, TranslateFillsThePlaceholderFromTheThreeSettings)
{
    struct Case
    {
        const char* host;
        const char* id;
        const char* secret;
        const char* expected;
    };
    // Each setting is left empty once while the other two are filled, so a check that forgot one
    // of them would fail exactly one case.
    const std::vector<Case> cases = {
        {"sso:443", "id", "secret", "true"}, {"", "id", "secret", "false"}, {"sso:443", "", "secret", "false"},
        {"sso:443", "id", "", "false"},      {"", "", "", "false"},
    };
    for (const Case& c : cases)
    {
        setRHV(c.host, c.id, c.secret);
        // The placeholder occurs twice to show that replacing doesn't stop at the first one.
        EXPECT_EQ(RHVOAuth2LinkRequestHandler::translate("a=XXX_RHV_OAUTH2_ENABLED_XXX;b=XXX_RHV_OAUTH2_ENABLED_XXX"),
                  std::string("a=") + c.expected + ";b=" + c.expected)
            << c.host << "/" << c.id << "/" << c.secret;
    }
    // Without its closing "_XXX" the text is no placeholder and must come back untouched.
    EXPECT_EQ(RHVOAuth2LinkRequestHandler::translate("XXX_RHV_OAUTH2_ENABLED"), "XXX_RHV_OAUTH2_ENABLED");
}

TEST(OAuth2Test, SignInPagesCarryThePlaceholderValue)
{
    tessel_test::TempDir root;
    const std::string page = "<body data-oauth2-enabled=\"XXX_RHV_OAUTH2_ENABLED_XXX\">";
    const std::string signin = root.write("signin.html", page);
    const std::string guest = root.write("guest-signin.html", page);
    const std::string other = root.write("other.html", page);
    setRHV("sso", "id", "secret");
    EXPECT_EQ(readHTML(Poco::Path(signin)), "<body data-oauth2-enabled=\"true\">");
    EXPECT_EQ(readHTML(Poco::Path(guest)), "<body data-oauth2-enabled=\"true\">");
    EXPECT_EQ(readHTML(Poco::Path(other)), page) << "only the sign-in pages";
    setRHV("sso", "id", "");
    // The same file is read again after the secret was emptied, so the placeholder has to be
    // filled in at each read and not kept from the first.
    EXPECT_EQ(readHTML(Poco::Path(signin)), "<body data-oauth2-enabled=\"false\">");
}

TEST(OAuth2Test, SettingsAndRoutes)
{
    RHVOAuth2LinkRequestHandler::initialize();
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"Server.Auth.RHV.OAuth2.Host", ""},
        {"Server.Auth.RHV.OAuth2.ClientID", ""},
        {"Server.Auth.RHV.OAuth2.ClientSecret", ""},
        {"Server.Auth.RHV.OAuth2.AuthorizePath", "/ovirt-engine/sso/oauth/authorize"},
        {"Server.Auth.RHV.OAuth2.TokenPath", "/ovirt-engine/sso/oauth/token"},
        {"Server.Auth.RHV.OAuth2.TokenInfoPath", "/ovirt-engine/sso/oauth/token-info"},
    };
    for (const auto& entry : defaults)
    {
        ConfigEntry* registered = KivBaseConfig::getConfigEntry(entry.first);
        ASSERT_NE(registered, nullptr) << entry.first;
        EXPECT_EQ(registered->defaultValueStr(), entry.second) << entry.first;
        EXPECT_EQ(registered->m_flags, 1u) << entry.first;
    }
    // The client secret must stay marked as not loggable, so that code which prints settings can
    // leave its value out.
    EXPECT_FALSE(KivBaseConfig::getConfigEntry("Server.Auth.RHV.OAuth2.ClientSecret")->valueLoggable());
    EXPECT_EQ(RHVOAuth2LinkRequestHandler::PATH, "/rhv/oauth2/link");
    EXPECT_EQ(RHVOAuth2RedirectHandler::PATH, "/rhv/oauth2/redirect");

    // The shipped page is in the web client's digest table, so it is checked and staged.
    EXPECT_EQ(MD5_HASHES.count("oauth2-redirect.html"), 1u);

    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    web_test::setText(Server::m_pathPrefix, "");
    web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
    WebSocketServer::m_accessible = true;
    WebSocketServer::m_serverMode = WEBSERVER_MODE_ONLINE;
    s_ipDenyFilterList.clean();
    s_ipAllowFilterList.clean();
    RequestHandlerFactory router;
    // Compares the dynamic type of the handler behind the base pointer, because a router that
    // refuses a request may also answer with a handler object, just of another class.
    for (const auto& route : std::vector<std::pair<std::string, const std::type_info*>>{
             {"/rhv/oauth2/link", &typeid(RHVOAuth2LinkRequestHandler)},
             {"/rhv/oauth2/redirect", &typeid(RHVOAuth2RedirectHandler)}})
    {
        // Origin and Host name the same address and port and the scheme is plain HTTP, as set
        // above, so the request passes as same-origin and reaches the route.
        web_test::FakeServerRequest request("POST", route.first,
                                            {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}});
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(router.createRequestHandler(request));
        ASSERT_TRUE(handler) << route.first;
        EXPECT_TRUE(typeid(*handler) == *route.second) << route.first << ": " << typeid(*handler).name();
    }
    web_test::setValue(Server::m_useHTTPS, true);
}

TEST(OAuth2Test, OutgoingRequestsCarryTheBearerAndAcceptHeaders)
{
    RHVOAuth2RedirectHandler handler;
    Poco::Net::HTTPRequest empty;
    // Only fills in the request object and sends nothing, so the exact header can be checked here.
    // The fake server can't do that: after reading, "Bearer " has lost its trailing blank.
    handler.initializeOAuthRequest("/token", "", empty);
    EXPECT_EQ(empty.getMethod(), "POST");
    EXPECT_EQ(empty.getURI(), "/token");
    EXPECT_EQ(empty.getVersion(), "HTTP/1.1");
    EXPECT_EQ(empty.get("Authorization"), "Bearer ") << "an empty token still gives the scheme and its blank";
    EXPECT_EQ(empty.get("Accept"), "application/json");
    Poco::Net::HTTPRequest withToken;
    handler.initializeOAuthRequest("/token-info", "abc", withToken);
    EXPECT_EQ(withToken.get("Authorization"), "Bearer abc");
}
