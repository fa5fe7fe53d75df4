#include "WebFrontServer.h"

#include "FrontSocketImpl.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivWebSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#ifdef __linux__
#include <linux/filter.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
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

// Leading blank lines are allowed before a request: dropped here.
void dropLeadingBlankLines(std::string& head)
{
    const std::size_t start = head.find_first_not_of("\r\n");
    if (start == std::string::npos)
        head.clear();
    else if (start > 0)
        head.erase(0, start);
}

// Where the request head ends (just after its empty line), or npos.
std::size_t headEnd(const std::string& head)
{
    std::size_t pos = 0;
    for (;;)
    {
        const std::size_t eol = head.find('\n', pos);
        if (eol == std::string::npos)
            return std::string::npos;
        if (eol == pos || (eol == pos + 1 && head[pos] == '\r'))
            return eol + 1;
        pos = eol + 1;
    }
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// What the front needs to know of a request head to find its body's end.
struct HeadFraming
{
    std::string method;
    bool malformed = false;     ///< conflicting or unreadable lengths: 400
    bool unknownCoding = false; ///< a transfer coding other than chunked alone: 501
    bool hasLength = false;
    std::uint64_t length = 0;
    bool chunked = false;
    std::size_t fieldsEnd = 0; ///< where the head's empty line starts
};

// Reads the framing fields the way the library's parser will, and refuses
// whatever two readers could take differently (a body smuggled past this
// check would be served as a second request).
HeadFraming readFraming(const std::string& head, std::size_t end)
{
    HeadFraming framing;
    std::string codings;
    bool hasCoding = false;
    bool first = true;
    std::size_t pos = 0;
    while (pos < end)
    {
        const std::size_t eol = head.find('\n', pos);
        std::string line = head.substr(pos, eol - pos);
        const std::size_t lineStart = pos;
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
        {
            framing.fieldsEnd = lineStart;
            break;
        }
        if (first)
        {
            framing.method = line.substr(0, line.find(' '));
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (line[0] == ' ' || line[0] == '\t' || colon == std::string::npos)
        {
            // Folded or broken lines could hide a framing field.
            framing.malformed = true;
            continue;
        }
        const std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos)
        {
            framing.malformed = true;
            continue;
        }
        const std::string value = line.substr(colon + 1);
        if (Poco::icompare(name, "Content-Length") == 0)
        {
            // Repeats ("5, 5" or a second field) are allowed only when equal.
            std::size_t from = 0;
            for (;;)
            {
                const std::size_t comma = value.find(',', from);
                const std::string token = trimmed(value.substr(from, comma - from));
                if (token.empty() || token.size() > 18 || token.find_first_not_of("0123456789") != std::string::npos)
                {
                    framing.malformed = true;
                    break;
                }
                const std::uint64_t length = std::stoull(token);
                if (framing.hasLength && length != framing.length)
                    framing.malformed = true;
                framing.hasLength = true;
                framing.length = length;
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        }
        else if (Poco::icompare(name, "Transfer-Encoding") == 0)
        {
            if (hasCoding)
                codings += ",";
            codings += value;
            hasCoding = true;
        }
    }
    if (hasCoding)
    {
        if (framing.hasLength)
            framing.malformed = true;
        std::string compact;
        for (const char c : codings)
        {
            if (c != ' ' && c != '\t')
                compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The library reads a body as chunked only for exactly this value.
        framing.chunked = compact == "chunked";
        framing.unknownCoding = !framing.chunked;
    }
    return framing;
}

// True when the chunked body that starts at from has ended (last chunk and
// trailer seen), or when its framing is broken: the handler's parser then
// refuses it at once.
bool chunkedBodyEnded(const std::string& bytes, std::size_t from)
{
    std::size_t pos = from;
    for (;;)
    {
        const std::size_t eol = bytes.find('\n', pos);
        if (eol == std::string::npos)
            return false;
        const std::string line = bytes.substr(pos, eol - pos);
        const std::size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
        if (digits == 0 || digits > 15)
            return true;
        const std::uint64_t size = std::stoull(line.substr(0, digits), nullptr, 16);
        pos = eol + 1;
        if (size == 0)
        {
            // Trailer fields up to an empty line.
            for (;;)
            {
                const std::size_t end = bytes.find('\n', pos);
                if (end == std::string::npos)
                    return false;
                if (end == pos || (end == pos + 1 && bytes[pos] == '\r'))
                    return true;
                pos = end + 1;
            }
        }
        if (bytes.size() < pos + size)
            return false;
        pos += size;
        const std::size_t next = bytes.find('\n', pos);
        if (next == std::string::npos)
            return false;
        pos = next + 1;
    }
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

/// How often a drained connection whose reading side was shut is read, and
/// how much at most each time: enough for a client on a fast network.
constexpr std::chrono::milliseconds kRawDrainInterval{10};
constexpr std::size_t kRawDrainStep = 1024 * 1024;

// Drops what waits on a connection whose reading side was shut down, where
// a read returns 0 both when nothing waits and when the client closed: the
// connection's state tells them apart. Adds the bytes dropped to count.
FrontSocketImpl::Step dropFromShutConnection(int fd, std::size_t& count, std::size_t limit)
{
    char buffer[65536];
    while (count < limit)
    {
        const ssize_t rc = ::recv(fd, buffer, std::min(sizeof(buffer), limit - count), MSG_DONTWAIT | MSG_TRUNC);
        if (rc > 0)
        {
            count += static_cast<std::size_t>(rc);
            continue;
        }
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return FrontSocketImpl::Step::Closed;
        tcp_info info{};
        socklen_t length = sizeof(info);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
            return FrontSocketImpl::Step::Closed;
        // Until the client's own end comes, the connection stays in one of these.
        const bool open = info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_FIN_WAIT1 ||
                          info.tcpi_state == TCP_FIN_WAIT2;
        return open ? FrontSocketImpl::Step::WantRead : FrontSocketImpl::Step::Closed;
    }
    return FrontSocketImpl::Step::Done;
}

// Has the system drop what would open a new connection on the listener (a
// SYN without ACK): the client tries again a moment later and finds the
// listener closed or the next server. Handshakes already under way finish,
// and their connections wait to be accepted: closed with the listener,
// they would be reset after their clients had sent a request.
void dropNewConnections(int listener)
{
#ifdef __linux__
    // A TCP socket's filter sees the segment from its TCP header on.
    sock_filter code[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},     // the flags
        {BPF_JMP | BPF_JSET | BPF_K, 2, 0, 0x10}, // ACK: passes
        {BPF_JMP | BPF_JSET | BPF_K, 0, 1, 0x02}, // SYN: dropped
        {BPF_RET | BPF_K, 0, 0, 0},
        {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu},
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    if (::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0)
        KivLogger::warning(std::string("Web front can't stop new connections: ") + std::strerror(errno));
#else
    (void)listener;
#endif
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

thread_local WebFrontServer::Connection* WebFrontServer::t_serving = nullptr;
thread_local Poco::Net::HTTPServerSession* WebFrontServer::t_session = nullptr;

bool WebFrontServer::takeOverConnection(Poco::Net::StreamSocket& connection)
{
    if (t_serving == nullptr || t_session == nullptr)
        return false;
    FrontSocketImpl* socket = t_serving->socket.get();
    const std::string buffered = static_cast<FrontSession*>(t_session)->takeBuffered();
    socket->setReadAhead(buffered + socket->takeReadAhead());
    socket->duplicate();
    connection = Poco::Net::StreamSocket(socket);
    return true;
}

bool WebFrontServer::awaitFirstFrame(const Poco::Timespan& timeout, std::size_t maxPayload, FirstFrameHandler then)
{
    if (t_serving == nullptr)
        return false;
    t_serving->afterFirstFrame = std::move(then);
    t_serving->firstFrameTimeout = timeout;
    t_serving->firstFrameMax = maxPayload;
    t_serving->firstFrame = FirstFrame();
    t_serving->firstFrameDone = false;
    return true;
}

bool WebFrontServer::delayReply(const Poco::Timespan& delay)
{
    if (t_serving == nullptr)
        return false;
    if (delay <= 0)
        return true;
    t_serving->replyDelay = delay;
    t_serving->socket->holdSends();
    return true;
}

WebFrontServer::WebFrontServer(Poco::Net::ServerSocket& listener, SSL_CTX* tls,
                               Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const WebFrontLimits& limits)
    : m_listener(listener), m_tls(tls), m_factory(std::move(factory)), m_params(new Poco::Net::HTTPServerParams),
      m_limits(limits), m_budget(limits.maxConnections)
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
    m_endedCondition.notify_all();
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

bool WebFrontServer::finish(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_started || m_stopping)
        return true;
    m_ending = true;
    lock.unlock();
    wakeFront();
    lock.lock();
    return m_endedCondition.wait_for(lock, bound, [this] { return m_endingQuiet || m_stopping; });
}

void WebFrontServer::beginEnding()
{
    m_endingBegun = true;
    m_endingSince = Clock::now();
    dropNewConnections(m_listener.impl()->sockfd());
    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Web front ending: answering what it holds, taking no new connection");
}

void WebFrontServer::endingPass()
{
    // Whoever sent nothing of a request for a while is not waited for:
    // kept-alive connections and connections opened ahead of need.
    const Clock::time_point now = Clock::now();
    std::vector<ConnectionPtr> idle;
    for (const auto& entry : m_waiting)
    {
        const ConnectionPtr& connection = entry.second;
        if ((connection->phase == Phase::Idle || connection->phase == Phase::Handshake) &&
            connection->idleFrom + kEndingSettle <= now)
            idle.push_back(connection);
        // A reply held back (a refused sign-in's) goes now, not after the end.
        if (connection->phase == Phase::Delayed)
            connection->deadline = std::min(connection->deadline, now);
    }
    for (const ConnectionPtr& connection : idle)
        closeWaiting(connection, "nothing sent while the server ends");
    if (now < m_endingSince + kEndingSettle || !m_waiting.empty())
        return;
    pollfd listener{m_listener.impl()->sockfd(), POLLIN, 0};
    if (::poll(&listener, 1, 0) != 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_total != 0 || m_endingQuiet)
        return;
    m_endingQuiet = true;
    m_endedCondition.notify_all();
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
        bool ending = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
            ending = m_ending;
        }
        if (ending && !m_endingBegun)
            beginEnding();
        takeReturned();

        fds.clear();
        polled.clear();
        fds.push_back({m_wakeRead, POLLIN, 0});
        // A negative descriptor is left out of the poll.
        fds.push_back({Clock::now() < m_acceptPausedUntil ? -1 : m_listener.impl()->sockfd(), POLLIN, 0});
        // An ending looks at what is left often.
        Clock::time_point next = Clock::now() + (ending ? std::chrono::milliseconds(10) : std::chrono::seconds(1));
        std::vector<ConnectionPtr> delayed;
        std::vector<ConnectionPtr> rawDrains;
        for (const auto& entry : m_waiting)
        {
            const ConnectionPtr& connection = entry.second;
            next = std::min(next, connection->deadline);
            if (connection->phase == Phase::Delayed)
            {
                // Nothing to read until its reply is out: only the deadline.
                delayed.push_back(connection);
                continue;
            }
            if (connection->phase == Phase::Draining && connection->rawDrain)
            {
                // Always "readable" to poll: looked at again shortly.
                rawDrains.push_back(connection);
                next = std::min(next, Clock::now() + kRawDrainInterval);
                continue;
            }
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
        for (const ConnectionPtr& connection : rawDrains)
        {
            auto it = m_waiting.find(connection->fd);
            if (it == m_waiting.end() || it->second != connection)
                continue;
            drain(connection);
            it = m_waiting.find(connection->fd);
            if (it != m_waiting.end() && it->second == connection && connection->deadline <= now)
                closeWaiting(connection, "refused");
        }
        for (const ConnectionPtr& connection : delayed)
        {
            if (connection->deadline > now)
                continue;
            connection->replyDue = true;
            dispatch(connection);
        }
        for (const ConnectionPtr& connection : polled)
        {
            auto it = m_waiting.find(connection->fd);
            if (it == m_waiting.end() || it->second != connection || connection->deadline > now)
                continue;
            // Readiness was sampled before the work of this pass, which may
            // have taken long under load: a request that came since would be
            // reset unanswered by the close. Only a step forward counts (a
            // finished handshake, the first bytes, a complete head, body
            // bytes at the lowest rate), so that a trickle does not outlive
            // its deadline.
            const Phase phase = connection->phase;
            progress(connection);
            it = m_waiting.find(connection->fd);
            if (it == m_waiting.end() || it->second != connection)
                continue;
            if (connection->deadline <= now && phase == Phase::Draining)
                closeWaiting(connection, "refused");
            else if (connection->deadline <= now && phase == Phase::FirstFrame)
                firstFrameDone(connection, FirstFrame::Outcome::TimedOut, "");
            else if (connection->deadline <= now)
                closeWaiting(connection, phase == Phase::Idle || phase == Phase::Handshake ? "idle"
                                         : phase == Phase::Body                            ? "body too slow"
                                                                                           : "too slow");
        }
        if (m_endingBegun)
            endingPass();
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
        if (connection->phase == Phase::FirstFrame)
        {
            connection->deadline =
                Clock::now() + std::chrono::microseconds(connection->firstFrameTimeout.totalMicroseconds());
        }
        else if (connection->phase == Phase::Delayed)
        {
            connection->deadline = Clock::now() + std::chrono::microseconds(connection->replyDelay.totalMicroseconds());
            continue;
        }
        else if (connection->phase == Phase::Draining)
            startDrain(connection, m_limits.drainTime);
        else if (connection->head.empty())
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
            if (errno == EMFILE || errno == ENFILE)
            {
                // The waiting client stays queued; the listener is left
                // alone for a moment instead of waking the loop at once.
                KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "No descriptor left to take a connection, accepting again shortly");
                m_acceptPausedUntil = Clock::now() + std::chrono::milliseconds(200);
            }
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
    bool crowded = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_perAddress.find(host);
        crowded = it != m_perAddress.end() && it->second >= m_limits.maxConnectionsPerAddress;
    }
    // Only that address's own connections give way to it.
    if (crowded && !makeRoom(&host))
    {
        ::close(fd);
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Refused a connection from " + host + ": too many from that address");
        return;
    }
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The cap follows the open-file limit in force.
        std::string change;
        full = m_total >= m_budget.cap(fd, m_total, change);
        if (!change.empty())
            KivLogger::warning(change);
    }
    if (full && !makeRoom(nullptr))
    {
        ::close(fd);
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Refused a connection from " + host + ": server full");
        return;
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

bool WebFrontServer::makeRoom(const std::string* host)
{
    // A refused body has had its answer: its drain only spares a client busy
    // sending a reset, which matters less than a new user getting in. Among
    // the drains, the one that has had the longest to read its answer goes.
    // Every pass is bounded by the connection cap.
    for (const auto* order : {&m_drainOrder, &m_idleOrder})
    {
        for (const auto& entry : *order)
        {
            const ConnectionPtr victim = entry.second;
            if (host != nullptr && victim->host != *host)
                continue;
            closeWaiting(victim, order == &m_drainOrder ? "refused, draining longest, making room"
                                                        : "idle longest, making room");
            return true;
        }
    }
    return false;
}

void WebFrontServer::enterIdle(const ConnectionPtr& connection)
{
    if (connection->phase != Phase::Handshake)
        connection->phase = Phase::Idle;
    connection->idleSince = ++m_idleSequence;
    connection->idleFrom = Clock::now();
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

void WebFrontServer::leaveDrain(const ConnectionPtr& connection)
{
    if (connection->drainSince != 0)
    {
        m_drainOrder.erase(connection->drainSince);
        connection->drainSince = 0;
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
    if (connection->phase == Phase::Draining)
    {
        drain(connection);
        return;
    }
    if (connection->phase == Phase::FirstFrame)
    {
        const FrontSocketImpl::Step step =
            connection->socket->readAvailable(connection->head, 14 + connection->firstFrameMax);
        connection->wantWrite = step == FrontSocketImpl::Step::WantWrite;
        readFirstFrame(connection, step == FrontSocketImpl::Step::Closed);
        return;
    }
    const std::size_t before = connection->head.size();
    const std::size_t limit =
        connection->phase == Phase::Body ? connection->headLength + connection->bodyLength : m_limits.maxHeadBytes;
    const FrontSocketImpl::Step step = connection->socket->readAvailable(connection->head, limit);
    if (connection->head.size() > before && connection->phase == Phase::Idle)
    {
        leaveIdle(connection);
        connection->phase = Phase::Reading;
        connection->deadline = Clock::now() + std::chrono::microseconds(m_limits.headerTimeout.totalMicroseconds());
    }
    if (connection->phase == Phase::Reading)
    {
        dropLeadingBlankLines(connection->head);
        const std::size_t end = headEnd(connection->head);
        if (end != std::string::npos && !examineHead(connection, end))
            return;
    }
    if (connection->phase == Phase::Body)
    {
        if (connection->head.size() > before)
        {
            // Every byte buys time at the lowest rate, never more than one
            // pause ahead: a trickle falls behind, a burst does not bank.
            const Clock::time_point now = Clock::now();
            const auto bought = std::chrono::microseconds(static_cast<long long>(
                (connection->head.size() - before) * 1000000.0 / static_cast<double>(m_limits.minBodyRate)));
            connection->deadline = std::min(connection->deadline + bought,
                                            now + std::chrono::microseconds(m_limits.bodyPause.totalMicroseconds()));
        }
        if (bodyGathered(*connection))
        {
            // A chunked body that filled the pre-read without ending.
            if (connection->chunked && !connection->longBody &&
                !chunkedBodyEnded(connection->head, connection->headLength))
            {
                refuse(connection, "413 Payload Too Large", "chunked body longer than allowed");
                return;
            }
            dispatch(connection);
            return;
        }
    }
    if (step == FrontSocketImpl::Step::Closed)
        closeWaiting(connection, "closed by the client");
    else if (connection->phase != Phase::Body && connection->head.size() >= m_limits.maxHeadBytes)
        closeWaiting(connection, "request head too large");
    else
        connection->wantWrite = step == FrontSocketImpl::Step::WantWrite;
}

void WebFrontServer::readFirstFrame(const ConnectionPtr& connection, bool closed)
{
    std::string& bytes = connection->head;
    ClientFrameHeader header;
    const ClientFrameCheck check = checkClientFrame(bytes.data(), bytes.size(), connection->firstFrameMax, header);
    if (check == ClientFrameCheck::ProtocolError)
        firstFrameDone(connection, FirstFrame::Outcome::ProtocolError, header.problem);
    else if (check == ClientFrameCheck::TooLarge)
        firstFrameDone(connection, FirstFrame::Outcome::TooLarge, header.problem);
    else if (check == ClientFrameCheck::Complete && bytes.size() >= header.headerLength + header.payloadLength)
    {
        const std::size_t length = static_cast<std::size_t>(header.payloadLength);
        std::string payload = bytes.substr(header.headerLength, length);
        unmaskPayload(&payload[0], payload.size(), header.mask);
        // What follows the frame is read by the socket's new owner.
        bytes.erase(0, header.headerLength + length);
        connection->firstFrame.payload = std::move(payload);
        firstFrameDone(connection, FirstFrame::Outcome::Received, "");
    }
    else if (closed)
        firstFrameDone(connection, FirstFrame::Outcome::Closed, "");
}

void WebFrontServer::firstFrameDone(const ConnectionPtr& connection, FirstFrame::Outcome outcome,
                                    const std::string& problem)
{
    connection->firstFrame.outcome = outcome;
    connection->firstFrame.problem = problem;
    connection->firstFrameDone = true;
    dispatch(connection);
}

bool WebFrontServer::examineHead(const ConnectionPtr& connection, std::size_t headLength)
{
    const HeadFraming framing = readFraming(connection->head, headLength);
    if (framing.malformed)
    {
        refuse(connection, "400 Bad Request", "conflicting or malformed message framing");
        return false;
    }
    if (framing.unknownCoding)
    {
        refuse(connection, "501 Not Implemented", "unknown transfer coding");
        return false;
    }
    std::string& head = connection->head;
    if (!framing.hasLength && !framing.chunked && framing.method != "GET" && framing.method != "HEAD" &&
        framing.method != "DELETE")
    {
        // Without either field a request has no body; the library would
        // read one up to the connection's close instead.
        static const std::string kNoBody = "Content-Length: 0\r\n";
        head.insert(framing.fieldsEnd, kNoBody);
        headLength += kNoBody.size();
    }
    // A body the front can't gather whole would hold a handler thread for
    // as long as its sender trickles it: only requests that need one (a
    // signed-in user's upload) may send it. Others learn of the limit
    // before any of the body is read.
    const bool mayOutgrow = framing.chunked || (framing.hasLength && framing.length > m_limits.maxGatheredBody);
    connection->longBody = mayOutgrow && mayHaveLongBody(head, headLength);
    if (mayOutgrow && !connection->longBody && !framing.chunked)
    {
        // The body still to come: what the head announced less what came with it.
        const std::size_t arrived = head.size() - std::min(head.size(), headLength);
        refuse(connection, "413 Payload Too Large", "body longer than allowed",
               framing.length - std::min<std::uint64_t>(framing.length, arrived));
        return false;
    }
    connection->headLength = headLength;
    connection->chunked = framing.chunked;
    if (framing.chunked)
    {
        connection->bodyLength = m_limits.maxGatheredBody;
        connection->paceBudget = UINT64_MAX;
    }
    else
    {
        connection->bodyLength =
            static_cast<std::size_t>(std::min<std::uint64_t>(framing.length, m_limits.maxGatheredBody));
        connection->paceBudget = framing.length == 0 ? 0 : headLength + framing.length;
    }
    connection->phase = Phase::Body;
    connection->deadline = Clock::now() + std::chrono::microseconds(m_limits.bodyPause.totalMicroseconds());
    return true;
}

bool WebFrontServer::mayHaveLongBody(const std::string& head, std::size_t headLength) const
{
    if (!m_longBodyCheck)
        return false;
    try
    {
        std::istringstream in(head.substr(0, headLength));
        Poco::Net::HTTPRequest request;
        request.read(in);
        return m_longBodyCheck(request);
    }
    catch (const Poco::Exception&)
    {
        // A head the library can't read is refused by the handler's parser.
        return false;
    }
}

bool WebFrontServer::bodyGathered(const Connection& connection) const
{
    if (connection.head.size() >= connection.headLength + connection.bodyLength)
        return true;
    return connection.chunked && chunkedBodyEnded(connection.head, connection.headLength);
}

void WebFrontServer::refuse(const ConnectionPtr& connection, const char* statusLine, const char* why,
                            std::uint64_t rest)
{
    const std::string reply =
        std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    try
    {
        // A fresh connection's send buffer takes these few bytes at once.
        connection->socket->sendBytes(reply.data(), static_cast<int>(reply.size()));
        connection->socket->shutdownSend();
    }
    catch (const Poco::Exception&)
    {
        // The client is gone or does not read: it is closed all the same.
        closeWaiting(connection, why);
        return;
    }
    KIV_COMP_TRACE(KIV_COMP_WEBSVR, "Refused a request from " + connection->host + ": " + why);
    connection->drainRest = rest;
    connection->rawDrain = false;
    connection->phase = Phase::Draining;
    startDrain(connection, m_limits.refusedDrainTime);
    drain(connection);
}

void WebFrontServer::startDrain(const ConnectionPtr& connection, const Poco::Timespan& bound)
{
    // Closed with the rest of a body unread, the connection would be reset,
    // and a client still sending would lose the answer: what it sends is
    // dropped until it closes or its body has come, within bounds.
    leaveIdle(connection);
    connection->head.clear();
    connection->drained = 0;
    connection->drainSince = ++m_drainSequence;
    m_drainOrder[connection->drainSince] = connection;
    const Clock::time_point now = Clock::now();
    connection->drainEnd = now + std::chrono::microseconds(bound.totalMicroseconds());
    connection->deadline =
        std::min(connection->drainEnd, now + std::chrono::microseconds(m_limits.bodyPause.totalMicroseconds()));
}

void WebFrontServer::drain(const ConnectionPtr& connection)
{
    // Read in one bounded step, so that a fast sender cannot hold the front.
    const std::size_t limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(connection->drainRest, connection->rawDrain ? kRawDrainStep : 64 * 1024));
    FrontSocketImpl::Step step = FrontSocketImpl::Step::Done;
    std::size_t got = 0;
    if (limit > 0 && connection->rawDrain)
        step = dropFromShutConnection(connection->fd, got, limit);
    else if (limit > 0)
    {
        std::string dropped;
        step = connection->socket->readAvailable(dropped, limit);
        got = dropped.size();
    }
    connection->drained += got;
    if (connection->drainRest != kUnknownRest)
        connection->drainRest -= std::min<std::uint64_t>(connection->drainRest, got);
    if (step == FrontSocketImpl::Step::Closed)
        closeWaiting(connection, "refused, closed by the client");
    else if (connection->drainRest == 0)
        closeWaiting(connection, "refused, its body has come");
    else if (connection->drained > m_limits.maxDrained)
        closeWaiting(connection, "refused, its body goes on too long");
    else
    {
        if (got > 0)
        {
            // As a body: every byte buys time at the lowest rate, never more
            // than one pause ahead, and never past the drain's end.
            const Clock::time_point now = Clock::now();
            const auto bought = std::chrono::microseconds(static_cast<long long>(
                static_cast<double>(got) * 1000000.0 / static_cast<double>(m_limits.minBodyRate)));
            connection->deadline =
                std::min({connection->deadline + bought,
                          now + std::chrono::microseconds(m_limits.bodyPause.totalMicroseconds()), connection->drainEnd});
        }
        connection->wantWrite = step == FrontSocketImpl::Step::WantWrite;
    }
}

void WebFrontServer::closeWaiting(const ConnectionPtr& connection, const char* why)
{
    KIV_COMP_TRACE(KIV_COMP_WEBSVR, "Closing connection from " + connection->host + ": " + why);
    leaveIdle(connection);
    leaveDrain(connection);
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

WebFrontServer::ConnectionPtr WebFrontServer::takeReady(bool& longBody)
{
    // Under m_mutex. Requests from an address that already holds its share
    // of the handler threads wait in the queue, so that one address cannot
    // take every thread however it sends; so do long bodies beyond theirs,
    // so that uploads, however many addresses send them, leave threads for
    // pages and sign-ins.
    const std::size_t share = m_limits.maxHandlersPerAddress != 0
                                  ? m_limits.maxHandlersPerAddress
                                  : std::max<std::size_t>(1, static_cast<std::size_t>(m_limits.threads) / 4);
    const std::size_t longShare = m_limits.maxLongBodyHandlers != 0
                                      ? m_limits.maxLongBodyHandlers
                                      : std::max<std::size_t>(1, static_cast<std::size_t>(m_limits.threads) * 3 / 4);
    for (auto it = m_ready.begin(); it != m_ready.end(); ++it)
    {
        auto held = m_handlersPerAddress.find((*it)->host);
        if (held != m_handlersPerAddress.end() && held->second >= share)
            continue;
        // A first frame's hand-over reads no body.
        const bool thisLong = (*it)->longBody && !(*it)->firstFrameDone;
        if (thisLong && m_longBodyHandlers >= longShare)
            continue;
        ConnectionPtr connection = *it;
        m_ready.erase(it);
        ++m_handlersPerAddress[connection->host];
        m_inHandler.insert(connection->socket.get());
        longBody = thisLong;
        if (longBody)
            ++m_longBodyHandlers;
        return connection;
    }
    return nullptr;
}

void WebFrontServer::runHandler()
{
    for (;;)
    {
        ConnectionPtr connection;
        bool longBody = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_readyCondition.wait(lock, [this, &connection, &longBody] {
                if (m_stopping && m_ready.empty())
                    return true;
                connection = takeReady(longBody);
                return connection != nullptr || m_stopping;
            });
            if (!connection)
                return;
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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inHandler.erase(connection->socket.get());
            auto held = m_handlersPerAddress.find(connection->host);
            if (held != m_handlersPerAddress.end() && --held->second == 0)
                m_handlersPerAddress.erase(held);
            if (longBody)
                --m_longBodyHandlers;
        }
        // A request of this address may have waited for the thread.
        m_readyCondition.notify_all();
    }
}

void WebFrontServer::serve(const ConnectionPtr& connection)
{
    if (connection->replyDue)
    {
        sendHeldReply(connection);
        return;
    }
    if (connection->firstFrameDone)
    {
        // The socket belongs to its WebSocket now: no longer ours to count.
        FirstFrameHandler then = std::move(connection->afterFirstFrame);
        connection->afterFirstFrame = nullptr;
        connection->firstFrameDone = false;
        connection->socket->setBlocking(true);
        release(connection->host);
        try
        {
            then(connection->firstFrame);
        }
        catch (const std::exception& e)
        {
            KivLogger::error(std::string("WebSocket hand-over ended: ") + e.what());
        }
        return;
    }
    Poco::Net::StreamSocket socket(connection->socket.duplicate());
    socket.setSendTimeout(m_limits.readTimeout);
    FrontSession session(socket, m_params);
    // Starts the session's keep-alive count; the head is already here.
    session.hasMoreRequests();
    // The part of a body that the front did not gather comes paced.
    connection->socket->paceReads(connection->paceBudget, m_limits.minBodyRate, m_limits.bodyPause);
    connection->replyDelay = 0;
    t_serving = connection.get();
    t_session = &session;
    const bool served = handleOne(session);
    t_serving = nullptr;
    t_session = nullptr;
    // Before the pace is reset: it counts what the handler read of the request.
    const std::uint64_t rest = unreadRest(*connection);
    connection->socket->paceReads(0, m_limits.minBodyRate, m_limits.bodyPause);
    if (connection->replyDelay > 0)
    {
        connection->drainRest = rest;
        holdReply(connection, session, served);
        return;
    }
    if (connection->afterFirstFrame)
    {
        // Upgraded: the front waits for the first frame, counted as before.
        connection->phase = Phase::FirstFrame;
        connection->head = connection->socket->takeReadAhead();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_returned.push_back(connection);
        }
        wakeFront();
        return;
    }
    if (!session.socket().impl()->initialized())
    {
        // Taken over by its handler (a WebSocket): no longer ours to count.
        release(connection->host);
        return;
    }
    bool keep = served && session.getKeepAlive();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An ending server takes no next request on the connection.
        keep = keep && !m_stopping && !m_ending;
    }
    if (!keep)
    {
        if (rest > 0)
        {
            session.detachSocket();
            if (drainAfterReply(connection, rest))
                return;
        }
        // Otherwise the session closes the socket as it goes.
        release(connection->host);
        return;
    }
    connection->head = session.takeBuffered() + connection->socket->takeReadAhead();
    session.detachSocket();
    giveBack(connection);
}

std::uint64_t WebFrontServer::unreadRest(const Connection& connection) const
{
    // A chunked body's end is only known to its reader.
    if (connection.chunked)
        return kUnknownRest;
    // What the pace has not seen read, less what the front read ahead: the
    // bytes of the request that are still to come over the connection.
    const std::uint64_t left = connection.socket->paceLeft();
    return left - std::min<std::uint64_t>(left, connection.socket->readAheadSize());
}

bool WebFrontServer::drainAfterReply(const ConnectionPtr& connection, std::uint64_t rest)
{
    // The handler returned with the request's body still coming: the front
    // drains it after the answer, holding no handler thread. False when the
    // connection is closed instead.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
        {
            connection->socket->close();
            return false;
        }
    }
    // Half-closed, the client sees the answer end at once. Not when the
    // reading side was shut: the kernel resets a connection that is shut
    // both ways as soon as more data comes.
    connection->rawDrain = connection->socket->readShut();
    try
    {
        if (!connection->rawDrain)
            connection->socket->shutdownSend();
    }
    catch (const Poco::Exception&)
    {
        // The client is gone.
        connection->socket->close();
        return false;
    }
    connection->socket->takeReadAhead();
    // Past the TLS layer only bytes on the wire are counted, more than the
    // body's: the client's close ends it instead.
    connection->drainRest = connection->rawDrain && connection->socket->secure() ? kUnknownRest : rest;
    connection->phase = Phase::Draining;
    KIV_COMP_TRACE(KIV_COMP_WEBSVR, "Draining the rest of a refused request from " + connection->host);
    giveBack(connection);
    return true;
}

void WebFrontServer::giveBack(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_returned.push_back(connection);
    }
    wakeFront();
}

void WebFrontServer::holdReply(const ConnectionPtr& connection, Poco::Net::HTTPServerSession& session, bool served)
{
    // The reply waits on the front; the connection stays ours, to send it.
    connection->heldReply = connection->socket->takeHeld();
    connection->keepAfterReply = served && session.getKeepAlive() && session.socket().impl()->initialized();
    connection->head = connection->keepAfterReply
                           ? static_cast<FrontSession&>(session).takeBuffered() + connection->socket->takeReadAhead()
                           : "";
    session.detachSocket();
    connection->phase = Phase::Delayed;
    giveBack(connection);
}

void WebFrontServer::sendHeldReply(const ConnectionPtr& connection)
{
    connection->replyDue = false;
    const std::string reply = std::move(connection->heldReply);
    connection->heldReply.clear();
    bool keep = connection->keepAfterReply;
    bool sent = false;
    try
    {
        // A few hundred bytes: the send buffer takes them at once.
        connection->socket->setSendTimeout(m_limits.readTimeout);
        std::size_t done = 0;
        while (done < reply.size())
        {
            const int n = connection->socket->sendBytes(reply.data() + done, static_cast<int>(reply.size() - done));
            if (n <= 0)
                throw Poco::Net::ConnectionResetException("held reply");
            done += static_cast<std::size_t>(n);
        }
        sent = true;
    }
    catch (const Poco::Exception& e)
    {
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Held reply to " + connection->host + " not sent: " + e.displayText());
        keep = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keep = keep && !m_stopping && !m_ending;
    }
    if (!keep)
    {
        if (!sent || connection->drainRest == 0 || !drainAfterReply(connection, connection->drainRest))
        {
            connection->socket->close();
            release(connection->host);
        }
        return;
    }
    // Back to reading: the next request of a kept-alive connection (its
    // start may have come with the refused one) is read as any other.
    connection->phase = Phase::Reading;
    connection->head += connection->socket->takeReadAhead();
    giveBack(connection);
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
