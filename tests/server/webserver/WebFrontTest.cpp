// The listener under hostile load: clients that send nothing or send slowly,
// many connections from one address, a full server, and request forms that
// must be refused or answered plainly. Real listeners on 127.0.0.1 (TLS where
// the handshake matters), clients from other loopback addresses.

#include "WebSocketServer.h"

#include "AuthRequestHandler.h"
#include "AuthTestHelpers.h"
#include "ConfigFilePassword.h"
#include "FakeServerExchange.h"
#include "KivAuth.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "OSGroupChecks.h"
#include "PAMCheckPool.h"
#include "PAMPoolTestSupport.h"
#include "RestartGuids.h"
#include "SSLSupport.h"
#include "Server.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "UserSession.h"
#include "WebFrontTestSupport.h"
#include "WebTestHelpers.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kiv;
using auth_test::connectFrom;
using config_test::Layer;
using tessel_test::TempDir;
using web_front_test::closedByServerWithin;
using web_front_test::configureLoopback;
using web_front_test::loopback;
using web_front_test::rawExchange;
using web_front_test::Trickle;
using web_front_test::writeWebRoot;
using web_test::Reply;

namespace {

using Clock = std::chrono::steady_clock;

/// A PAM service of pam_unix whose every check takes the given time (a
/// slow back-end: a directory server far away), without a delay after a
/// failure.
std::string pamWithSlowChecks(const std::string& seconds)
{
    return "auth optional " TESSEL_PAM_TEST_STEP " hold=" + seconds +
           "\n"
           "auth required pam_unix.so nodelay\n"
           "account required pam_unix.so\n";
}

/// A request head that never ends, for Trickle.
const std::string kSlowHead = "GET /signin.html HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";

} // namespace

TEST(WebFrontIntegration, SilentAndSlowClientsDoNotHoldUpOthersOverTLS)
{
    tessel_test::SelfSignedCertificate certificate;
    TempDir root;
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Poco::Util::Application* application = new Poco::Util::Application;
        application->config().add(Poco::Util::AbstractConfiguration::Ptr(&config_test::layered(), true), "process",
                                  -1000, false);
        Layer layer = Layer::xml("<config><openSSL><server><privateKeyFile>" + certificate.privateKeyFile() +
                                 "</privateKeyFile><certificateFile>" + certificate.certificateFile() +
                                 "</certificateFile></server></openSSL></config>");
        writeWebRoot(root);
        const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
        configureLoopback(port, true);
        // Time-outs as long as the library's own: what keeps the server
        // answering is that waiting clients never get a handler thread.
        web_test::setValue(WebSocketServer::s_iTLSHandshakeTimeout, 60);
        web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 60);
        CHILD_TRUE(checks, initializeSSLSupport(KivBaseConfig::m_baseConfig.load()));
        CHILD_TRUE(checks, WebSocketServer::configureInstance());
        WebSocketServer server;
        CHILD_TRUE(checks, server.start());
        Poco::Net::Context::Ptr trusting =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", certificate.certificateFile(),
                                   Poco::Net::Context::VERIFY_RELAXED);

        try
        {
            // 200 that never send a ClientHello, 200 that shake hands and then
            // send a request head a byte at a time; two per address.
            std::vector<Poco::Net::StreamSocket> silent;
            for (int i = 0; i < 200; ++i)
                silent.push_back(connectFrom(loopback(i / 2), port));
            std::vector<Poco::Net::StreamSocket> slow;
            for (int i = 0; i < 200; ++i)
                slow.push_back(
                    Poco::Net::SecureStreamSocket::attach(connectFrom(loopback(100 + i / 2), port), trusting));
            Trickle trickle(slow, std::chrono::milliseconds(1000), kSlowHead);
            CHILD_TRUE(checks, tessel_test::waitUntil([&] { return server.connectionCount() >= 400; },
                                                      std::chrono::seconds(30)));

            for (int i = 0; i < 8; ++i)
            {
                web_test::Request request;
                request.uri = "/signin.html";
                request.headers = {{"Host", "localhost"}};
                const Clock::time_point start = Clock::now();
                const Reply reply = web_test::fetch(port, request, trusting);
                CHILD_EQ(checks, reply.status, 200);
                CHILD_TRUE(checks, Clock::now() - start < std::chrono::seconds(5));
            }
            // The hostile connections were held, not dropped, meanwhile.
            CHILD_TRUE(checks, server.connectionCount() >= 400);
        }
        catch (const Poco::Exception& e)
        {
            CHILD_EQ(checks, e.displayText(), "");
        }
        server.shutdown();
    });
}

TEST(WebFrontIntegration, IdleSlowAndKeptAliveConnectionsCloseAtTheirDeadlines)
{
    TempDir root;
    writeWebRoot(root);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port, false);
    web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 1);
    web_test::setValue(WebSocketServer::s_iKeepAliveTimeout, 1);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());

    Poco::Net::StreamSocket idle = connectFrom(loopback(1), port);
    std::vector<Poco::Net::StreamSocket> slow{connectFrom(loopback(2), port)};
    Trickle trickle(slow, std::chrono::milliseconds(200), kSlowHead);
    Poco::Net::StreamSocket kept = connectFrom(loopback(3), port);
    // A file reply (chunked): pages close their connection after the reply.
    const std::string request = "GET /signin.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    kept.sendBytes(request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    kept.setReceiveTimeout(Poco::Timespan(10, 0));
    const int n = kept.receiveBytes(buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    const std::string head(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(Poco::toLower(head).find("connection: close"), std::string::npos) << "kept alive";

    EXPECT_TRUE(closedByServerWithin(idle, std::chrono::seconds(10)));
    EXPECT_TRUE(closedByServerWithin(slow[0], std::chrono::seconds(10))) << "a trickle does not extend the deadline";
    EXPECT_TRUE(closedByServerWithin(kept, std::chrono::seconds(10)));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return server.connectionCount() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(web_test::get(port, "/signin.html").status, 200);
    server.shutdown();
}

TEST(WebFrontIntegration, PerAddressCapAndAFullServerMakesRoomFromTheLongestIdle)
{
    TempDir root;
    writeWebRoot(root);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port, false);
    web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 60);
    web_test::setValue(WebSocketServer::s_iMaxConnectionsPerAddress, 4);
    web_test::setValue(WebSocketServer::s_iMaxConnections, 16);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());

    // Four from one address, each part way through its request head: none idle.
    std::vector<Poco::Net::StreamSocket> held;
    const std::string partHead = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 4; ++i)
    {
        held.push_back(connectFrom(loopback(10), port));
        held.back().sendBytes(partHead.data(), static_cast<int>(partHead.size()));
        ASSERT_TRUE(
            tessel_test::waitUntil([&] { return server.connectionCount() == held.size(); }, std::chrono::seconds(5)));
    }
    Poco::Net::StreamSocket fifth = connectFrom(loopback(10), port);
    EXPECT_TRUE(closedByServerWithin(fifth, std::chrono::seconds(5))) << "over the per-address cap";
    EXPECT_EQ(server.connectionCount(), 4u);

    for (int i = 0; i < 12; ++i)
    {
        held.push_back(connectFrom(loopback(11 + i / 4), port));
        ASSERT_TRUE(
            tessel_test::waitUntil([&] { return server.connectionCount() == held.size(); }, std::chrono::seconds(5)));
    }
    // Full: a new client is served, and the connection idle longest made room.
    EXPECT_EQ(web_test::get(port, "/signin.html").status, 200);
    EXPECT_TRUE(closedByServerWithin(held[4], std::chrono::seconds(5)));
    EXPECT_FALSE(closedByServerWithin(held[0], std::chrono::milliseconds(300))) << "a busy one stays";
    EXPECT_FALSE(closedByServerWithin(held.back(), std::chrono::milliseconds(300))) << "the newest stays";

    // At its own cap, an address's idle connection makes room for its next
    // one, not an older one of another address.
    Poco::Net::StreamSocket next = connectFrom(loopback(12), port);
    EXPECT_TRUE(closedByServerWithin(held[8], std::chrono::seconds(5))) << "its address's idle longest";
    EXPECT_FALSE(closedByServerWithin(next, std::chrono::milliseconds(300))) << "the new one is taken";
    EXPECT_FALSE(closedByServerWithin(held[5], std::chrono::milliseconds(300))) << "another address's stays";
    server.shutdown();
}

TEST(WebFrontIntegration, NulPathsMainPageSpellingsAndHttp10)
{
    TempDir root;
    writeWebRoot(root);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port, false);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());

    for (const char* path : {"/signin%00.html", "/docs/%00/../signin.html", "/tessel-desk.html%00"})
    {
        const std::string reply =
            rawExchange(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << path << "\n" << reply.substr(0, 200);
    }

    const std::string old = rawExchange(port, "GET /signin.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(old.rfind("HTTP/1.0 200", 0), 0u) << old.substr(0, 200);
    EXPECT_EQ(Poco::toLower(old).find("chunked"), std::string::npos) << old.substr(0, 400);
    EXPECT_NE(old.find("sign in "), std::string::npos) << "the body, ended by the close";

    // Every spelling of the main page goes through the client admission: with
    // no room for another client each gets the busy page, never the main page.
    web_test::FakeServerRequest signIn("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse signedIn;
    UserSession::createSessionID("alice", true, false, signIn, signedIn, nullptr, ROLE_USER);
    const std::string cookie = signedIn.cookie(getCookieName(false));
    ASSERT_FALSE(cookie.empty());
    web_test::setValue(Server::m_maxClientCount, 0);
    for (const char* path :
         {"/tessel-desk.html", "/tessel-desk.html/", "/docs/../tessel-desk.html", "/./tessel-desk.html//"})
    {
        const Reply reply = web_test::get(port, path, {{"Cookie", cookie}});
        EXPECT_EQ(reply.body.find("main page"), std::string::npos) << path;
        EXPECT_NE(reply.body.find("server busy"), std::string::npos) << path << ": " << reply.status;
    }
    web_test::setValue(Server::m_maxClientCount, 6);
    server.shutdown();
}

TEST(WebFrontIntegration, WrongPasswordStormLeavesRoomForARightSignInAndPages)
{
    std::string why;
    if (!auth_test::canChangeTheMachine(why))
        TESSEL_SKIP(why);
    // Checks of 0.2 s each, so that the storm is short and fills the queue.
    auth_test::TestPamService service(pamWithSlowChecks("0.2"));
    ASSERT_TRUE(service.ok());
    auth_test::TestUser user("Os-Pass-123");
    ASSERT_TRUE(user.ok());

    TempDir root;
    writeWebRoot(root);
    auth_test::ConfigFile config("<config><Server><Auth><PAM><Service>" + service.name() +
                                 "</Service></PAM></Auth></Server></config>");
    KivAuth::configureKivAuthInstance();
    KivAuth::reloadAuthConfig();
    auth_test::ConsoleState console;
    // A long name of its own spares each check the account-name lookup (a
    // pipe of three programs, slow to start from this process).
    console.setUser(user.name(), "Storm Tester", 5000);
    const Poco::UInt16 port = tessel_test::unusedLoopbackPort();
    configureLoopback(port, false);
    web_test::setValue(s_osAuthenticationEnabled, true);
    web_test::setValue(s_osStrictOSUsernameCheck, true);
    web_test::setValue(s_twoFactorAuthenticationEnabled, false);
    web_test::setValue(s_bSessionMigrationEnabled, false);
    web_test::setValue(s_failAttempts, 6);
    // A short queue: most of the storm is refused (after a pause of its own).
    web_test::setValue(s_iPAMCheckQueueLimit, 2);
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());

    const std::vector<std::pair<std::string, std::string>> origin{
        {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto signIn = [&](const std::string& source, const std::string& password) {
        const Reply reply = auth_test::fetchFrom(
            source, port, "POST", "/auth/signin",
            auth_test::form({{"inputUsername", user.name()}, {"inputPassword", password}}), origin);
        const std::string& body = reply.body;
        const std::size_t at = body.find("\"error\":\"");
        return at == std::string::npos ? body : body.substr(at + 9, body.find('"', at + 9) - at - 9);
    };

    // 500 wrong passwords from 100 addresses, five each (one below the
    // lock), 20 at a time: each is checked or
    // refused as too many at once, and every one is answered.
    constexpr int kAddresses = 100;
    constexpr int kWrongEach = 5;
    const std::string incorrect = "Incorrect username or password";
    const std::string busy = KivAuth::kPAMBusyText;
    std::vector<std::atomic<int>> answered(kAddresses);
    std::atomic<int> total{0};
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> storm;
    constexpr int kAtOnce = 20;
    for (int t = 0; t < kAtOnce; ++t)
    {
        storm.emplace_back([&, t] {
            for (int round = 0; round < kWrongEach; ++round)
            {
                for (int a = t; a < kAddresses; a += kAtOnce)
                {
                    std::string error;
                    try
                    {
                        error = signIn(loopback(300 + a), "wrong-" + std::to_string(a));
                    }
                    catch (const Poco::Exception&)
                    {
                        // Ended without a reply.
                        ++lost;
                    }
                    ++answered[a];
                    ++total;
                    if (error.empty())
                        continue;
                    if (error == incorrect)
                        ++checked;
                    else if (error == busy)
                        ++refused;
                    else
                        ++unexpected;
                }
            }
        });
    }

    // Once every address has been answered, each of their attempts carries a
    // history; a fresh address then signs in, and pages are served.
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            for (const auto& count : answered)
                if (count == 0)
                    return false;
            return true;
        },
        std::chrono::seconds(120)));
    EXPECT_LT(total.load(), kAddresses * kWrongEach) << "the storm is still going on";
    EXPECT_EQ(signIn(loopback(600), "Os-Pass-123"), "{\"success\":true}");
    EXPECT_EQ(auth_test::fetchFrom(loopback(601), port, "GET", "/signin.html", "", {}).status, 200);

    for (std::thread& thread : storm)
        thread.join();
    EXPECT_EQ(total.load(), kAddresses * kWrongEach);
    EXPECT_EQ(unexpected.load(), 0) << "every answer is a wrong password or too many attempts";
    EXPECT_EQ(lost.load(), 0) << "connections that ended without a reply";
    EXPECT_GT(checked.load(), 0);
    EXPECT_GT(refused.load(), 0) << "more at once than the check queue holds";
    // Refusals for a full queue are no failures: no address is locked.
    EXPECT_EQ(signIn(loopback(300), "Os-Pass-123"), "{\"success\":true}");
    for (int a = 0; a < kAddresses; ++a)
        AuthRequestHandler::resetSignInFailures(loopback(300 + a));
    web_test::setValue(s_iPAMCheckQueueLimit, 8);
    server.shutdown();
}

namespace {

/// A listener on 127.0.0.1 whose sign-ins go through a PAM service of the
/// test's own, with the check pool and lock settings given.
struct SignInFront
{
    SignInFront(const std::string& pamText, const std::string& authXml, int threads, int queueLimit)
        : service(pamText), config("<config><Server><Auth>" + authXml + "<PAM><Service>" + service.name() +
                                   "</Service></PAM></Auth></Server></config>")
    {
        writeWebRoot(root);
        KivAuth::configureKivAuthInstance();
        KivAuth::reloadAuthConfig();
        port = tessel_test::unusedLoopbackPort();
        configureLoopback(port, false);
        web_test::setValue(s_osAuthenticationEnabled, true);
        web_test::setValue(s_osStrictOSUsernameCheck, false);
        web_test::setValue(s_twoFactorAuthenticationEnabled, false);
        web_test::setValue(s_bSessionMigrationEnabled, false);
        web_test::setValue(s_failDelaySec, 600);
        web_test::setValue(s_iPAMCheckThreads, threads);
        web_test::setValue(s_iPAMCheckQueueLimit, queueLimit);
    }
    ~SignInFront()
    {
        if (server)
            server->shutdown();
        web_test::setValue(s_iPAMCheckQueueLimit, 8);
        web_test::setValue(s_iPAMCheckThreads, 2);
        web_test::setValue(s_failDelaySec, 30);
        web_test::setValue(s_failAttempts, 6);
    }
    bool start()
    {
        if (!service.ok() || !WebSocketServer::configureInstance())
            return false;
        server = std::make_unique<WebSocketServer>();
        return server->start();
    }
    /// The reply's "error" text, or the whole body when there is none.
    std::string signIn(const std::string& source, const std::string& user, const std::string& password)
    {
        const Reply reply =
            auth_test::fetchFrom(source, port, "POST", "/auth/signin",
                                 auth_test::form({{"inputUsername", user}, {"inputPassword", password}}),
                                 {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
        const std::size_t at = reply.body.find("\"error\":\"");
        return at == std::string::npos ? reply.body : reply.body.substr(at + 9, reply.body.find('"', at + 9) - at - 9);
    }

    auth_test::TestPamService service;
    auth_test::ConfigFile config;
    TempDir root;
    Poco::UInt16 port = 0;
    std::unique_ptr<WebSocketServer> server;
};

const std::string kAccepted = "{\"success\":true}";
const std::string kLocked = "Too many attempts.  Try again in 600 seconds";

} // namespace

TEST(WebFrontIntegration, AttemptsTurnedAwayWhileTheirAddressCrowdsTheQueueCountTowardItsLock)
{
    std::string why;
    if (!auth_test::canChangeTheMachine(why))
        TESSEL_SKIP(why);
    auth_test::TestUser user("Os-Pass-123");
    ASSERT_TRUE(user.ok());
    // One check at a time, one waiting, each held a second.
    SignInFront front(pamWithSlowChecks("1"), "", 1, 1);
    ASSERT_TRUE(front.start());
    const std::string busy = KivAuth::kPAMBusyText;

    // An address that does not crowd the queue: turned away time and again
    // by other addresses' checks, it is never locked, even with a limit of
    // no failures at all.
    web_test::setValue(s_failAttempts, 0);
    std::atomic<bool> storming{true};
    std::atomic<int> stormAddress{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 6; ++t)
        others.emplace_back([&] {
            while (storming)
                front.signIn(loopback(800 + stormAddress++), user.name(), "wrong");
        });
    ASSERT_TRUE(
        tessel_test::waitUntil([] { return PAMCheckPool::instance().waiting() > 0; }, std::chrono::seconds(30)));
    const std::string patient = loopback(700);
    int turnedAway = 0;
    std::string last;
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            last = front.signIn(patient, user.name(), "Os-Pass-123");
            if (last == busy)
                ++turnedAway;
            // One that slips in while a storm check has just left the queue
            // and the next has not come yet is accepted: the storm goes on.
            else if (last != kAccepted || turnedAway >= 5)
                return true;
            if (turnedAway >= 5)
                storming = false;
            return false;
        },
        std::chrono::seconds(120)));
    storming = false;
    for (std::thread& thread : others)
        thread.join();
    EXPECT_GE(turnedAway, 5) << "the other addresses kept the queue full";
    EXPECT_EQ(last, kAccepted) << "turned away " << turnedAway << " times by other addresses' checks";

    // An address that sends many at once: the ones turned away while its own
    // checks wait count, so its lock engages before those checks are done.
    web_test::setValue(s_failAttempts, 3);
    const std::string crowding = loopback(701);
    std::vector<std::string> answers(12);
    std::vector<std::thread> burst;
    for (std::size_t i = 0; i < answers.size(); ++i)
        burst.emplace_back([&, i] { answers[i] = front.signIn(crowding, user.name(), "wrong-" + std::to_string(i)); });
    for (std::thread& thread : burst)
        thread.join();
    int locked = 0;
    int checked = 0;
    for (const std::string& answer : answers)
    {
        if (answer == kLocked)
            ++locked;
        else if (answer == "Incorrect username or password")
            ++checked;
        else
            EXPECT_EQ(answer, busy);
    }
    EXPECT_GT(locked, 0) << "the crowding address was locked";
    EXPECT_LE(checked, 2) << "no more checked than the pool runs and holds";
    EXPECT_EQ(front.signIn(crowding, user.name(), "Os-Pass-123"), kLocked);
    // Its lock is its own.
    EXPECT_EQ(front.signIn(loopback(702), user.name(), "Os-Pass-123"), kAccepted);
    for (const std::string& address : {patient, crowding, loopback(702)})
        AuthRequestHandler::resetSignInFailures(address);
}

namespace {

/// The user names PAM was asked about, one a line, as the test step
/// records them.
std::vector<std::string> namesIn(const std::string& path)
{
    std::vector<std::string> names;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        names.push_back(line);
    return names;
}

} // namespace

TEST(WebFrontIntegration, AConfigurationUserThatIsNoOSAccountIsAcceptedWithoutAskingPAM)
{
    std::string why;
    if (!auth_test::canChangeTheMachine(why))
        TESSEL_SKIP(why);
    auth_test::TestUser osUser("Os-Pass-123");
    ASSERT_TRUE(osUser.ok());
    const std::string configUser = auth_test::uniqueName("tdxcfg");
    ASSERT_FALSE(isOSAccount(configUser));
    ASSERT_TRUE(isOSAccount(osUser.name()));

    // Every question to PAM leaves the user's name in a file first.
    TempDir scripts;
    const std::string asked = scripts.file("asked");
    const std::string pam = "auth optional " TESSEL_PAM_TEST_STEP " record=" + asked +
                            "\n"
                            "auth required pam_unix.so nodelay\n"
                            "account required pam_unix.so\n";
    const std::string configPassword = "Cfg-Pass-456";
    const std::string shadow = ConfigFilePassword().genShadowPassword(configPassword);
    SignInFront front(pam, "<Username>" + configUser + "</Username><ShadowPassword>" + shadow + "</ShadowPassword>", 2,
                      8);
    ASSERT_TRUE(front.start());
    web_test::setValue(s_failAttempts, 1);

    struct Case
    {
        const char* what;
        std::string source;
        std::string user;
        std::string password;
        std::string answer;
        bool pamAsked;
    };
    const std::string incorrect = "Incorrect username or password";
    const std::vector<Case> cases{
        {"the right password", loopback(710), configUser, configPassword, kAccepted, false},
        {"a wrong password takes the same road as before", loopback(711), configUser, "wrong-1", incorrect, true},
        {"the second wrong one locks the address: counted", loopback(711), configUser, "wrong-2", kLocked, true},
        {"the right password from the locked address", loopback(711), configUser, configPassword, kLocked, false},
        {"the right password from another address", loopback(712), configUser, configPassword, kAccepted, false},
        {"an OS account's own password", loopback(713), osUser.name(), "Os-Pass-123", kAccepted, true},
    };
    for (const Case& c : cases)
    {
        std::remove(asked.c_str());
        EXPECT_EQ(front.signIn(c.source, c.user, c.password), c.answer) << c.what;
        EXPECT_EQ(namesIn(asked), c.pamAsked ? std::vector<std::string>{c.user} : std::vector<std::string>{}) << c.what;
    }

    // A queue limit of 0 means no waiting checks, not no checks: on an
    // idle pool the right password is accepted at once.
    web_test::setValue(s_iPAMCheckQueueLimit, 0);
    EXPECT_EQ(front.signIn(loopback(716), configUser, configPassword), kAccepted);
    // That check takes a turn in the PAM check pool like any other: while
    // every pool thread is busy and none may wait, not even the right
    // password is tried, so guesses at it are paced as before.
    {
        web_test::HeldChecks held;
        EXPECT_GE(held.holdAll(), 2);
        std::remove(asked.c_str());
        EXPECT_EQ(front.signIn(loopback(715), configUser, configPassword), std::string(KivAuth::kPAMBusyText));
        EXPECT_TRUE(namesIn(asked).empty());
    }
    web_test::setValue(s_iPAMCheckQueueLimit, 8);

    // A name that is both an OS account and the configuration-file user
    // keeps the OS account first: PAM is asked, then the file's password
    // is accepted.
    front.config.write("<config><Server><Auth><Username>" + osUser.name() + "</Username><ShadowPassword>" + shadow +
                       "</ShadowPassword><PAM><Service>" + front.service.name() +
                       "</Service></PAM></Auth></Server></config>");
    std::remove(asked.c_str());
    EXPECT_EQ(front.signIn(loopback(714), osUser.name(), configPassword), kAccepted);
    EXPECT_EQ(namesIn(asked), std::vector<std::string>{osUser.name()});

    for (int n = 710; n <= 716; ++n)
        AuthRequestHandler::resetSignInFailures(loopback(n));
}

TEST(WebFrontIntegration, AnAddressWithoutFailuresIsServedAheadOfAStormFrom300Addresses)
{
    std::string why;
    if (!auth_test::canChangeTheMachine(why))
        TESSEL_SKIP(why);
    auth_test::TestUser user("Os-Pass-123");
    ASSERT_TRUE(user.ok());
    // Each check holds a pool thread for 50 ms; two threads, eight may wait.
    SignInFront front(pamWithSlowChecks("0.05"), "", 2, 8);
    ASSERT_TRUE(front.start());
    // Spread over many addresses, the storm stays under every address's lock.
    web_test::setValue(s_failAttempts, 128);
    const std::string busy = KivAuth::kPAMBusyText;
    const std::string incorrect = "Incorrect username or password";

    // A user turned away a few times while the pool was busy: attempts, no
    // failures.
    const std::string patient = loopback(1400);
    {
        web_test::setValue(s_iPAMCheckQueueLimit, 0);
        web_test::HeldChecks held;
        EXPECT_GE(held.holdAll(), 2);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(front.signIn(patient, user.name(), "Os-Pass-123"), busy);
    }
    ASSERT_TRUE(
        tessel_test::waitUntil([] { return PAMCheckPool::instance().running() == 0; }, std::chrono::seconds(10)));
    web_test::setValue(s_iPAMCheckQueueLimit, 8);

    // As many wrong passwords at once as the pool runs and holds, round the
    // 300 addresses: every attempt waits its turn, and the queue stays full.
    constexpr int kAddresses = 300;
    constexpr int kAtOnce = 10;
    std::atomic<bool> storming{true};
    std::vector<std::atomic<bool>> failed(kAddresses);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < kAtOnce; ++t)
        storm.emplace_back([&, t] {
            for (int a = t; storming; a = (a + kAtOnce) % kAddresses)
            {
                const std::string answer = front.signIn(loopback(1000 + a), user.name(), "wrong-" + std::to_string(a));
                if (answer == incorrect)
                    failed[static_cast<std::size_t>(a)] = true;
                else if (answer != busy)
                    ++unexpected;
            }
        });
    // Once every storm address has failed, a fresh address and the one
    // turned away before are each accepted at their first try.
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            for (const auto& one : failed)
                if (!one)
                    return false;
            return true;
        },
        std::chrono::seconds(120)));
    std::vector<std::pair<std::string, std::string>> answers;
    for (const std::string& source : {loopback(1401), patient})
    {
        EXPECT_TRUE(
            tessel_test::waitUntil([] { return PAMCheckPool::instance().waiting() >= 8; }, std::chrono::seconds(30)));
        answers.emplace_back(source, front.signIn(source, user.name(), "Os-Pass-123"));
    }
    storming = false;
    for (std::thread& thread : storm)
        thread.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer.second, kAccepted) << answer.first << " during the storm";
    EXPECT_EQ(unexpected.load(), 0);
    for (int a = 0; a < kAddresses; ++a)
        AuthRequestHandler::resetSignInFailures(loopback(1000 + a));
    for (int i = 0; i < 2; ++i)
        AuthRequestHandler::resetSignInFailures(loopback(1400 + i));
}

TEST(WebFrontStormIntegration, WrongPasswordsFromFreshAddressesLeaveTheRightOneAccepted)
{
    std::string why;
    if (!auth_test::canChangeTheMachine(why))
        TESSEL_SKIP(why);
    auth_test::TestUser user("Os-Pass-123");
    ASSERT_TRUE(user.ok());
    // The default sign-in service's rules: a 3 s delay after a failure
    // (pam_unix's own 2 s is the shorter), the pool's default size.
    SignInFront front("auth optional pam_faildelay.so delay=3000000\n"
                      "auth required pam_unix.so\n"
                      "account required pam_unix.so\n",
                      "", 2, 8);
    ASSERT_TRUE(front.start());
    const std::string incorrect = "Incorrect username or password";

    // 60 at a time, each from an address used once, each waiting for its
    // answer before the next.
    std::atomic<bool> storming{true};
    std::atomic<int> nextAddress{0};
    std::atomic<int> answered{0};
    std::atomic<int> checked{0};
    std::atomic<int> fastRefusals{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 60; ++t)
        storm.emplace_back([&] {
            while (storming)
            {
                const Clock::time_point start = Clock::now();
                std::string answer;
                try
                {
                    answer = front.signIn(loopback(3000 + nextAddress++), user.name(), "wrong");
                }
                catch (const Poco::Exception&)
                {
                }
                ++answered;
                if (answer != incorrect)
                    continue;
                ++checked;
                // PAM's delay, however randomised, is at least half of it:
                // a connection guesses no faster than that.
                if (Clock::now() - start < std::chrono::milliseconds(1000))
                    ++fastRefusals;
            }
        });
    // Under way: every sender has been answered once.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return answered >= 60; }, std::chrono::seconds(60)));

    const std::string address = loopback(2999);
    const auto limit = tessel_test::scaled(std::chrono::seconds(30));
    for (int i = 0; i < 6; ++i)
    {
        const Clock::time_point start = Clock::now();
        std::string answer;
        try
        {
            answer = front.signIn(address, user.name(), "Os-Pass-123");
        }
        catch (const Poco::Exception& e)
        {
            answer = e.displayText();
        }
        EXPECT_EQ(answer, kAccepted) << "sign-in " << i;
        EXPECT_LT(Clock::now() - start, limit) << "sign-in " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    storming = false;
    for (std::thread& thread : storm)
        thread.join();
    EXPECT_GT(checked.load(), 60) << "the storm's passwords were checked";
    EXPECT_EQ(fastRefusals.load(), 0) << "wrong passwords answered before PAM's delay";
    for (int n = 0; n < nextAddress; ++n)
        AuthRequestHandler::resetSignInFailures(loopback(3000 + n));
    AuthRequestHandler::resetSignInFailures(address);
}
