/*
 * Exercises the web server's listener: its mode, its address and port settings, the cache tag for
 * web files, start and shutdown, and the requests a browser makes from sign-in page to main page.
 * Settings and much of the listener's state are static, so a test first writes a web root, then
 * sets the settings, then calls configureInstance, and only then starts a server object. Tests
 * that would leave such state changed mostly run their body through EXPECT_CHILD_PASSES and report
 * through its checks object, while the others run in place and restore what matters. The
 * integration tests talk to the running server over real loopback sockets and compare status,
 * headers, body and log lines.
 */
#include "WebSocketServer.h"

#include "AuthTestHelpers.h"
#include "ConfigFilePassword.h"
#include "FakeServerExchange.h"
#include "GuestInvite.h"
#include "KivAuth.h"
#include "KivBuildInfo.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "ListenerSettingsCheck.h"
#include "RestartGuids.h"
#include "SSLSupport.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "UserSession.h"
#include "WebTestHelpers.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/Application.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;
using web_test::Reply;

namespace {

// The text around the placeholder matters: tests find the page by "sign in " and read the token
// that the server puts in place of XXX_CSRF_TOKEN_XXX from right behind those words.
const char* const kSignIn = "<html><title>XXX_SIGNIN_TITLE_XXX</title><body>sign in XXX_CSRF_TOKEN_XXX</body></html>";
// The i element delimits the token, so that the password sign-in test can cut it out of the served
// page with a pattern.
const char* const kMainPage = "<html><body>main page <i>XXX_CSRF_TOKEN_XXX</i></body></html>";

// A web root with the pages the road to the main page needs.
void writeWebRoot(const TempDir& root)
{
    root.write("signin.html", kSignIn);
    root.write("tessel-desk.html", kMainPage);
    root.write("index.html", "<p>index</p>");
    // The web path setting is one static entry that is repointed on later calls, so the folder has
    // to outlive any server that serves from it.
    web_test::setWebRoot(root.path());
}

// Settings of a listener on 127.0.0.1 at a free port over plain HTTP.
void configureLoopback(Poco::UInt16 port)
{
    // The configuration object has to exist before the settings below are touched, because the
    // helpers load a setting's configured value first and then replace it.
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, false);
    // With an empty prefix the tests can ask for plain paths such as /signin.html.
    web_test::setText(Server::m_pathPrefix, "");
    web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
    // Port 0 is allowed here too; the bound port must then be read from the server's socket, not
    // from this setting.
    web_test::setValue(Server::m_port, port);
    web_test::setText(s_sAddress, "127.0.0.1");
    web_test::setValue(s_webAuthenticationEnabled, true);
    // The page handler serves pages only once a configuration file was read.
    s_bConfigurationLoaded = true;
}

} // namespace

// An out-of-range mode still gets a text, and a mode change is logged only when the mode really
// differs from the current one.
TEST(WebSocketServer, ModeTextsAndChanges)
{
    EXPECT_EQ(webServerModeToString(WEBSERVER_MODE_ONLINE), "online");
    EXPECT_EQ(webServerModeToString(WEBSERVER_MODE_WAITING), "waiting");
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        LogCapture capture("trace");
        // 7 matches neither of the two modes checked above, so the text falls back to "unknown"
        // and the number itself goes to the log.
        CHILD_EQ(checks, webServerModeToString(static_cast<WebServerMode>(7)), "unknown");
        CHILD_TRUE(checks, capture.channel().contains("Undefined WebServerMode found '7'"));
        // Dropping the message about mode 7 lets the count of zero below speak for setServerMode
        // alone.
        capture.channel().clear();
        // The mode is already online at this point, as the later message "from 'online' to
        // 'waiting'" confirms, so setting it again must log nothing.
        WebSocketServer::setServerMode(WEBSERVER_MODE_ONLINE);
        CHILD_EQ(checks, capture.channel().lines().size(), std::size_t(0));
        WebSocketServer::setServerMode(WEBSERVER_MODE_WAITING);
        CHILD_TRUE(checks, capture.channel().contains("Changing WebSocketServer mode from 'online' to 'waiting'"));
        CHILD_EQ(checks, static_cast<int>(WebSocketServer::m_serverMode.load()), 1);
    });
}

// Calls the setting's update callback directly. Going from on to off leaves running sessions as
// they are, while going from off to on asks for a new session; in both cases the callback also
// stores the new value.
TEST(WebSocketServer, SignInSwitchChangeAsksForNewSessionOnlyFromOff)
{
    config_test::layered();
    // The switch is static and this test runs in place, so the old value is kept and put back at
    // the end for the tests that follow.
    const bool before = s_webAuthenticationEnabled.get();
    bool restart = false;
    // Starts as true so that the first EXPECT_FALSE proves the callback writes the flag; restart
    // starts as false and has to stay that way.
    bool newSession = true;
    web_test::setValue(s_webAuthenticationEnabled, true);
    std::string value = "false";
    EXPECT_TRUE(webAuthenticationEnabledUpdate("Server.Auth.Enabled", value, restart, newSession));
    EXPECT_FALSE(newSession);
    EXPECT_FALSE(s_webAuthenticationEnabled.get());
    value = "true";
    EXPECT_TRUE(webAuthenticationEnabledUpdate("Server.Auth.Enabled", value, restart, newSession));
    EXPECT_TRUE(newSession);
    EXPECT_TRUE(s_webAuthenticationEnabled.get());
    EXPECT_FALSE(restart) << "left alone";
    web_test::setValue(s_webAuthenticationEnabled, before);
}

// Three separate runs of configureInstance: an IPv6 address without brackets, an IPv4 address
// while IPv4 is off, and a text that is no address at all.
TEST(WebSocketServer, ServerAddressSetting)
{
    TempDir root;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        writeWebRoot(root);
        configureLoopback(8443);
        // Given without brackets, the address does not parse together with a port.
        // configureInstance then writes the bracketed form back into the setting, so "::1" becomes
        // "[::1]".
        web_test::setText(s_sAddress, "::1");
        CHILD_TRUE(checks, WebSocketServer::configureInstance());
        CHILD_EQ(checks, s_sAddress.get(), "[::1]");
        CHILD_TRUE(checks, WebSocketServer::m_address != nullptr &&
                               WebSocketServer::m_address->family() == Poco::Net::SocketAddress::IPv6);
        CHILD_TRUE(checks, WebSocketServer::configureInstance()); // the bracketed form parses at once
        // The port in the parsed address comes from the port setting, not from the address text.
        CHILD_EQ(checks, WebSocketServer::m_address->port(), 8443);
    });
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        writeWebRoot(root);
        configureLoopback(8443);
        // An IPv4 address with IPv4 switched off is only reported in the log; configureInstance
        // still succeeds.
        web_test::setValue(s_bIPv4Enabled, false);
        LogCapture capture("trace");
        CHILD_TRUE(checks, WebSocketServer::configureInstance());
        CHILD_TRUE(checks, capture.channel().contains("IPv4 disabled"));
        CHILD_TRUE(checks,
                   capture.channel().contains("Server address is an IPv4 address ('127.0.0.1'), but IPv4 is disabled"));
    });
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        writeWebRoot(root);
        configureLoopback(8443);
        web_test::setText(s_sAddress, "not an address");
        LogCapture capture("trace");
        // This is the case that makes configureInstance fail, and the message names the setting to
        // check.
        CHILD_FALSE(checks, WebSocketServer::configureInstance());
        CHILD_TRUE(checks, capture.channel().contains("Can't parse given server address 'not an address', please "
                                                      "check 'Server.Address' and try to start server again"));
    });
}

// The tag is derived from the latest modification time found under the web root, so it changes
// when a newer file appears and stays the same otherwise. The file times are set by hand to make
// the result predictable.
TEST(WebSocketServer, ResourceTagFollowsTheNewestWebFile)
{
    TempDir root;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        // A fresh process state: nothing computed yet.
        WebSocketServer::m_resourceTag.store("");
        // Tag and time stamp are static and are compared with what is found on disk; a leftover
        // newer time would make the files below look unchanged.
        WebSocketServer::m_resourceTS = 0;
        writeWebRoot(root);
        Poco::File(root.file("sub")).createDirectories();
        const std::string nested = root.write("sub/app.js", "x");
        Poco::File(root.file("signin.html")).setLastModified(Poco::Timestamp::fromEpochTime(1000000000));
        Poco::File(root.file("tessel-desk.html")).setLastModified(Poco::Timestamp::fromEpochTime(1000000000));
        Poco::File(root.file("index.html")).setLastModified(Poco::Timestamp::fromEpochTime(1000000000));
        // The newest real file sits in a subfolder, so the expected tag comes out only if the
        // search goes down into folders.
        Poco::File(nested).setLastModified(Poco::Timestamp::fromEpochTime(1500000000));
        // A link to a newer file outside the web root is not followed.
        TempDir outside;
        const std::string target = outside.write("new.js", "y");
        // The link's target is newer than the files in the web root. If the link were followed,
        // both the count of 4 and the expected tag below would be wrong.
        Poco::File(target).setLastModified(Poco::Timestamp::fromEpochTime(1700000000));
        CHILD_EQ(checks, symlink(target.c_str(), root.file("link.js").c_str()), 0);

        web_test::setValue(s_bWebCachingEnabled, false);
        // With caching off the call reports success but leaves the tag empty.
        CHILD_TRUE(checks, WebSocketServer::createResourceTag());
        CHILD_EQ(checks, WebSocketServer::m_resourceTag.load(), "");

        web_test::setValue(s_bWebCachingEnabled, true);
        // The four are the three pages and sub/app.js; the link is not counted. Calling the helper
        // on its own does not use up the change, as createResourceTag still returns true
        // afterwards.
        CHILD_EQ(checks, WebSocketServer::createResourceTagHelper(root.path()), 4);
        CHILD_TRUE(checks, WebSocketServer::createResourceTag());
        // Rebuilds the tag independently: the newest time, 1500000000, is formatted as UTC text,
        // hashed with MD5, and cut to its first 8 hex digits.
        const std::string expected =
            md5sumString(
                Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(1500000000), "%Y-%m-%d %H:%M:%S UTC"))
                .substr(0, 8);
        CHILD_EQ(checks, WebSocketServer::m_resourceTag.load(), expected);
        CHILD_FALSE(checks, WebSocketServer::createResourceTag()); // nothing newer: unchanged

        // 1600000000 is later than the 1500000000 of the nested file, so index.html now decides
        // the tag and the call reports a change again.
        Poco::File(root.file("index.html")).setLastModified(Poco::Timestamp::fromEpochTime(1600000000));
        CHILD_TRUE(checks, WebSocketServer::createResourceTag());
        CHILD_TRUE(checks, WebSocketServer::m_resourceTag.load() != expected);
        CHILD_EQ(checks, WebSocketServer::m_resourceTag.load().size(), std::size_t(8));
    });
}

// Walks through the routes in the order a browser meets them, then closes access while the
// listener is still running, and finally shuts it down.
TEST(WebSocketServerIntegration, PlainHttpListenerServesTheRoadToTheMainPage)
{
    TempDir root;
    writeWebRoot(root);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port);
    web_test::setValue(s_bWebCachingEnabled, false);
    ASSERT_TRUE(WebSocketServer::configureInstance());

    // Capturing has to begin before start, since the message about the port is written during it.
    LogCapture capture("information");
    WebSocketServer server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(capture.channel().contains("Started HTTP server on port " + std::to_string(port)));

    const Reply signin = web_test::get(port, "/signin.html");
    EXPECT_EQ(signin.status, 200);
    EXPECT_NE(signin.body.find("sign in "), std::string::npos) << signin.body;
    // The placeholder must be gone, which shows that the page went through the page handler and
    // was not sent as a raw file.
    EXPECT_EQ(signin.body.find("XXX_CSRF_TOKEN_XXX"), std::string::npos);
    EXPECT_EQ(signin.header("X-Frame-Options"), "SAMEORIGIN");

    // Without a session cookie the main page is refused, but the 403 carries the sign-in page so
    // that a browser can go on from there.
    const Reply refused = web_test::get(port, "/tessel-desk.html");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("sign in "), std::string::npos) << "the sign-in page as the body";

    // A signed-in browser: its session cookie opens the main page.
    web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    // The session is made by a direct call instead of a posted password. The listener runs in the
    // same process and so knows the session; the fake response only serves to collect the cookie
    // that was set.
    UserSession::createSessionID("alice", true, false, request, response, nullptr, ROLE_USER);
    const std::string cookie = response.cookie(getCookieName(false));
    ASSERT_FALSE(cookie.empty());
    const Reply main = web_test::get(port, "/tessel-desk.html", {{"Cookie", cookie}});
    EXPECT_EQ(main.status, 200);
    EXPECT_NE(main.body.find("main page"), std::string::npos) << main.body;
    // The client session does not follow redirects, so the 302 and its Location header can be
    // checked directly.
    const Reply root302 = web_test::get(port, "/", {{"Cookie", cookie}});
    EXPECT_EQ(root302.status, 302);
    EXPECT_NE(root302.header("Location").find("tessel-desk.html"), std::string::npos);

    // No body and no content headers are sent, since fetch adds those only for POST or a non-empty
    // body. The refusal thus rests on the method.
    web_test::Request put;
    put.method = "PUT";
    put.uri = "/index.html";
    const Reply notAllowed = web_test::fetch(port, put);
    EXPECT_EQ(notAllowed.status, 405);
    EXPECT_TRUE(notAllowed.has("Allow"));

    EXPECT_EQ(web_test::get(port, "/bootstrap/server-config.js").status, 404);
    // "%zz" is not a valid percent escape, because z is no hex digit.
    EXPECT_EQ(web_test::get(port, "/a%zz.html").status, 400) << "a URI that does not parse";
    EXPECT_EQ(web_test::get(port, "/signin.html").status, 200) << "and the server goes on";

    // An ending server tells whoever still comes to try again shortly.
    WebSocketServer::disableAccess();
    // One page that is open to anyone, one that needs a session and one icon: the valid cookie
    // makes no difference once access is disabled.
    for (const char* uri : {"/signin.html", "/tessel-desk.html", "/favicon.ico"})
    {
        const Reply ending = web_test::get(port, uri, {{"Cookie", cookie}});
        EXPECT_EQ(ending.status, 503) << uri << ": the socket stays open, the router refuses";
        EXPECT_EQ(ending.header("Retry-After"), "2") << uri;
        EXPECT_EQ(Poco::toLower(ending.header("Connection")), "close") << uri;
    }
    {
        // An upload under way meets it too: a client that sends its whole
        // body (more than the sockets hold) before it reads gets the answer.
        const std::string head =
            "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 41943040\r\n\r\n";
        // 1048576 bytes sent 40 times make 41943040, exactly the Content-Length announced in the
        // head.
        const std::string piece(1048576, 'u');
        Poco::Net::StreamSocket upload(Poco::Net::SocketAddress("127.0.0.1", port));
        // With these limits a stalled transfer ends in a timeout exception, which is caught below
        // and reported as a failure, instead of blocking the test run.
        upload.setSendTimeout(Poco::Timespan(30, 0));
        upload.setReceiveTimeout(Poco::Timespan(30, 0));
        std::string answer;
        try
        {
            upload.sendBytes(head.data(), static_cast<int>(head.size()));
            // sendBytes may accept less than it is offered, so the inner loop moves on by the
            // returned count until the piece is through. Nothing is read in the meantime, which is
            // the behaviour under test.
            for (int i = 0; i < 40; ++i)
                for (std::size_t done = 0; done < piece.size();)
                    done += static_cast<std::size_t>(
                        upload.sendBytes(piece.data() + done, static_cast<int>(piece.size() - done)));
            char buffer[4096];
            // receiveBytes returns 0 once the server has closed its side, so the loop depends on
            // the connection being closed after the answer.
            for (int n; (n = upload.receiveBytes(buffer, sizeof(buffer))) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
        catch (const Poco::Exception& e)
        {
            // A connection reset while sending or reading would land here: the server must not
            // close so abruptly that the client loses the 503.
            ADD_FAILURE() << "the upload lost its answer: " << e.displayText();
        }
        // rfind with start position 0 can match only at the beginning, so this is a prefix test on
        // the status line.
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Retry-After: 2\r\n"), std::string::npos) << answer.substr(0, 400);
    }
    // The flag is static and would outlive this server; left at false, later servers in the same
    // process would answer 503 as well.
    WebSocketServer::m_accessible = true;

    server.shutdown();
    // After shutdown nothing listens on the port any more, so already the connection attempt
    // throws.
    EXPECT_THROW(web_test::get(port, "/signin.html"), Poco::Exception);
}

// Covers a taken port when a specific address is configured; the wildcard case has its own log
// texts and is checked in the test of the address family switches.
TEST(WebSocketServerIntegration, PortInUseIsReported)
{
    TempDir root;
    writeWebRoot(root);
    // Bound without address or port reuse, so nobody can share the port.
    Poco::Net::ServerSocket holder;
    // Port 0 lets the system choose, and the holder keeps that port until the test ends, so there
    // is no gap in which it could become free.
    holder.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    holder.listen(8);
    configureLoopback(holder.address().port());
    // Configuring succeeds even though the port is taken, because the address is merely parsed
    // here; the conflict shows up in start.
    ASSERT_TRUE(WebSocketServer::configureInstance());
    LogCapture capture("information");
    WebSocketServer server;
    EXPECT_FALSE(server.start());
    EXPECT_TRUE(server.portInUse()) << "the start-up ends as for a port found taken before";
    EXPECT_TRUE(capture.channel().contains("Can't bind address to server 127.0.0.1, "));
    EXPECT_TRUE(
        capture.channel().contains("Please make sure no other service/application is using the port on this machine"));
    // Shutdown is also called after a failed start, so it has to cope with a server that never
    // listened.
    server.shutdown();
}

// Serves a page over TLS with a self-signed certificate named in the configuration, and checks the
// two headers whose content depends on HTTPS.
TEST(WebSocketServerIntegration, HttpsListenerWithTheConfiguredCertificate)
{
    tessel_test::SelfSignedCertificate certificate;
    TempDir root;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        // The TLS manager reads its settings from the application's
        // configuration, which here sees the process configuration.
        Poco::Util::Application* application = new Poco::Util::Application;
        // The second Ptr argument makes the pointer share the object instead of taking over its
        // only reference. Lower numbers are searched first in a Poco layered configuration, so
        // -1000 puts the process configuration ahead of the application's own layers, and false
        // keeps it read-only there.
        application->config().add(Poco::Util::AbstractConfiguration::Ptr(&config_test::layered(), true), "process",
                                  -1000, false);
        Layer layer = Layer::xml("<config><openSSL><server><privateKeyFile>" + certificate.privateKeyFile() +
                                 "</privateKeyFile><certificateFile>" + certificate.certificateFile() +
                                 "</certificateFile></server></openSSL></config>");
        writeWebRoot(root);
        const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
        configureLoopback(port);
        // Has to follow configureLoopback, which switches HTTPS off.
        web_test::setValue(Server::m_useHTTPS, true);
        // TLS is set up before the listener is configured and started, and reads the key and
        // certificate paths from the layer added above.
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        CHILD_TRUE(checks, WebSocketServer::configureInstance());
        WebSocketServer server;
        CHILD_TRUE(checks, server.start());

        // The self-signed certificate acts as its own authority, so giving its file as the CA
        // location lets the client accept the server.
        Poco::Net::Context::Ptr trusting =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", certificate.certificateFile(),
                                   Poco::Net::Context::VERIFY_RELAXED);
        web_test::Request request;
        request.uri = "/signin.html";
        request.headers = {{"Host", "localhost"}};
        const Reply reply = web_test::fetch(port, request, trusting);
        CHILD_EQ(checks, reply.status, 200);
        // 31536000 seconds are 365 days.
        CHILD_EQ(checks, reply.header("Strict-Transport-Security"), "max-age=31536000");
        CHILD_TRUE(checks, reply.header("Content-Security-Policy").find("wss://localhost") != std::string::npos);
        server.shutdown();
    });
}

// An empty address setting means listening on the wildcard address, and the IPv4 and IPv6 switches
// decide which kind of socket that is.
TEST(WebSocketServerIntegration, AllInterfacesByAddressFamilySwitches)
{
    TempDir root;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        writeWebRoot(root);
        // Port 0: the system picks a free one when the server binds. A port
        // picked on the loopback address beforehand and let go could be taken
        // by a test running beside this one before the wildcard bind.
        configureLoopback(0);
        web_test::setText(s_sAddress, "");
        // Clears an address from an earlier configuration, so that the null found below is not
        // mistaken for, or spoiled by, old state.
        WebSocketServer::m_address.reset();
        CHILD_TRUE(checks, WebSocketServer::configureInstance());
        CHILD_TRUE(checks, WebSocketServer::m_address == nullptr);
        LogCapture capture("trace");
        WebSocketServer server;
        CHILD_TRUE(checks, server.start());
        // One IPv6 wildcard socket that takes IPv4 clients too.
        CHILD_EQ(checks, WebSocketServer::m_pSvs->address().family(), Poco::Net::SocketAddress::IPv6);
        CHILD_EQ(checks, web_test::get(WebSocketServer::m_pSvs->address().port(), "/signin.html").status, 200);
        server.shutdown();

        // The switch takes effect at the next start, without configureInstance being called again.
        web_test::setValue(s_bIPv6Enabled, false);
        WebSocketServer ipv4;
        CHILD_TRUE(checks, ipv4.start());
        CHILD_EQ(checks, WebSocketServer::m_pSvs->address().family(), Poco::Net::SocketAddress::IPv4);
        CHILD_EQ(checks, web_test::get(WebSocketServer::m_pSvs->address().port(), "/signin.html").status, 200);

        ipv4.shutdown();

        // A socket without port reuse holds the port.
        Poco::Net::ServerSocket holder;
        holder.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
        holder.listen(8);
        // Replaces port 0 by the number the holder is bound to, which forces the conflict in the
        // next start.
        web_test::setValue(Server::m_port, holder.address().port());
        WebSocketServer second;
        // The log is emptied first, so the messages checked below can only come from the failed
        // start.
        capture.channel().clear();
        CHILD_FALSE(checks, second.start());
        CHILD_TRUE(checks,
                   capture.channel().contains("Can't open port " + std::to_string(holder.address().port()) + ", "));
        CHILD_TRUE(checks, capture.channel().contains(
                               "Please make sure no other service/application is using this port on this machine"));
        second.shutdown();
    });
}

// Follows a real password sign-in from start to end: page token, sign-in post, session cookie,
// session token and finally a resource ticket. Each step needs something cut out of an earlier
// answer, so the order cannot be changed.
TEST(WebSocketServerIntegration, PasswordSignInRoadThroughTheListener)
{
    TempDir root;
    writeWebRoot(root);
    ConfigFilePassword tool;
    // The file holds only the shadow form produced by the tool; the plain password appears again
    // just in the posted form.
    auth_test::ConfigFile config("<config><Server><Auth><Username>cfguser</Username><ShadowPassword>" +
                                 tool.genShadowPassword("Right-Pass1") + "</ShadowPassword></Auth></Server></config>");
    KivAuth::configureKivAuthInstance();
    // With these three switched off, the user from the configuration file and the password alone
    // decide the sign-in.
    web_test::setValue(s_osAuthenticationEnabled, false);
    web_test::setValue(s_twoFactorAuthenticationEnabled, false);
    web_test::setValue(s_bSessionMigrationEnabled, false);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());
    // The origin as a browser would send it for this listener, port included; the posts meant to
    // pass the origin check carry it.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);

    // The sign-in page carries a page token; the sign-in posts it back.
    const Reply page = web_test::get(port, "/");
    ASSERT_EQ(page.status, 200);
    Poco::RegularExpression tokenPattern("sign in ([A-Za-z0-9_-]{43})");
    std::vector<std::string> pageToken;
    // split returns the number of strings found: the whole match and the one group make 2, so
    // index 1 is the bare token.
    ASSERT_EQ(tokenPattern.split(page.body, 0, pageToken), 2) << page.body;

    web_test::Request signIn;
    signIn.method = "POST";
    signIn.uri = "/auth/signin";
    // The password and the token alphabet consist of characters that need no escaping in a form
    // body, so the text can be joined directly.
    signIn.body = "inputUsername=cfguser&inputPassword=Right-Pass1&CSRFToken=" + pageToken[1];
    signIn.headers = {{"Origin", "http://evil.example"}};
    EXPECT_EQ(web_test::fetch(port, signIn).status, 403) << "a cross-origin sign-in is refused";

    // Only the Origin header changes and the same body is posted again, so the refused attempt
    // must not have used up the page token.
    signIn.headers = {{"Origin", self}};
    const Reply signedIn = web_test::fetch(port, signIn);
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_EQ(signedIn.body, "{\"success\":true}");
    std::string cookie;
    // Picks the session cookie by its name and cuts off the attributes: "name=abc; Path=/" becomes
    // "name=abc", the form a Cookie header needs.
    for (const std::string& c : signedIn.cookies)
        if (c.rfind(getCookieName(false) + "=", 0) == 0)
            cookie = c.substr(0, c.find(';'));
    ASSERT_FALSE(cookie.empty());

    const Reply main = web_test::get(port, "/tessel-desk.html", {{"Cookie", cookie}});
    EXPECT_EQ(main.status, 200);
    // The main page carries the session's token, read here from between the i tags; the ticket
    // request needs it.
    Poco::RegularExpression sessionPattern("<i>([A-Za-z0-9_-]+)</i>");
    std::vector<std::string> sessionToken;
    ASSERT_EQ(sessionPattern.split(main.body, 0, sessionToken), 2) << main.body;

    web_test::Request ticket;
    ticket.method = "POST";
    ticket.uri = "/resource-ticket";
    ticket.body = "uri=/ws/desktop/ctrl";
    ticket.headers = {{"Origin", self}, {"Cookie", cookie}};
    // Origin and cookie are already right here, so the 400 is due to the missing token alone.
    EXPECT_EQ(web_test::fetch(port, ticket).status, 400) << "the session's token is required";
    // Unlike the sign-in, which carries its token in the form, this request passes the token as a
    // header next to the same body.
    ticket.headers.push_back({"CSRFToken", sessionToken[1]});
    const Reply issued = web_test::fetch(port, ticket);
    EXPECT_EQ(issued.status, 200);
    EXPECT_NE(issued.body.find("\"success\":true"), std::string::npos) << issued.body;
    EXPECT_NE(issued.body.find("\"uri\":\"/ws/desktop/ctrl\""), std::string::npos) << issued.body;
    server.shutdown();
}

// A change of the port is tried against what the running listener is bound
// to, as it reports it: its own port is no port in use, whoever asks.
TEST(WebSocketServerIntegration, TheRunningListenersPortIsNoPortInUse)
{
    TempDir root;
    writeWebRoot(root);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port);
    Server::m_port.registerValue(2, true, false, nullptr);
    Server::m_useHTTPS.registerValue(1, true, false, nullptr);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());
    // The running listener reports the port it is bound to; the checks below rely on that report.
    EXPECT_EQ(WebSocketServer::listeningPort(), port);

    // Asked over a connection that did not arrive on that listener.
    const Poco::Net::SocketAddress client("127.0.0.1", 40000);
    // A neighbouring port that can never equal the listener's own or become 0: 40001 gives 40000,
    // and port 1 gives 2.
    const Poco::Net::SocketAddress elsewhere("127.0.0.1", static_cast<Poco::UInt16>(port == 1 ? 2 : port - 1));
    // An empty text means that the change is not refused. The port is in use, but by this very
    // server.
    EXPECT_EQ(listenerChangeRefusal("Server.Port", std::to_string(port), client, elsewhere), "");
    EXPECT_EQ(listenerChangeRefusal("Server.Address", "127.0.0.1", client, elsewhere), "");
    // Another program's port stays taken.
    Poco::Net::ServerSocket other(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The socket above is bound and listening for the rest of the test, so the number read here
    // stays taken by something other than the server's listener.
    const std::string otherPort = std::to_string(other.address().port());
    EXPECT_EQ(listenerChangeRefusal("Server.Port", otherPort, client, elsewhere),
              "The server could not start listening with this value: port " + otherPort +
                  " is in use by another program");
    server.shutdown();
}
