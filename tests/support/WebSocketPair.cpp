/*
 * Produces both ends of a real WebSocket connection, plain or over TLS, in one process. connect()
 * sends the upgrade request; on a pool thread the handler completes the handshake and passes its
 * socket to accepted(), which queues it with the URI under m_mutex. takeServerSocket() waits on
 * that queue, and connectPair() joins the two steps. Handlers refer back to the WebSocketServer by
 * plain reference, so its destructor has to finish them before the members go.
 */
#include "WebSocketPair.h"

#include "TestServers.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureServerSocket.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <stdexcept>

namespace tessel_test {

namespace {

// Upgrades the request and hands the socket over; returning from the handler
// leaves the connection open because the WebSocket took the socket from the
// HTTP session.
class UpgradeHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit UpgradeHandler(WebSocketServer& owner) : m_owner(owner) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::unique_ptr<Poco::Net::WebSocket> socket;
        try
        {
            // The constructor does the handshake and sends the upgrade response. It throws when
            // the request is no valid upgrade, and the client then gets a 400 with an empty body.
            socket = std::make_unique<Poco::Net::WebSocket>(request, response);
        }
        catch (const Poco::Net::WebSocketException&)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setContentLength(0);
            response.send();
            return;
        }
        // The client may have its end before this line runs, since the response is already out.
        // That is why the server end is fetched with a wait and not read directly from the queue.
        m_owner.accepted(std::move(socket), request.getURI());
    }

private:
    WebSocketServer& m_owner;
};

class UpgradeHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit UpgradeHandlerFactory(WebSocketServer& owner) : m_owner(owner) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new UpgradeHandler(m_owner);
    }

private:
    WebSocketServer& m_owner;
};

Poco::Net::ServerSocket openListener(WebSocketServer::Listen listen)
{
    if (listen == WebSocketServer::Listen::Loopback)
        return Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::ServerSocket socket;
    // The last argument turns IPv6-only off, so the one socket also takes IPv4 connections, which
    // appear as mapped addresses. The address "::" covers all interfaces, not just loopback.
    socket.bind6(Poco::Net::SocketAddress("::", 0), true, false);
    socket.listen();
    return socket;
}

} // namespace

WebSocketServer::WebSocketServer(Listen listen) : m_pool("ws-test", 2, 16)
{
    Poco::Net::ServerSocket socket = openListener(listen);
    m_port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    // The factory gets a reference to an object still under construction. That works because the
    // members are complete by now and no request is handled before start().
    m_server = std::make_unique<Poco::Net::HTTPServer>(new UpgradeHandlerFactory(*this), m_pool, socket, params);
    m_server->start();
}

WebSocketServer::WebSocketServer(const SelfSignedCertificate& certificate) : m_pool("wss-test", 2, 16), m_secure(true)
{
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate.privateKeyFile(),
                               certificate.certificateFile(), "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    m_port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new UpgradeHandlerFactory(*this), m_pool, socket, params);
    m_server->start();
}

WebSocketServer::~WebSocketServer()
{
    m_server->stopAll(true);
    // The dispatcher's threads may still be inside a handler that calls
    // accepted(); they must be done before the queue goes.
    m_pool.joinAll();
    m_server.reset();
}

// Tries the real thing instead of asking for settings: one listener has to be reachable through
// both ::1 and 127.0.0.1. No accept is needed, because the kernel completes connections into the
// backlog. The reason is written to why only on failure.
bool WebSocketServer::dualStackAvailable(std::string& why)
{
    try
    {
        Poco::Net::ServerSocket listener;
        listener.bind6(Poco::Net::SocketAddress("::", 0), true, false);
        listener.listen();
        const uint16_t port = listener.address().port();
        Poco::Net::StreamSocket v6;
        v6.connect(Poco::Net::SocketAddress("::1", port), Poco::Timespan(5, 0));
        Poco::Net::StreamSocket v4;
        v4.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
        return true;
    }
    catch (const Poco::Exception& e)
    {
        why = "no IPv6 dual-stack loopback here: " + e.displayText();
        return false;
    }
}

std::unique_ptr<Poco::Net::WebSocket> WebSocketServer::connect(const std::string& host, const std::string& path,
                                                               const std::string& sourceHost) const
{
    // Resolves the host before the branch, so a name that cannot be resolved throws for plain and
    // TLS connections alike.
    const Poco::Net::SocketAddress target(host, m_port);
    if (m_secure)
    {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::HTTPSClientSession session(host, m_port, context);
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(host, m_port);
        Poco::Net::HTTPResponse response;
        // The WebSocket takes the connection over from the session, so the local session can go
        // away on return.
        return std::make_unique<Poco::Net::WebSocket>(session, request, response);
    }
    // The socket is created for the target's family because bind() comes before connect().
    // sourceHost must be of that same family: an IPv4 source does not fit a target of ::1. Port 0
    // fixes the source address and leaves the port to the system.
    Poco::Net::StreamSocket socket(target.family());
    if (!sourceHost.empty())
        socket.impl()->bind(Poco::Net::SocketAddress(sourceHost, 0), false);
    socket.connect(target, Poco::Timespan(10, 0));

    // The session takes the connected socket as it is, so the Host header
    // is the request's own.
    Poco::Net::HTTPClientSession session(socket);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(host, m_port);
    Poco::Net::HTTPResponse response;
    return std::make_unique<Poco::Net::WebSocket>(session, request, response);
}

std::unique_ptr<Poco::Net::WebSocket> WebSocketServer::takeServerSocket(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Sockets come out in the order accepted() stored them, and ownership moves to the caller. A
    // null result means that none arrived in time.
    if (!m_cond.wait_for(lock, deadline, [this] { return !m_sockets.empty(); }))
        return nullptr;
    std::unique_ptr<Poco::Net::WebSocket> socket = std::move(m_sockets.front());
    m_sockets.pop_front();
    return socket;
}

std::vector<std::string> WebSocketServer::requestURIs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking a socket does not remove its URI, so this list covers the upgraded requests since the
    // server started. Refused requests are absent.
    return m_uris;
}

void WebSocketServer::accepted(std::unique_ptr<Poco::Net::WebSocket> socket, const std::string& uri)
{
    {
        // Socket and URI are added under one lock, so a test that has taken a socket also finds
        // its URI in the list.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(std::move(socket));
        m_uris.push_back(uri);
    }
    m_cond.notify_all();
}

WebSocketPair connectPair(WebSocketServer& server, const std::string& host, const std::string& sourceHost,
                          std::chrono::milliseconds deadline)
{
    WebSocketPair pair;
    pair.client = server.connect(host, "/ws", sourceHost);
    // Takes the oldest queued socket, which is the partner of this client only if the queue was
    // empty before. After a direct connect(), fetch that server end first, or the pair mixes two
    // connections.
    pair.server = server.takeServerSocket(deadline);
    if (!pair.server)
        throw std::runtime_error("the server side of the WebSocket did not arrive in time");
    // Splits the deadline into whole seconds and the rest in microseconds: 2500 ms becomes 2 and
    // 500 * 1000 = 500000. Both ends get it as receive time-out, so a read with no data fails
    // instead of hanging the test.
    const Poco::Timespan limit(static_cast<long>(deadline.count() / 1000),
                               static_cast<long>((deadline.count() % 1000) * 1000));
    pair.client->setReceiveTimeout(limit);
    pair.server->setReceiveTimeout(limit);
    return pair;
}

} // namespace tessel_test
