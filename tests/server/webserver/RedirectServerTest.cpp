/*
 * Checks the plain HTTP listener that sends browsers on to the HTTPS port, first its URL builder
 * alone and then a running server over loopback sockets. The fixture writes the listen port, the
 * HTTPS port and the bind address into process-wide settings before each test. A test that needs
 * other values changes them before it makes and starts its server. Requests go through send(),
 * which takes the Host header as an argument, because the redirect target is built from that
 * header and not from the address connected to.
 */
#include "RedirectServer.h"

#include "AuthTestHelpers.h"
#include "HttpsRedirectRequestHandlerFactory.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "TestDeadline.h"
#include "WebFrontTestSupport.h"
#include "WebHandlerTestSupport.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using tessel_test::LogCapture;

namespace {

// The redirect server on a free port of 127.0.0.1, forwarding to 4443.
class RedirectIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        Server::m_port.get();
        Server::m_port.set(4443);
        s_sAddress.get();
        s_sAddress.setString("127.0.0.1");
        s_bIPv4Enabled.get();
        s_bIPv6Enabled.get();
        // A fresh free port for each test; the constant's port 80 would need root.
        RedirectServer::m_listenPort.store(tessel_test::unusedLoopbackPort());
    }
    void TearDown() override
    {
        // The settings outlive the fixture, so the address and port a test has used must not reach
        // the tests after it.
        s_sAddress.setString("");
        RedirectServer::m_listenPort.store(RedirectServer::kRedirectPort);
    }
    unsigned short port() const { return RedirectServer::m_listenPort.load(); }
};

// An empty host still adds a Host header, with an empty value, which is how the 400 case below is
// made.
web_test::Reply send(unsigned short port, const std::string& method, const std::string& uri, const std::string& host)
{
    web_test::Request out;
    out.method = method;
    out.uri = uri;
    out.headers.push_back({"Host", host});
    return web_test::fetch(port, out);
}

} // namespace

// The port in the Host header belongs to the plain listener, so it is dropped and the HTTPS port
// takes its place: "desk.example.test:80" with 4443 gives "desk.example.test:4443".
TEST(HttpsRedirect, TargetURLNamesTheHttpsPortOnly)
{
    EXPECT_EQ(HttpsRedirectRequestHandlerFactory::targetURL("desk.example.test", 4443, "/a?b=c"),
              "https://desk.example.test:4443/a?b=c");
    EXPECT_EQ(HttpsRedirectRequestHandlerFactory::targetURL("desk.example.test:80", 4443, "/"),
              "https://desk.example.test:4443/");
    // The colons inside the brackets belong to the address, so just the ":80" behind the bracket
    // goes. The port is written out even when it is 443, the default of https.
    EXPECT_EQ(HttpsRedirectRequestHandlerFactory::targetURL("[fe80::1]:80", 443, "/x"), "https://[fe80::1]:443/x");
    // Without a host the result is an empty string and not a URL that lacks its host.
    EXPECT_EQ(HttpsRedirectRequestHandlerFactory::targetURL("", 4443, "/x"), "");
}

TEST_F(RedirectIntegration, RedirectsToTheSameHostPathAndQuery)
{
    // Must exist before start(), which writes the line looked for below.
    LogCapture capture("information");
    RedirectServer redirect;
    ASSERT_TRUE(redirect.start());
    EXPECT_TRUE(capture.channel().contains("Redirecting traffic on port " + std::to_string(port())));

    // fetch gets just the port to connect to, so the name is plain header text and needs no DNS
    // entry.
    const web_test::Reply reply = send(port(), "GET", "/some/page.html?x=1&y=two", "desk.example.test");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "https://desk.example.test:4443/some/page.html?x=1&y=two");
    EXPECT_TRUE(reply.body.empty());

    // 307 obliges the client to repeat the same method, so a POST that lands on the plain port
    // stays a POST at the HTTPS address.
    const web_test::Reply withPort = send(port(), "POST", "/auth/signin", "desk.example.test:80");
    EXPECT_EQ(withPort.status, 307);
    EXPECT_EQ(withPort.header("Location"), "https://desk.example.test:4443/auth/signin");

    // Without a host there is nowhere to go.
    const web_test::Reply noHost = send(port(), "GET", "/", "");
    EXPECT_EQ(noHost.status, 400);

    // A method the web server does not enable gets the 405 page with "Allow".
    const web_test::Reply put = send(port(), "PUT", "/", "desk.example.test");
    EXPECT_EQ(put.status, 405);
    EXPECT_TRUE(put.has("Allow"));

    redirect.shutdown();
    EXPECT_EQ(RedirectServer::m_pSvs, nullptr);
    // A second shutdown must do no harm. The failing request after it shows that the listening
    // socket is really closed and that more than the static pointer was cleared.
    redirect.shutdown();
    EXPECT_THROW(send(port(), "GET", "/", "desk.example.test"), Poco::Exception);
}

TEST_F(RedirectIntegration, BareIPv6AddressGetsItsBrackets)
{
    try
    {
        Poco::Net::ServerSocket probe;
        // Port 0 lets the system choose, and the flags mean address reuse, no port reuse, IPv6
        // only. The probe is closed again at the end of the try block.
        probe.bind6(Poco::Net::SocketAddress("[::1]:0"), true, false, true);
    }
    catch (const Poco::Exception& e)
    {
        TESSEL_SKIP("no IPv6 loopback here: " + e.displayText());
    }
    s_sAddress.setString("::1");
    RedirectServer redirect;
    ASSERT_TRUE(redirect.start());
    // start() writes the bracketed form back into the setting. Without brackets a port appended to
    // "::1" could not be told from the address.
    EXPECT_EQ(s_sAddress.get(), "[::1]");
    ASSERT_NE(RedirectServer::m_pSvs, nullptr);
    EXPECT_EQ(RedirectServer::m_pSvs->address().host().toString(), "::1");
}

TEST_F(RedirectIntegration, PortInUseFailsAndLogs)
{
    LogCapture capture("information");
    // Held without address or port reuse, so nothing else may bind it.
    Poco::Net::ServerSocket holder;
    // The wildcard address takes the port on the machine's IPv4 addresses together, which collides
    // with the server's own wildcard bind below.
    holder.bind(Poco::Net::SocketAddress("0.0.0.0", port()), false, false);
    holder.listen();
    s_sAddress.setString("");
    // An IPv6 socket could still bind beside the IPv4 holder and let start() succeed, so that
    // family is switched off.
    s_bIPv6Enabled.set(false);

    RedirectServer redirect;
    EXPECT_FALSE(redirect.start());
    EXPECT_TRUE(capture.channel().contains("Can't open redirect port " + std::to_string(port()) + ", "));
    EXPECT_EQ(RedirectServer::m_pSvs, nullptr);
    // TearDown does not touch this switch, so the test turns it back on itself.
    s_bIPv6Enabled.set(true);
}

TEST_F(RedirectIntegration, ListensOnPort80AsRoot)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("binding port 80 needs root");
    // Replaces the free port that SetUp stored.
    RedirectServer::m_listenPort.store(RedirectServer::kRedirectPort);
    RedirectServer redirect;
    ASSERT_TRUE(redirect.start()) << "port 80 is taken or can't be bound";
    const web_test::Reply reply = send(80, "GET", "/index.html?a=1", "desk.example.test");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "https://desk.example.test:4443/index.html?a=1");
}

TEST_F(RedirectIntegration, SilentAndSlowClientsHoldNoThreadAndMeetTheFrontsDeadlines)
{
    // One second keeps the wait for the deadline short. The cap of 32 is far above the two
    // connections per address made first, and is reached on purpose at the end.
    web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 1);
    web_test::setValue(WebSocketServer::s_iMaxConnectionsPerAddress, 32);
    RedirectServer redirect;
    ASSERT_TRUE(redirect.start());

    // 100 that send nothing and 100 that send half a head, two per address.
    std::vector<Poco::Net::StreamSocket> held;
    for (int i = 0; i < 200; ++i)
    {
        // i / 2 runs from 0 to 99, so no address comes near its cap and none of the 200
        // connections is closed for crowding.
        held.push_back(auth_test::connectFrom(web_front_test::loopback(i / 2), port()));
        if (i >= 100)
            held.back().sendBytes("GET / HTTP/1.1\r\n", 16);
    }
    const auto start = web_front_test::Clock::now();
    // If each waiting connection held a thread, 200 of them would keep this request from a prompt
    // answer.
    const web_test::Reply reply = send(port(), "GET", "/x", "desk.example.test");
    EXPECT_EQ(reply.status, 307);
    EXPECT_LT(web_front_test::Clock::now() - start, tessel_test::scaled(std::chrono::seconds(2)));
    // Closed at the request head's deadline, not the library's minute.
    for (Poco::Net::StreamSocket socket : {held.front(), held.back()})
        EXPECT_TRUE(web_front_test::closedByServerWithin(socket, tessel_test::scaled(std::chrono::seconds(10))));

    // The per-address cap holds here too: the address's connection idle
    // longest makes room for its next one, and no other goes.
    std::vector<Poco::Net::StreamSocket> crowd;
    for (int i = 0; i < 32; ++i)
        crowd.push_back(auth_test::connectFrom(web_front_test::loopback(300), port()));
    // The 33rd connection of address 300, which none of the held sockets used.
    Poco::Net::StreamSocket over = auth_test::connectFrom(web_front_test::loopback(300), port());
    // 500 ms is half the request head's deadline, so a close this early comes from the cap and not
    // from the timeout.
    EXPECT_TRUE(web_front_test::closedByServerWithin(crowd.front(), std::chrono::milliseconds(500)));
    EXPECT_FALSE(web_front_test::closedByServerWithin(over, std::chrono::milliseconds(200)));
    EXPECT_FALSE(web_front_test::closedByServerWithin(crowd.back(), std::chrono::milliseconds(200)));
    redirect.shutdown();
    web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 5);
}
