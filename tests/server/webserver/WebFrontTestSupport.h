#pragma once
// What the web front's tests share: a web root, a plain or TLS listener on
// 127.0.0.1 with the default limits, client addresses and raw exchanges.

#include "AuthTestHelpers.h"
#include "ConfigFilePassword.h"
#include "KivAuth.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "RestartGuids.h"
#include "Server.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "WebSocketServer.h"
#include "WebTestHelpers.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

/// Sends one byte per period to each socket until destroyed: the bytes of
/// prefix first, then "a" for ever.
class Trickle
{
public:
    Trickle(std::vector<Poco::Net::StreamSocket>& sockets, std::chrono::milliseconds period,
            const std::string& prefix = "")
        : m_thread([this, &sockets, period, prefix] {
              std::unique_lock<std::mutex> lock(m_mutex);
              for (std::size_t i = 0; !m_stop; ++i)
              {
                  const char byte = i < prefix.size() ? prefix[i] : 'a';
                  for (auto& socket : sockets)
                  {
                      try
                      {
                          socket.sendBytes(&byte, 1);
                      }
                      catch (const Poco::Exception&)
                      {
                          // Closed by the server: nothing more to send there.
                      }
                  }
                  m_wake.wait_for(lock, period, [this] { return m_stop; });
              }
          })
    {
    }
    ~Trickle()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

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

/// Reads what the server sends until it closes the connection (waiting at
/// most 30 s, scaled, for each read); problem says why reading ended
/// otherwise, and is empty when the server closed.
inline std::string readUntilClosed(Poco::Net::StreamSocket& socket, std::string& problem)
{
    socket.setReceiveTimeout(Poco::Timespan(tessel_test::scaled(std::chrono::seconds(30)).count() * 1000));
    std::string reply;
    char buffer[4096];
    problem.clear();
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof(buffer))) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception& e)
    {
        problem = e.displayText();
    }
    return reply;
}

inline const std::string kUser = "bodytester";
inline const std::string kPassword = "Body-Pass-789";
inline const std::string kAccepted = "{\"success\":true}";

/// A plain listener on 127.0.0.1 whose sign-in takes the configuration
/// file's user, so that no system account is needed.
class ConfigUserFront
{
public:
    ConfigUserFront()
        : m_config("<config><Server><Auth><Username>" + kUser + "</Username><ShadowPassword>" +
                   ConfigFilePassword().genShadowPassword(kPassword) + "</ShadowPassword></Auth></Server></config>")
    {
        writeWebRoot(m_root);
        KivAuth::configureKivAuthInstance();
        KivAuth::reloadAuthConfig();
        port = tessel_test::unusedLoopbackPort();
        configureLoopback(port, false);
        web_test::setValue(s_osAuthenticationEnabled, false);
        web_test::setValue(s_twoFactorAuthenticationEnabled, false);
        web_test::setValue(s_bSessionMigrationEnabled, false);
    }
    ~ConfigUserFront() { server.shutdown(); }

    bool start() { return WebSocketServer::configureInstance() && server.start(); }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    /// A whole sign-in head with the right origin; fields may add framing.
    std::string signInHead(const std::string& fields) const
    {
        return "POST /auth/signin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + fields + "\r\n";
    }

    /// The reply's "error" text, or its whole body when there is none.
    std::string signIn(const std::string& source)
    {
        const web_test::Reply reply = auth_test::fetchFrom(
            source, port, "POST", "/auth/signin",
            auth_test::form({{"inputUsername", kUser}, {"inputPassword", kPassword}}), {{"Origin", origin()}});
        const std::size_t at = reply.body.find("\"error\":\"");
        return at == std::string::npos ? reply.body : reply.body.substr(at + 9, reply.body.find('"', at + 9) - at - 9);
    }

    /// A page and a sign-in from an address of their own, each answered
    /// within 2 s.
    void expectOthersServed(const std::string& what)
    {
        Clock::time_point start = Clock::now();
        EXPECT_EQ(auth_test::fetchFrom(loopback(990), port, "GET", "/", "", {}).status, 200) << what;
        EXPECT_LT(Clock::now() - start, tessel_test::scaled(std::chrono::seconds(2))) << what << ": the page";
        start = Clock::now();
        EXPECT_EQ(signIn(loopback(991)), kAccepted) << what;
        EXPECT_LT(Clock::now() - start, tessel_test::scaled(std::chrono::seconds(2))) << what << ": the sign-in";
    }

    Poco::UInt16 port = 0;
    WebSocketServer server;

private:
    auth_test::ConfigFile m_config;
    tessel_test::TempDir m_root;
};

} // namespace web_front_test
