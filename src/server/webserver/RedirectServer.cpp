/*
 * Runs a small plain-HTTP server whose handlers come from HttpsRedirectRequestHandlerFactory.
 * start() opens, binds and listens on a local socket and hands it to the static m_pSvs only when
 * all of that worked, so a failed start leaves no listener behind. shutdown() goes the other way,
 * first the server and then its socket. The port to redirect to is taken from the WebHub once, in
 * the constructor.
 */
#include "RedirectServer.h"

#include "HttpsRedirectRequestHandlerFactory.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "WebFrontServer.h"
#include "WebHub.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

namespace kiv {

// Owning pointer, set by start() and deleted by shutdown(); while it isn't null, a further start()
// is refused.
Poco::Net::ServerSocket* RedirectServer::m_pSvs = nullptr;
std::atomic<uint16_t> RedirectServer::m_forwardToPort{0};
std::atomic<uint16_t> RedirectServer::m_listenPort{RedirectServer::kRedirectPort};

namespace {

// Uses the SocketAddress constructor as the parser: it throws on text that it can't turn into an
// address and port.
bool validSocketAddress(const std::string& text)
{
    try
    {
        Poco::Net::SocketAddress address(text);
        (void)address;
        return true;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace

RedirectServer::RedirectServer()
{
    m_forwardToPort.store(WebHub::get().port());
}

RedirectServer::~RedirectServer()
{
    shutdown();
}

bool RedirectServer::start()
{
    const uint16_t port = m_listenPort.load();
    const std::string portText = std::to_string(port);
    // Only one redirect server per process; a start after a start replaces nothing.
    if (m_pSvs != nullptr || m_server != nullptr)
        return false;
    // Until the release() below, each early return closes the socket through this pointer.
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    try
    {
        socket = std::make_unique<Poco::Net::ServerSocket>();
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Can't open redirect socket, " + e.displayText());
        return false;
    }
    catch (...)
    {
        KivLogger::error("Can't open redirect socket");
        return false;
    }

    const std::string address = s_sAddress.get();
    if (!address.empty())
    {
        // A bare IPv6 address needs brackets before a port: "::1" gives "::1:80", which doesn't
        // parse, and the second try "[::1]:80" does.
        std::string text = address + ":" + portText;
        if (!validSocketAddress(text))
        {
            text = "[" + address + "]:" + portText;
            if (!validSocketAddress(text))
                return false;
            // The bracketed form is written back to the shared setting, so later readers of
            // s_sAddress get it too.
            s_sAddress.setString("[" + address + "]");
        }
        try
        {
            const Poco::Net::SocketAddress bindAddress(text);
            // The last argument of bind6 means IPv6 only: with IPv4 enabled it is false, and the
            // one IPv6 socket can take IPv4 clients as well.
            if (bindAddress.family() == Poco::Net::AddressFamily::IPv6)
                socket->bind6(bindAddress, true, false, !s_bIPv4Enabled.get());
            else
                socket->bind(bindAddress, true, true);
        }
        catch (const Poco::Exception& e)
        {
            KivLogger::error("Can't bind redirect address to server " + s_sAddress.get() + ", " + e.displayText());
            return false;
        }
    }
    else
    {
        try
        {
            // An IPAddress built from the family alone is the wildcard address, so the listener
            // takes connections on all interfaces.
            if (s_bIPv6Enabled.get())
                socket->bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress(Poco::Net::AddressFamily::IPv6), port),
                              true, false, !s_bIPv4Enabled.get());
            else
                socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(Poco::Net::AddressFamily::IPv4), port), true,
                             true);
        }
        catch (const Poco::Exception& e)
        {
            KivLogger::error("Can't open redirect port " + portText + ", " + e.displayText());
            return false;
        }
        catch (...)
        {
            return false;
        }
    }

    try
    {
        socket->listen(64);
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::critical("Server can't listen to redirect incoming requests, " + e.message());
        return false;
    }
    catch (...)
    {
        // errno is copied first, because building and logging the message could change it.
        const int error = errno;
        KivLogger::critical(std::string("Server can't listen to redirect incoming requests, '") + std::strerror(error) +
                            "'");
        return false;
    }
    socket->setReuseAddress(true);
    socket->setReusePort(true);

    m_pSvs = socket.release();
    // Redirects are quick: a few threads do.
    WebFrontLimits limits = WebSocketServer::frontLimits();
    // The main listener's limit is only ever lowered: 16 threads become 4, while 2 stay 2.
    limits.threads = std::min(limits.threads, 4);
    m_server = std::make_unique<WebFrontServer>(*m_pSvs, nullptr, new HttpsRedirectRequestHandlerFactory(), limits);
    m_server->start();
    KivLogger::information("Redirecting traffic on port " + portText);
    return true;
}

void RedirectServer::shutdown()
{
    if (m_server)
    {
        // The server is stopped and destroyed while its socket is still open; closing the socket
        // first would take it away from a running server.
        m_server->stop(false);
        m_server.reset();
    }
    if (m_pSvs != nullptr)
    {
        try
        {
            // An exception from close() is swallowed so that the pointer is still deleted and
            // cleared, and none leaves the destructor, which calls this method.
            m_pSvs->close();
        }
        catch (...)
        {
        }
        delete m_pSvs;
        m_pSvs = nullptr;
    }
}

} // namespace kiv
