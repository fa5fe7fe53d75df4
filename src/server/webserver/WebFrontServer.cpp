#include "WebFrontServer.h"

#include "FrontSocketImpl.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv {

namespace {

/// A server session that hands back the bytes it read ahead, so that a kept
/// alive connection can go back to the front without losing them.
class FrontSession : public Poco::Net::HTTPServerSession
{
public:
    using Poco::Net::HTTPServerSession::HTTPServerSession;
    std::string takeBuffered()
    {
        std::string bytes(static_cast<std::size_t>(buffered()), '\0');
        if (!bytes.empty())
            bytes.resize(static_cast<std::size_t>(read(&bytes[0], static_cast<std::streamsize>(bytes.size()))));
        return bytes;
    }
};

// Leading blank lines are allowed before a request; the head ends at the
// first empty line.
bool headComplete(std::string& head)
{
    const std::size_t start = head.find_first_not_of("\r\n");
    if (start == std::string::npos)
    {
        head.clear();
        return false;
    }
    if (start > 0)
        head.erase(0, start);
    return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

std::string hostOf(const sockaddr_storage& address, socklen_t length)
{
    try
    {
        return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length).host().toString();
    }
    catch (const Poco::Exception&)
    {
        return "?";
    }
}

void sendError(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

} // namespace

WebFrontServer::WebFrontServer(Poco::Net::ServerSocket& listener, SSL_CTX* tls,
                               Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const WebFrontLimits& limits)
    : m_listener(listener), m_tls(tls), m_factory(std::move(factory)), m_params(new Poco::Net::HTTPServerParams),
      m_limits(limits)
{
    m_params->setMaxThreads(limits.threads);
    m_params->setTimeout(limits.readTimeout);
    m_params->setKeepAlive(true);
    m_params->setKeepAliveTimeout(limits.keepAliveTimeout);
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw Poco::SystemException("Can't create the web front's wake-up pipe");
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
}

WebFrontServer::~WebFrontServer()
{
    stop(true);
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

void WebFrontServer::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    m_listener.setBlocking(false);
    m_front = std::thread([this] { runFront(); });
    for (int i = 0; i < m_limits.threads; ++i)
        m_handlers.emplace_back([this] { runHandler(); });
}

void WebFrontServer::stop(bool abortCurrent)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !m_started)
        {
            m_stopping = true;
            return;
        }
        m_stopping = true;
        if (abortCurrent)
        {
            for (FrontSocketImpl* socket : m_inHandler)
                ::shutdown(socket->sockfd(), SHUT_RDWR);
        }
    }
    wakeFront();
    m_readyCondition.notify_all();
    m_front.join();
    for (std::thread& handler : m_handlers)
        handler.join();
    m_handlers.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const ConnectionPtr& connection : m_ready)
        connection->socket->close();
    for (const ConnectionPtr& connection : m_returned)
        connection->socket->close();
    m_ready.clear();
    m_returned.clear();
}

std::size_t WebFrontServer::connectionCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

void WebFrontServer::wakeFront()
{
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &byte, 1);
}

void WebFrontServer::release(const std::string& host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_perAddress.find(host);
    if (it != m_perAddress.end() && --it->second == 0)
        m_perAddress.erase(it);
    if (m_total > 0)
        --m_total;
}

void WebFrontServer::runFront()
{
    std::vector<pollfd> fds;
    std::vector<ConnectionPtr> polled;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
        }
        takeReturned();

        fds.clear();
        polled.clear();
        fds.push_back({m_wakeRead, POLLIN, 0});
        fds.push_back({m_listener.impl()->sockfd(), POLLIN, 0});
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const auto& entry : m_waiting)
        {
            const ConnectionPtr& connection = entry.second;
            fds.push_back({connection->fd, static_cast<short>(connection->wantWrite ? POLLOUT : POLLIN), 0});
            polled.push_back(connection);
            next = std::min(next, connection->deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
        if (ready < 0 && errno != EINTR)
        {
            KivLogger::error(std::string("Web front can't wait for connections: ") + std::strerror(errno));
            break;
        }
        if (ready > 0)
        {
            if (fds[0].revents != 0)
            {
                char drain[64];
                while (::read(m_wakeRead, drain, sizeof(drain)) > 0)
                {
                }
            }
            for (std::size_t i = 0; i < polled.size(); ++i)
            {
                if (fds[i + 2].revents != 0 && m_waiting.count(polled[i]->fd) != 0)
                    progress(polled[i]);
            }
            if (fds[1].revents != 0)
                acceptPending();
        }
        const Clock::time_point now = Clock::now();
        for (const ConnectionPtr& connection : polled)
        {
            auto it = m_waiting.find(connection->fd);
            if (it == m_waiting.end() || it->second != connection || connection->deadline > now)
                continue;
            // Readiness was sampled before the work of this pass, which may
            // have taken long under load: a request that came since would be
            // reset unanswered by the close. Only a step forward counts (a
            // finished handshake, the first bytes, a complete head), so that
            // a trickle does not outlive its deadline.
            const Phase phase = connection->phase;
            progress(connection);
            it = m_waiting.find(connection->fd);
            if (it == m_waiting.end() || it->second != connection)
                continue;
            if (connection->phase == phase)
                closeWaiting(connection, phase == Phase::Idle || phase == Phase::Handshake ? "idle" : "too slow");
        }
    }
    std::vector<ConnectionPtr> left;
    for (const auto& entry : m_waiting)
        left.push_back(entry.second);
    for (const ConnectionPtr& connection : left)
        closeWaiting(connection, "server stopping");
}

void WebFrontServer::takeReturned()
{
    std::vector<ConnectionPtr> returned;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        returned.swap(m_returned);
    }
    for (const ConnectionPtr& connection : returned)
    {
        connection->socket->setBlocking(false);
        m_waiting[connection->fd] = connection;
        if (connection->head.empty())
        {
            connection->deadline =
                Clock::now() + std::chrono::microseconds(m_limits.keepAliveTimeout.totalMicroseconds());
            enterIdle(connection);
        }
        else
        {
            connection->phase = Phase::Reading;
            connection->deadline = Clock::now() + std::chrono::microseconds(m_limits.headerTimeout.totalMicroseconds());
        }
        // The TLS layer may hold decrypted bytes that poll cannot see.
        progress(connection);
    }
}

void WebFrontServer::acceptPending()
{
    // A bounded batch, so that a connect storm cannot starve the waiting
    // connections' reads.
    for (int i = 0; i < 64; ++i)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int fd = ::accept4(m_listener.impl()->sockfd(), reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Replies go out in more than one write (head, then body or chunks):
        // without this, Nagle's algorithm and the peer's delayed ACK hold
        // every kept-alive reply back by tens of milliseconds.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        admit(fd, hostOf(address, length));
    }
}

void WebFrontServer::admit(int fd, const std::string& host)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_perAddress.find(host);
        if (it != m_perAddress.end() && it->second >= m_limits.maxConnectionsPerAddress)
        {
            ::close(fd);
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Refused a connection from " + host + ": too many from that address");
            return;
        }
    }
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        full = m_total >= m_limits.maxConnections;
    }
    if (full)
    {
        if (m_idleOrder.empty())
        {
            ::close(fd);
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Refused a connection from " + host + ": server full");
            return;
        }
        const ConnectionPtr victim = m_idleOrder.begin()->second;
        closeWaiting(victim, "idle longest, making room");
    }

    auto connection = std::make_shared<Connection>();
    try
    {
        connection->socket = new FrontSocketImpl(fd, m_tls);
    }
    catch (const Poco::Exception& e)
    {
        ::close(fd);
        KivLogger::error("Can't take a connection from " + host + ": " + e.displayText());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_perAddress[host];
        ++m_total;
    }
    connection->fd = fd;
    connection->host = host;
    const Clock::time_point now = Clock::now();
    if (m_tls != nullptr)
    {
        connection->phase = Phase::Handshake;
        connection->deadline = now + std::chrono::microseconds(m_limits.handshakeTimeout.totalMicroseconds());
        m_waiting[fd] = connection;
        enterIdle(connection);
        progress(connection);
    }
    else
    {
        connection->deadline = now + std::chrono::microseconds(m_limits.headerTimeout.totalMicroseconds());
        m_waiting[fd] = connection;
        enterIdle(connection);
    }
}

void WebFrontServer::enterIdle(const ConnectionPtr& connection)
{
    if (connection->phase != Phase::Handshake)
        connection->phase = Phase::Idle;
    connection->idleSince = ++m_idleSequence;
    m_idleOrder[connection->idleSince] = connection;
}

void WebFrontServer::leaveIdle(const ConnectionPtr& connection)
{
    if (connection->idleSince != 0)
    {
        m_idleOrder.erase(connection->idleSince);
        connection->idleSince = 0;
    }
}

void WebFrontServer::progress(const ConnectionPtr& connection)
{
    connection->wantWrite = false;
    if (connection->phase == Phase::Handshake)
    {
        const FrontSocketImpl::Step step = connection->socket->handshakeStep();
        if (step == FrontSocketImpl::Step::Closed)
        {
            closeWaiting(connection, "TLS handshake failed");
            return;
        }
        if (step != FrontSocketImpl::Step::Done)
        {
            connection->wantWrite = step == FrontSocketImpl::Step::WantWrite;
            return;
        }
        // The request head gets its own time from here on.
        connection->phase = Phase::Idle;
        connection->deadline = Clock::now() + std::chrono::microseconds(m_limits.headerTimeout.totalMicroseconds());
    }
    const std::size_t before = connection->head.size();
    const FrontSocketImpl::Step step = connection->socket->readAvailable(connection->head, m_limits.maxHeadBytes);
    if (connection->head.size() > before && connection->phase == Phase::Idle)
    {
        leaveIdle(connection);
        connection->phase = Phase::Reading;
        connection->deadline = Clock::now() + std::chrono::microseconds(m_limits.headerTimeout.totalMicroseconds());
    }
    if (headComplete(connection->head))
    {
        dispatch(connection);
        return;
    }
    if (step == FrontSocketImpl::Step::Closed)
        closeWaiting(connection, "closed by the client");
    else if (connection->head.size() >= m_limits.maxHeadBytes)
        closeWaiting(connection, "request head too large");
    else
        connection->wantWrite = step == FrontSocketImpl::Step::WantWrite;
}

void WebFrontServer::closeWaiting(const ConnectionPtr& connection, const char* why)
{
    KIV_COMP_TRACE(KIV_COMP_WEBSVR, "Closing connection from " + connection->host + ": " + why);
    leaveIdle(connection);
    m_waiting.erase(connection->fd);
    connection->socket->close();
    release(connection->host);
}

void WebFrontServer::dispatch(const ConnectionPtr& connection)
{
    leaveIdle(connection);
    m_waiting.erase(connection->fd);
    connection->socket->setReadAhead(std::move(connection->head));
    connection->head.clear();
    connection->socket->setBlocking(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(connection);
    }
    m_readyCondition.notify_one();
}

void WebFrontServer::runHandler()
{
    for (;;)
    {
        ConnectionPtr connection;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_readyCondition.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
            if (m_ready.empty())
                return;
            connection = m_ready.front();
            m_ready.pop_front();
            m_inHandler.insert(connection->socket.get());
        }
        try
        {
            serve(connection);
        }
        catch (const Poco::Exception& e)
        {
            // Before the request was read: nothing else holds the socket.
            KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Connection from " + connection->host + " ended: " + e.displayText());
            connection->socket->close();
            release(connection->host);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inHandler.erase(connection->socket.get());
    }
}

void WebFrontServer::serve(const ConnectionPtr& connection)
{
    Poco::Net::StreamSocket socket(connection->socket.duplicate());
    socket.setSendTimeout(m_limits.readTimeout);
    FrontSession session(socket, m_params);
    // Starts the session's keep-alive count; the head is already here.
    session.hasMoreRequests();
    const bool served = handleOne(session);
    if (!session.socket().impl()->initialized())
    {
        // Taken over by its handler (a WebSocket): no longer ours to count.
        release(connection->host);
        return;
    }
    bool keep = served && session.getKeepAlive();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keep = keep && !m_stopping;
    }
    if (!keep)
    {
        // The session closes the socket as it goes.
        release(connection->host);
        return;
    }
    connection->head = session.takeBuffered() + connection->socket->takeReadAhead();
    session.detachSocket();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_returned.push_back(connection);
    }
    wakeFront();
}

bool WebFrontServer::handleOne(Poco::Net::HTTPServerSession& session)
{
    try
    {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, m_params);
        response.setDate(Poco::Timestamp());
        response.setVersion(request.getVersion());
        response.setKeepAlive(m_params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
        try
        {
            std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(m_factory->createRequestHandler(request));
            if (!handler)
            {
                sendError(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
                return false;
            }
            if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                response.sendContinue();
            handler->handleRequest(request, response);
            session.setKeepAlive(m_params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
        }
        catch (const Poco::Exception&)
        {
            if (!response.sent())
            {
                try
                {
                    sendError(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                }
                catch (...)
                {
                }
            }
            throw;
        }
        return true;
    }
    catch (const Poco::Net::NoMessageException&)
    {
        return false;
    }
    catch (const Poco::Net::MessageException&)
    {
        try
        {
            sendError(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        }
        catch (...)
        {
        }
        return false;
    }
    catch (const Poco::Exception& e)
    {
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Request ended: " + e.displayText());
        return false;
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("Request ended: ") + e.what());
        return false;
    }
}

} // namespace kiv
