#pragma once
// What the web front's tests share: a web root, a plain or TLS listener on
// 127.0.0.1 with the default limits, client addresses and raw exchanges.

#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "TestSupport.h"
#include "WebSocketServer.h"
#include "WebTestHelpers.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <string>

namespace web_front_test {

using namespace kiv;
using Clock = std::chrono::steady_clock;

inline void writeWebRoot(const tessel_test::TempDir& root)
{
    root.write("signin.html", "<html><body>sign in XXX_CSRF_TOKEN_XXX</body></html>");
    root.write("tessel-desk.html", "<html><body>main page</body></html>");
    root.write("busy-server.html", "<html><body>server busy</body></html>");
    root.write("signin.css", "body { margin: 0; }");
    web_test::setWebRoot(root.path());
}

inline void configureLoopback(Poco::UInt16 port, bool https)
{
    config_test::layered();
    web_test::setValue(Server::m_useHTTPS, https);
    web_test::setText(Server::m_pathPrefix, "");
    web_test::setText(Server::m_sameOriginHeadersMode, "enabled");
    web_test::setValue(Server::m_port, port);
    web_test::setText(s_sAddress, "127.0.0.1");
    web_test::setValue(s_webAuthenticationEnabled, true);
    web_test::setValue(s_bWebCachingEnabled, false);
    // The defaults: a test that changes one must not leave it to the next.
    web_test::setValue(WebSocketServer::s_iTLSHandshakeTimeout, 5);
    web_test::setValue(WebSocketServer::s_iRequestHeaderTimeout, 5);
    web_test::setValue(WebSocketServer::s_iKeepAliveTimeout, 5);
    web_test::setValue(WebSocketServer::s_iMaxConnections, 1024);
    web_test::setValue(WebSocketServer::s_iMaxConnectionsPerAddress, 32);
    s_bConfigurationLoaded = true;
}

/// "127.0.0.n": loopback client addresses other than the test's own.
inline std::string loopback(int n)
{
    return "127.0." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250);
}

/// True when the server closes socket before the deadline; reads and drops
/// whatever comes first.
inline bool closedByServerWithin(Poco::Net::StreamSocket& socket, std::chrono::milliseconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    char buffer[4096];
    while (Clock::now() < end)
    {
        try
        {
            if (!socket.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ))
                continue;
            if (socket.receiveBytes(buffer, sizeof(buffer)) <= 0)
                return true;
        }
        catch (const Poco::Net::NetException&)
        {
            return true;
        }
        catch (const Poco::IOException&)
        {
            return true;
        }
    }
    return false;
}

/// Sends text on a new connection from 127.0.0.1 and reads until the server
/// closes it.
inline std::string rawExchange(Poco::UInt16 port, const std::string& text)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
    std::string reply;
    char buffer[4096];
    for (;;)
    {
        const int n = socket.receiveBytes(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

} // namespace web_front_test
