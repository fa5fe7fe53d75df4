#pragma once
// The plain-HTTP listener that sends browsers on to the HTTPS server.

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kiv {

class WebFrontServer;

/// Owns the redirect listener (one per process). start, shutdown and the
/// destructor run on the thread that starts and stops the web servers.
class RedirectServer
{
public:
    /// The listening port of the redirect server.
    static constexpr uint16_t kRedirectPort = 80;

    RedirectServer();
    ~RedirectServer();
    RedirectServer(const RedirectServer&) = delete;
    RedirectServer& operator=(const RedirectServer&) = delete;

    /// Binds and listens on the redirect port; false (logged) on failure.
    bool start();
    /// Stops and frees the listener; a second call does nothing.
    void shutdown();

    /// The listener's server: the web front with the main listener's
    /// deadlines and caps, so that silent clients hold no thread here either.
    std::unique_ptr<WebFrontServer> m_server;

    static Poco::Net::ServerSocket* m_pSvs;
    /// The HTTPS port that redirects point to; read by request threads.
    static std::atomic<uint16_t> m_forwardToPort;
    /// The port start() listens on: kRedirectPort unless a test changed it.
    static std::atomic<uint16_t> m_listenPort;
};

} // namespace kiv
