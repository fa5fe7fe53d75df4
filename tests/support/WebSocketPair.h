#pragma once
// A real WebSocket server and client over loopback: a POCO HTTPServer on a
// free port that upgrades every request and hands the server side of each
// connection to the test, and POCO clients that connect to it.

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel_test {

class SelfSignedCertificate;

/// WebSocket server on 127.0.0.1 (or on [::] accepting IPv4 too) with a port
/// chosen by the system. POCO's handler thread upgrades each request and
/// queues the server-side socket; the test takes it with takeServerSocket.
class WebSocketServer
{
public:
    enum class Listen
    {
        Loopback,  ///< 127.0.0.1
        DualStack, ///< [::] with IPv4 peers seen as ::ffff:a.b.c.d
    };

    explicit WebSocketServer(Listen listen = Listen::Loopback);
    /// A TLS server on 127.0.0.1 with that certificate; its clients connect
    /// over TLS without verifying it.
    explicit WebSocketServer(const SelfSignedCertificate& certificate);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    /// True when an IPv6 dual-stack listener and the IPv6 loopback work here;
    /// otherwise false with the reason in why.
    static bool dualStackAvailable(std::string& why);

    uint16_t port() const { return m_port; }
    bool secure() const { return m_secure; }

    /// A client WebSocket connected to this server at host (an address
    /// literal), optionally from the local address sourceHost. Throws when
    /// the upgrade fails.
    std::unique_ptr<Poco::Net::WebSocket> connect(const std::string& host = "127.0.0.1",
                                                  const std::string& path = "/ws",
                                                  const std::string& sourceHost = "") const;

    /// The next server-side socket, or null when none came before the deadline.
    std::unique_ptr<Poco::Net::WebSocket>
    takeServerSocket(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    /// Request URIs of the upgrades so far, in order.
    std::vector<std::string> requestURIs() const;

    /// Called on POCO's handler thread.
    void accepted(std::unique_ptr<Poco::Net::WebSocket> socket, const std::string& uri);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::unique_ptr<Poco::Net::WebSocket>> m_sockets;
    std::vector<std::string> m_uris;
    Poco::ThreadPool m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    uint16_t m_port = 0;
    bool m_secure = false;
};

/// Both ends of one WebSocket connection. Both ends time out a blocked
/// receive after the pair's deadline, so a broken test fails instead of hanging.
struct WebSocketPair
{
    std::unique_ptr<Poco::Net::WebSocket> client;
    std::unique_ptr<Poco::Net::WebSocket> server;
};

/// Connects a client to server (see WebSocketServer::connect) and waits for
/// its server side; throws std::runtime_error when it does not arrive.
WebSocketPair connectPair(WebSocketServer& server, const std::string& host = "127.0.0.1",
                          const std::string& sourceHost = "",
                          std::chrono::milliseconds deadline = std::chrono::seconds(10));

} // namespace tessel_test
