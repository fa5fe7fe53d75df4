/*
 * Checks which handler the web server's factory picks for a request, given its method, path,
 * cookie, client address and the server's settings. Nearly all tests build a fake request with
 * route() and look at the type and fields of the handler that comes back, without running it; the
 * last one sends raw requests to a real server. A session made by sessionCookie() reaches the
 * factory just as a Cookie header, as it would from a browser. Settings, address lists, sessions
 * and the server mode are process-wide, so the fixture sets a known state before and after each
 * test.
 */
#include "RequestHandlerFactory.h"

#include "AdvancedSettingsPageHandler.h"
#include "AdvancedSettingsRequestHandler.h"
#include "AuthRequestHandler.h"
#include "ErrorPageRequestHandler.h"
#include "FakeServerExchange.h"
#include "FileDownloadHandler.h"
#include "ForbiddenHandler.h"
#include "GuestAuthRequestHandler.h"
#include "GuestInvite.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "LogFileRequestHandler.h"
#include "MainPageRequestHandler.h"
#include "MethodNotAllowedHandler.h"
#include "NotFoundHandler.h"
#include "PageRequestHandler.h"
#include "RDPDisconnectRequestHandler.h"
#include "RedirectHandler.h"
#include "ResourceTicketRequestHandler.h"
#include "Server.h"
#include "ServerInfoRequestHandler.h"
#include "ServiceRestartRequestHandler.h"
#include "SignOutRequestHandler.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "TokenAuthRequestHandler.h"
#include "UserSession.h"
#include "UsersRequestHandler.h"
#include "WebSocketRequestHandler.h"
#include "WebSocketServer.h"
#include "WebTestHelpers.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

using namespace kiv;
using web_test::FakeServerRequest;
using web_test::FakeServerResponse;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class RouterTest : public ::testing::Test
{
protected:
    // The state each test starts from: plain HTTP, no path prefix, cross-origin POSTs blocked,
    // sign-in required, caching off, server online and both address lists empty. A test changes
    // just what it is about.
    void SetUp() override
    {
        config_test::layered();
        web_test::setValue(Server::m_useHTTPS, false);
        web_test::setText(Server::m_pathPrefix, "");
        web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
        web_test::setValue(s_webAuthenticationEnabled, true);
        web_test::setValue(s_bWebCachingEnabled, false);
        WebSocketServer::m_accessible = true;
        WebSocketServer::m_serverMode = WEBSERVER_MODE_ONLINE;
        s_ipDenyFilterList.clean();
        s_ipAllowFilterList.clean();
    }
    void TearDown() override
    {
        // Running SetUp again undoes what the test changed, such as a prefix, a list entry or the
        // waiting mode. The two switches below must follow it, because SetUp turns both off.
        SetUp();
        web_test::setValue(Server::m_useHTTPS, true);
        web_test::setValue(s_bWebCachingEnabled, true);
    }

    /// A session of the role; its cookie for the request headers.
    std::string sessionCookie(UserRole role, const std::string& user = "alice")
    {
        // The fakes are needed just for the sign-in itself; the session stays in UserSession's
        // shared map after they are gone.
        FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
        FakeServerResponse response;
        // The two flags say administrator and not an OS user. They are the same for each session
        // made here, so the role alone makes the difference in the tests.
        UserSession::createSessionID(user, true, false, request, response, nullptr, role);
        const std::string cookie = response.cookie(getCookieName(false));
        EXPECT_FALSE(cookie.empty());
        // The text is "name=value", ready for a Cookie header. The broker test cuts the session id
        // out of it behind the "=".
        return cookie;
    }

    // Asks the factory for a handler and hands it to the caller, who owns it. The fake request
    // dies on return, so tests may look at the handler's type and fields but must not run it. The
    // default client address is what the deny and allow lists are tested against.
    std::unique_ptr<Poco::Net::HTTPRequestHandler> route(const std::string& method, const std::string& uri,
                                                         Headers headers = {},
                                                         const std::string& client = "127.0.0.1:50000")
    {
        FakeServerRequest request(method, uri, std::move(headers), client);
        return std::unique_ptr<Poco::Net::HTTPRequestHandler>(m_factory.createRequestHandler(request));
    }

    RequestHandlerFactory m_factory;
};

// Compares the exact dynamic type, so a handler of a derived class does not pass for its base
// class. A null handler gives false and is not dereferenced.
template <typename T>
bool is(const std::unique_ptr<Poco::Net::HTTPRequestHandler>& handler)
{
    return handler && typeid(*handler) == typeid(T);
}

// ForbiddenHandler with the message and sign-in flag.
::testing::AssertionResult forbidden(const std::unique_ptr<Poco::Net::HTTPRequestHandler>& handler,
                                     const std::string& message, bool signInPage)
{
    // The cast gives null for an empty handler as well as for one of another class; the failure
    // text tells the two apart.
    auto* f = dynamic_cast<ForbiddenHandler*>(handler.get());
    if (f == nullptr)
        return ::testing::AssertionFailure()
               << "not a ForbiddenHandler: " << (handler ? typeid(*handler).name() : "null");
    if (f->m_message != message || f->m_showSignInPage != signInPage ||
        f->m_status != Poco::Net::HTTPResponse::HTTP_FORBIDDEN)
        return ::testing::AssertionFailure() << "message '" << f->m_message << "', flag " << f->m_showSignInPage;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(RouterTest, PublicPagesAndTheSignInPage)
{
    const std::string user = sessionCookie(ROLE_USER);
    // "/" and "/signin.html" depend on the session: without one the page handler answers, and with
    // a user's cookie the same addresses lead to the main page handler.
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/signin.html")));
    EXPECT_TRUE(is<MainPageRequestHandler>(route("GET", "/", {{"Cookie", user}})));
    EXPECT_TRUE(is<MainPageRequestHandler>(route("GET", "/signin.html", {{"Cookie", user}})));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/guest-signin.html")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/docs/index.html")));
    EXPECT_TRUE(is<PageRequestHandler>(route("HEAD", "/assets/app.css")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/signout.html")));
    EXPECT_TRUE(is<ServerInfoRequestHandler>(route("GET", "/svrinfo.html")));
    // No session is needed here, but the request is a POST, so it carries an Origin that agrees
    // with its Host.
    EXPECT_TRUE(
        is<FileDownloadHandler>(route("POST", "/api/filetransfer/download", {{"Origin", "http://h"}, {"Host", "h"}})));
}

TEST_F(RouterTest, SignInEndpoints)
{
    // Origin and Host agree when host and port are equal; the scheme in front is no part of the
    // Host header.
    const Headers same = {{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}};
    const Headers cross = {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}};
    EXPECT_TRUE(is<AuthRequestHandler>(route("POST", "/auth/signin", same)));
    // Refused for its origin, so the sign-in flag is false, unlike the refusals for a missing
    // session in the next test.
    EXPECT_TRUE(forbidden(route("POST", "/auth/signin", cross), "", false));
    EXPECT_TRUE(is<GuestAuthRequestHandler>(route("POST", "/auth/guest-signin", same)));
    EXPECT_TRUE(is<SignOutRequestHandler>(route("POST", "/auth/signout", same)));
    EXPECT_TRUE(is<TokenAuthRequestHandler>(route("POST", "/auth/token-signin", cross)))
        << "the token sign-in is never checked for its origin";
    // The factory does not tell GET from POST on this path; both go to the sign-in handler.
    EXPECT_TRUE(is<AuthRequestHandler>(route("GET", "/auth/signin")));
}

// A protected path without a session gives a 403 whose flag asks for the sign-in page. The log
// line is written for other resources but not for the main page.
TEST_F(RouterTest, ProtectedPathsWithoutASession)
{
    tessel_test::LogCapture capture("information");
    EXPECT_TRUE(forbidden(route("GET", "/tessel-desk.html"), "", true));
    EXPECT_FALSE(capture.channel().contains("requested without a session ID")) << "none for the main page";
    EXPECT_TRUE(forbidden(route("GET", "/decoder.js"), "", true));
    EXPECT_TRUE(
        capture.channel().contains("Resource '/decoder.js' requested without a session ID from 127.0.0.1:50000"));
    EXPECT_TRUE(forbidden(route("GET", "/api/users"), "", true));
    EXPECT_TRUE(forbidden(route("GET", "/advanced-settings.html"), "", true));
    // A well-formed cookie whose id belongs to no known session counts as no session.
    EXPECT_TRUE(forbidden(route("GET", "/tessel-desk.html", {{"Cookie", "httpSID=unknown"}}), "", true));
}

TEST_F(RouterTest, DotSegmentsQueriesAndFoldersNeverOpenProtectedPages)
{
    // Each address contains text of a public place but leads to something protected once escapes
    // and dot segments are resolved and the query is cut off. "/assets/%2E%2E/tessel-desk.html"
    // decodes to "/assets/../tessel-desk.html", which is "/tessel-desk.html". In
    // "/lib/bootstrap.js" the word is part of a file name and not the public folder.
    const char* const uris[] = {
        "/docs/../tessel-desk.html", "/assets/%2E%2E/tessel-desk.html", "/tessel-desk.html?x=bootstrap",
        "/tessel-desk.html?/docs/",  "/x/docs/../../tessel-desk.html",  "/lib/bootstrap.js",
        "/fontawesome/../api/users",
    };
    for (const char* uri : uris)
        EXPECT_TRUE(forbidden(route("GET", uri), "", true)) << uri;
    // Below a public folder this file name gives 404 even without a session; at the root, with a
    // user's cookie, it is served.
    EXPECT_TRUE(is<NotFoundHandler>(route("GET", "/bootstrap/server-config.js")));
    EXPECT_TRUE(is<NotFoundHandler>(route("GET", "/docs/x/server-config.js")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/server-config.js", {{"Cookie", sessionCookie(ROLE_USER)}})));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/bootstrap/css/bootstrap.min.css")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/favicon.ico")));
}

// Fixes the order of the first checks: the accessible flag, then the client's address, then
// whether the target can be parsed. Public files are subject to them too.
TEST_F(RouterTest, AccessibleFlagAndAddressListsComeFirst)
{
    // An ending server: everything is answered "try again" (503).
    WebSocketServer::disableAccess();
    for (const char* uri : {"/", "/favicon.ico", "/bootstrap/x.css", "/tessel-desk.html"})
    {
        const auto handler = route("GET", uri);
        const auto* page = dynamic_cast<ErrorPageRequestHandler*>(handler.get());
        ASSERT_NE(page, nullptr) << uri;
        EXPECT_EQ(page->m_status, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE) << uri;
    }
    WebSocketServer::m_accessible = true;

    ASSERT_TRUE(s_ipDenyFilterList.fromString("127.0.0.0/8", "IP-Deny-List"));
    EXPECT_TRUE(forbidden(route("GET", "/bootstrap/x.css"), "Client access denied", false));
    EXPECT_TRUE(forbidden(route("GET", "/"), "Client access denied", false));
    // "%zz" is no valid escape, so parsing this target fails. The address refusal instead of a 400
    // proves that the lists are asked first.
    EXPECT_TRUE(forbidden(route("GET", "/a%zz"), "Client access denied", false)) << "before the URI is parsed";
    // A target that is no URI is refused with 400 once the lists let it through.
    for (const char* uri : {"/a%zz", "/signin.html{{x%{{y", "/%"})
    {
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
        // The parse error has to become a handler that answers 400; it must not leave the factory
        // as an exception.
        ASSERT_NO_THROW(handler = route("GET", uri, {}, "10.1.2.3:4000")) << uri;
        ASSERT_TRUE(is<ErrorPageRequestHandler>(handler)) << uri;
        EXPECT_EQ(static_cast<ErrorPageRequestHandler*>(handler.get())->m_status,
                  Poco::Net::HTTPResponse::HTTP_BAD_REQUEST)
            << uri;
    }
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/", {}, "10.1.2.3:4000")));
    s_ipDenyFilterList.clean();

    ASSERT_TRUE(s_ipAllowFilterList.fromString("10.0.0.0/8", "IP-Allow-List"));
    EXPECT_TRUE(forbidden(route("GET", "/favicon.ico"), "Client access not allowed", false));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/", {}, "10.1.2.3:4000")));
}

TEST_F(RouterTest, PathPrefix)
{
    // With a prefix set, three entry pages asked for without it are redirected to their place
    // below it, other addresses outside it are unknown, and addresses below it are routed as they
    // would be without a prefix.
    web_test::setText(Server::m_pathPrefix, "/desk");
    const struct
    {
        const char* uri;
        const char* target;
    } redirects[] = {
        {"/", "/desk/"}, {"/signin.html", "/desk/signin.html"}, {"/tessel-desk.html", "/desk/tessel-desk.html"}};
    for (const auto& r : redirects)
    {
        const auto handler = route("GET", r.uri);
        ASSERT_TRUE(is<RedirectHandler>(handler)) << r.uri;
        EXPECT_EQ(dynamic_cast<RedirectHandler*>(handler.get())->target(), r.target);
    }
    EXPECT_TRUE(is<NotFoundHandler>(route("GET", "/index.html")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/desk/signin.html")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/desk/")));
    EXPECT_TRUE(forbidden(route("GET", "/desk/tessel-desk.html"), "", true));
    const auto put = route("PUT", "/desk/x");
    ASSERT_TRUE(is<MethodNotAllowedHandler>(put));
    // The factory hands over no list of methods of its own, so the field stays empty.
    EXPECT_EQ(dynamic_cast<MethodNotAllowedHandler*>(put.get())->m_allowedMethods, "");
}

TEST_F(RouterTest, MethodsOtherThanGetPostHead)
{
    // "/" is public for a GET, so the method alone causes the refusal.
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH"})
    {
        const auto handler = route(method, "/");
        ASSERT_TRUE(is<MethodNotAllowedHandler>(handler)) << method;
        EXPECT_EQ(dynamic_cast<MethodNotAllowedHandler*>(handler.get())->m_status,
                  Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    }
}

TEST_F(RouterTest, CrossOriginPostByMode)
{
    const std::string user = sessionCookie(ROLE_USER);
    // Both header sets carry the same valid cookie, so a refusal can come from the Origin and not
    // from a missing session.
    const Headers cross = {{"Cookie", user}, {"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}};
    const Headers same = {{"Cookie", user}, {"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}};
    tessel_test::LogCapture capture("warning");
    EXPECT_TRUE(forbidden(route("POST", "/resource-ticket", cross), "", false));
    // Headers that the request lacks are logged as "(undefined)".
    EXPECT_TRUE(capture.channel().contains(
        "Blocking request to '/resource-ticket' because CSRF is suspected!  Origin: http://evil.example, Referer: "
        "(undefined), X-Forwarded-Host: (undefined), Host: 127.0.0.1:8080"));
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("POST", "/resource-ticket", same)));
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("GET", "/resource-ticket", cross))) << "only POST is checked";

    // Permissive mode writes the same warning but lets the request through; disabled mode does
    // neither.
    web_test::setText(Server::m_sameOriginHeadersMode, "permissive");
    // Without this the line logged in the first part would satisfy the check below, whether or not
    // permissive mode logs anything.
    capture.channel().clear();
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("POST", "/resource-ticket", cross)));
    EXPECT_TRUE(capture.channel().contains("Blocking request to '/resource-ticket'"));

    web_test::setText(Server::m_sameOriginHeadersMode, "disabled");
    capture.channel().clear();
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("POST", "/resource-ticket", cross)));
    EXPECT_FALSE(capture.channel().contains("Blocking request"));
}

TEST_F(RouterTest, RolesDecideTheAdministrationPaths)
{
    // Both sessions have the same administrator flag, so differences below come from the role.
    const std::string user = sessionCookie(ROLE_USER);
    const std::string guest = sessionCookie(ROLE_GUEST, "guest1");
    const Headers u = {{"Cookie", user}};
    const Headers g = {{"Cookie", guest}};
    EXPECT_TRUE(is<UsersRequestHandler>(route("GET", "/api/users", u)));
    EXPECT_TRUE(is<AdvancedSettingsRequestHandler>(route("GET", "/api/advanced-settings", u)));
    EXPECT_TRUE(is<ServiceRestartRequestHandler>(route("GET", "/api/service/restart", u)));
    EXPECT_TRUE(is<LogFileRequestHandler>(route("GET", "/server-log.html", u)));
    EXPECT_TRUE(is<LogFileRequestHandler>(route("GET", "/service-log.html", u)));
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("GET", "/resource-ticket", u)));
    EXPECT_TRUE(is<RDPDisconnectRequestHandler>(route("GET", "/auth/rdp-disconnect", u)));
    EXPECT_TRUE(is<WebSocketRequestHandler>(route("GET", "/ws/desktop/ctrl", u)));
    // The "/ws/" part may stand further back in the path.
    EXPECT_TRUE(is<WebSocketRequestHandler>(route("GET", "/x/ws/y", u)));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/tessel-desk.html", u)));
    // The administration page answers a guest too: with why it is refused.
    EXPECT_TRUE(is<AdvancedSettingsPageHandler>(route("GET", "/advanced-settings.html", u)));
    EXPECT_TRUE(is<AdvancedSettingsPageHandler>(route("GET", "/advanced-settings.html", g)));
    // The dot segments are resolved before the path is compared: "/x/../advanced-settings.html" is
    // "/advanced-settings.html".
    EXPECT_TRUE(is<AdvancedSettingsPageHandler>(route("GET", "/x/../advanced-settings.html", u)));

    // The router does not answer a guest with a 403 here. The request falls through to the
    // ordinary page handler, so the administration handlers are not reached.
    for (const char* uri : {"/api/users", "/api/advanced-settings", "/api/service/restart", "/server-log.html"})
        EXPECT_TRUE(is<PageRequestHandler>(route("GET", uri, g))) << uri;
    EXPECT_TRUE(is<ResourceTicketRequestHandler>(route("GET", "/resource-ticket", g)));
    EXPECT_TRUE(is<WebSocketRequestHandler>(route("GET", "/ws/desktop/ctrl", g)));
}

TEST_F(RouterTest, BrokerSessionReachesOnlyTheUserList)
{
    const std::string broker = sessionCookie(ROLE_BROKER, "broker");
    // Skips the cookie's name and the "=" to get the bare id that lookupUserSession expects.
    const std::string id = broker.substr(broker.find('=') + 1);
    EXPECT_TRUE(is<UsersRequestHandler>(route("GET", "/api/users", {{"Cookie", broker}})));
    // The session must still be alive after the permitted request; otherwise the check at the end
    // would prove nothing.
    ASSERT_NE(UserSession::lookupUserSession(id), nullptr);
    EXPECT_TRUE(forbidden(route("GET", "/tessel-desk.html", {{"Cookie", broker}}),
                          "Broker credetials can't be used to connect from remote clients", false));
    EXPECT_EQ(UserSession::lookupUserSession(id), nullptr) << "the broker's session ends";
}

TEST_F(RouterTest, SignInOffReachesEveryHandlerWithoutASession)
{
    // No request below carries a cookie. With sign-in off, "/" leads straight to the main page,
    // and the administration paths are open as they are to a signed-in user.
    web_test::setValue(s_webAuthenticationEnabled, false);
    EXPECT_TRUE(is<MainPageRequestHandler>(route("GET", "/")));
    EXPECT_TRUE(is<UsersRequestHandler>(route("GET", "/api/users")));
    EXPECT_TRUE(is<AdvancedSettingsRequestHandler>(route("GET", "/api/advanced-settings")));
    EXPECT_TRUE(is<AdvancedSettingsPageHandler>(route("GET", "/advanced-settings.html")));
    EXPECT_TRUE(is<LogFileRequestHandler>(route("GET", "/server-log.html")));
    EXPECT_TRUE(is<PageRequestHandler>(route("GET", "/tessel-desk.html")));
    EXPECT_TRUE(is<WebSocketRequestHandler>(route("GET", "/ws/desktop/ctrl")));
}

TEST_F(RouterTest, WaitingModeHoldsRequestsUntilOnline)
{
    WebSocketServer::setServerMode(WEBSERVER_MODE_WAITING);
    std::atomic<bool> done{false};
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
    // In waiting mode createRequestHandler does not return, so the call needs a thread of its own
    // while the test watches the flag.
    std::thread worker([&]() {
        handler = route("GET", "/signin.html");
        done = true;
    });
    // No result within 300 ms is taken as the sign that the request is being held.
    EXPECT_FALSE(tessel_test::waitUntil([&]() { return done.load(); }, std::chrono::milliseconds(300)));
    // Must come before join(), which would otherwise wait for a call that cannot return.
    WebSocketServer::setServerMode(WEBSERVER_MODE_ONLINE);
    EXPECT_TRUE(tessel_test::waitUntil([&]() { return done.load(); }, std::chrono::seconds(10)));
    worker.join();
    // The worker writes handler, so it is read here after join() has ended that thread.
    EXPECT_TRUE(is<PageRequestHandler>(handler));
}

namespace {

// The status code of the answer to one raw request on a new loopback
// connection; 0 when no status line came before the deadline.
int rawStatus(unsigned short port, const std::string& requestLine)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // Poco::Timespan counts microseconds, hence the factor: 8000 ms become 8000000.
    socket.setReceiveTimeout(Poco::Timespan(tessel_test::scaled(std::chrono::milliseconds(8000)).count() * 1000));
    // Written by hand so that a malformed target reaches the server exactly as given.
    const std::string text = requestLine + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
    std::string reply;
    char buffer[1024];
    // Just a timeout turns into 0. Other network errors, such as a reset connection, go on to the
    // test and fail it.
    try
    {
        // TCP may deliver the status line in pieces, so reading goes on until the first line end
        // or until the server closes.
        while (reply.find("\r\n") == std::string::npos)
        {
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    catch (const Poco::TimeoutException&)
    {
        return 0;
    }
    // "HTTP/1.1 400 Bad Request"
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0)
        return 0;
    // "HTTP/1.1 " has nine characters, so the code sits at positions 9 to 11 and a reply shorter
    // than 12 cannot hold it.
    return std::atoi(reply.substr(9, 3).c_str());
}

} // namespace

TEST_F(RouterTest, TargetThatIsNoUriIsABadRequestAndTheServerGoesOn)
{
    // Poco counts references to the parameters and the factory, and the server holds both, so
    // nothing is deleted here.
    auto params = new Poco::Net::HTTPServerParams;
    // With two threads, three bad targets that each cost a thread would leave the later requests
    // unanswered.
    params->setMaxThreads(2);
    Poco::Net::HTTPServer server(new RequestHandlerFactory,
                                 Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)), params);
    server.start();
    // The socket was bound to port 0, so the number the system chose has to be read back.
    const unsigned short port = server.socket().address().port();
    for (const char* target : {"/signin.html{{x%{{y", "/a%zz", "/%"})
    {
        EXPECT_EQ(rawStatus(port, std::string("GET ") + target + " HTTP/1.1"), 400) << target;
        // The next request on a new connection is routed as usual.
        EXPECT_EQ(rawStatus(port, "GET /docs/x/server-config.js HTTP/1.1"), 404) << target;
    }
    // The argument also shuts down connections that are still open.
    server.stopAll(true);
}
