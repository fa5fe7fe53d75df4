/*
 * Relays local TCP connections over one WebSocket, each frame starting with a command and a
 * connection id. A single relay thread loops in work(): a pass applies the queued additions and
 * removals, waits on the sockets, then moves peer frames to local sockets and local bytes to the
 * peer. Other threads hand over connections through queues under m_mutex and rouse the relay with
 * a datagram to its own UDP socket. Removals wait for the next pass, so connection pointers stay
 * valid within one. The relay must be joined before the connections and the WebSocket are freed.
 */
#include "KivTunnelInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "KivTunnelConnection.h"
#include "KivTunnelLog.h"
#include "KivWebSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#define KIV_CP_FILE 120

namespace kiv {

namespace {

// Bounds the sleep of a pass to 125 ms when no socket stirs, so a state change is noticed even if
// a wake-up is lost.
constexpr long kSelectMicros = 125000;
// The connect runs on the relay thread, so the tunnel's other connections stand still for up to
// these 25 ms.
constexpr long kConnectMicros = 25000;
// How long a stop waits for the relay before it cuts the peer connection.
constexpr int kStopGraceMS = 250;

std::string errorText()
{
    return std::strerror(errno);
}

} // namespace

// Takes over webSocket, which the destructor closes and deletes. The thread is not started here,
// so that a derived class can finish its own setup first, as KivTunnelClientInterface does with
// its listener.
KivTunnelInterface::KivTunnelInterface(std::string clientId, std::string name, int type, int port,
                                       KivWebSocket* webSocket)
    : KivThread(false), m_port(port), m_webSocket(webSocket), m_clientId(std::move(clientId)), m_type(type)
{
    m_id = std::move(name);
    if (m_webSocket != nullptr)
    {
        m_peerHost = m_webSocket->m_host;
        m_webSocket->setSendTimeout(WRITE_DEADLINE_MS);
    }
    // Port 0 lets the system pick a free port, which wake() reads back through address(). The
    // non-blocking mode is what ends the loop in drainWakeSocket().
    m_wakeSocket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    m_wakeSocket.setBlocking(false);
}

KivTunnelInterface::~KivTunnelInterface()
{
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": KivTunnelInterface getting deleted");
    // The relay walks the table and uses the WebSocket, so it must have ended before either is
    // freed.
    stopRelay();
    m_pendingRemovals.clear();
    for (KivTunnelConnection* connection : m_connections)
        delete connection;
    m_connections.clear();
    for (KivTunnelConnection* connection : m_pendingConnections)
        delete connection;
    m_pendingConnections.clear();
    vhLog(Poco::Message::PRIO_INFORMATION, id() + ": Shutting down tunnel connection to " + m_peerHost);
    if (m_webSocket != nullptr)
    {
        try
        {
            m_webSocket->close(false);
        }
        catch (...)
        {
            // The peer may have gone first; the socket is freed either way.
        }
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Peer socket is shutdown");
        delete m_webSocket;
        m_webSocket = nullptr;
    }
}

std::string KivTunnelInterface::id()
{
    return m_id;
}

// Stops in two stages: a stop request with a wake-up, which ends a wait in select or poll, then a
// cut of the peer connection if the relay has not ended after 250 ms.
void KivTunnelInterface::stopRelay()
{
    if ((state() & THREAD_ACTIVE_MASK) != 0)
        stopThread(false, false);
    wake();
    if (!started() || joinThread(kStopGraceMS, false))
        return;
    // Still running: a write to a peer that reads nothing, which only its
    // deadline would end. Cutting the connection ends it now.
    if (m_webSocket != nullptr)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Relay busy writing to the peer, cutting the connection");
        ::shutdown(m_webSocket->m_socket->impl()->sockfd(), SHUT_RDWR);
    }
    // The shutdown leaves the WebSocket object in place, as the relay may still use it until this
    // join returns.
    joinThread(-1, false);
}

void KivTunnelInterface::requestStop()
{
    if ((state() & THREAD_ACTIVE_MASK) != 0)
        stopThread(false, false);
    wake();
}

// Writes both words with the lowest byte first, whatever the host's byte order. Connection id 258
// becomes the bytes 2, 1, 0, 0 at offsets 4 to 7.
void KivTunnelInterface::putHeader(char* at, uint32_t command, uint32_t connectionId)
{
    for (int i = 0; i < 4; ++i)
    {
        at[i] = static_cast<char>((command >> (8 * i)) & 0xFF);
        at[4 + i] = static_cast<char>((connectionId >> (8 * i)) & 0xFF);
    }
}

uint32_t KivTunnelInterface::getWord(const char* at)
{
    uint32_t value = 0;
    // Starts at the highest byte: 2, 1, 0, 0 yields 0, 0, 1 and then 1 * 256 + 2 = 258. The cast
    // to unsigned char keeps a byte such as 0xFF from being sign-extended over the upper bits.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// A datagram to the socket's own address makes it readable, which ends the relay's wait. The byte
// itself means nothing: the relay reads what to do from its state and the queues.
void KivTunnelInterface::wake()
{
    try
    {
        const char byte = 1;
        m_wakeSocket.sendTo(&byte, 1, m_wakeSocket.address());
    }
    catch (...)
    {
        // A full wake-up queue already wakes the relay.
    }
}

void KivTunnelInterface::drainWakeSocket()
{
    char drain[64];
    try
    {
        // Takes all queued wake-ups at once, since one drainPending() serves them all. Left in
        // place, they would make each select return immediately.
        while (m_wakeSocket.receiveBytes(drain, sizeof(drain)) > 0)
        {
        }
    }
    catch (const Poco::Exception&)
    {
        // Nothing more queued (the socket does not block).
    }
}

// Takes ownership in either case: an active relay gets the connection through the queue, otherwise
// it is deleted here, which closes its socket.
void KivTunnelInterface::addConnection(KivTunnelConnection* connection)
{
    {
        KivScopedLock lock(&m_mutex);
        if ((state() & THREAD_ACTIVE_MASK) != 0)
        {
            m_pendingConnections.push_back(connection);
            KIV_COMP_DEBUG(KIV_COMP_VH,
                           id() + ": Scheduling connection " + std::to_string(connection->m_id) + " to be added");
            // Null now means that the queue owns it. Once the lock is released the relay may free
            // the connection, so the pointer must not be used again.
            connection = nullptr;
        }
        else
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Shutting down, not scheduling connection " +
                                            std::to_string(connection->m_id) + " to be added");
        }
    }
    if (connection != nullptr)
        delete connection;
    else
        wake();
}

// Queues the id instead of deleting, since the current pass may still hold pointers into the
// table. No wake-up is needed for calls from the relay thread: its next pass drains the queue
// before it waits.
void KivTunnelInterface::removeConnection(unsigned int connectionId)
{
    KivScopedLock lock(&m_mutex);
    if ((state() & THREAD_ACTIVE_MASK) != 0)
    {
        m_pendingRemovals.push_back(connectionId);
        KIV_COMP_DEBUG(KIV_COMP_VH,
                       id() + ": Scheduling connection " + std::to_string(connectionId) + " to be removed");
    }
    else
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Shutting down, not scheduling connection " +
                                        std::to_string(connectionId) + " to be removed");
    }
}

void KivTunnelInterface::sendPeerUpdate(int command, int connectionId)
{
    const std::string idText = std::to_string(static_cast<uint32_t>(connectionId));
    if (command == TUNNEL_OPEN)
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Sending open to peer, connection " + idText);
    else if (command == TUNNEL_CLOSE)
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Sending close to peer, connection " + idText);
    else
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Sending " + std::to_string(command) + " to peer, connection " + idText);
    char frame[HEADER_SIZE];
    putHeader(frame, static_cast<uint32_t>(command), static_cast<uint32_t>(connectionId));
    // Stays -1 when the send throws, so an exception and a short write both stop the relay below.
    int sent = -1;
    try
    {
        sent = m_webSocket->sendBinaryFrame(frame, HEADER_SIZE);
    }
    catch (const Poco::Exception& e)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Send to peer failed: " + e.displayText());
    }
    if (sent != HEADER_SIZE)
    {
        vhLog(Poco::Message::PRIO_ERROR, id() + ": Can't send packet to peer, exiting ...");
        requestStopIfActive();
    }
}

void KivTunnelInterface::work()
{
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Started");
    // One buffer serves both directions, because each frame is fully handled before the next read
    // overwrites it.
    std::unique_ptr<char[]> buffer(new char[MAX_PAYLOAD + HEADER_SIZE]);
    while (state() == THREAD_RUNNING)
    {
        KIV_CHECKPOINT(this);
        pass(buffer.get());
    }
    KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Shutdown done");
}

void KivTunnelInterface::drainPending()
{
    KivScopedLock lock(&m_mutex);
    // An id without an entry is dropped without effect, which covers a connection queued for
    // removal twice in one pass.
    while (!m_pendingRemovals.empty())
    {
        const unsigned int removeId = m_pendingRemovals.front();
        m_pendingRemovals.pop_front();
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        {
            if ((*it)->m_id == removeId)
            {
                KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Removing connection " + std::to_string(removeId));
                delete *it;
                m_connections.erase(it);
                // The iterator is invalid after erase(), so the search has to end here.
                break;
            }
        }
    }
    while (!m_pendingConnections.empty())
    {
        KivTunnelConnection* connection = m_pendingConnections.front();
        m_pendingConnections.pop_front();
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Adding connection " + std::to_string(connection->m_id));
        // The open goes out before the socket enters the table and can be read, so it precedes any
        // data of this id. If the send fails, the connection is still added and the destructor
        // frees it.
        sendPeerUpdate(TUNNEL_OPEN, static_cast<int>(connection->m_id));
        m_connections.push_front(connection);
    }
}

// Searches without m_mutex: the lock guards the queues, while the table belongs to the relay
// thread as long as that runs.
KivTunnelConnection* KivTunnelInterface::findConnection(uint32_t connectionId)
{
    for (KivTunnelConnection* connection : m_connections)
        if (connection->m_id == connectionId)
            return connection;
    return nullptr;
}

// For a connection that ends on this side. A close that comes from the peer goes straight to
// removeConnection() and is not echoed.
void KivTunnelInterface::closeLocal(uint32_t connectionId)
{
    sendPeerUpdate(TUNNEL_CLOSE, static_cast<int>(connectionId));
    removeConnection(connectionId);
}

void KivTunnelInterface::pass(char* buffer)
{
    drainPending();

    // Rebuilt in each pass, since select() strips the lists down to the sockets that are ready.
    Poco::Net::Socket::SocketList readList;
    Poco::Net::Socket::SocketList writeList;
    Poco::Net::Socket::SocketList exceptList;
    readList.push_back(*m_webSocket->m_socket);
    readList.push_back(m_wakeSocket);
    exceptList.push_back(*m_webSocket->m_socket);
    for (KivTunnelConnection* connection : m_connections)
    {
        readList.push_back(connection->m_socket);
        exceptList.push_back(connection->m_socket);
    }
    // A TLS layer may hold whole frames already read from the socket, which
    // select cannot see: then the wait is skipped and the peer read.
    bool peerPending = false;
    try
    {
        peerPending = m_webSocket->m_socket->secure() && m_webSocket->m_socket->available() > 0;
    }
    catch (const Poco::Exception&)
    {
        peerPending = false;
    }
    int result = 0;
    try
    {
        result = Poco::Net::Socket::select(readList, writeList, exceptList,
                                           Poco::Timespan(0, peerPending ? 0 : kSelectMicros));
    }
    catch (const Poco::Exception& e)
    {
        vhLog(Poco::Message::PRIO_ERROR, id() + ": Select on sockets failed '" + e.displayText() + "', exiting ...");
        requestStopIfActive();
        return;
    }
    // A stop that came during the wait ends the pass before more data is moved.
    if (state() != THREAD_RUNNING)
        return;
    if (peerPending)
    {
        // The peer's bytes may sit in the TLS layer while select reports nothing, so the socket is
        // added by hand. It must not be listed twice: a second readPeer() could wait for a frame
        // that has not come.
        bool listed = false;
        for (const Poco::Net::Socket& socket : readList)
            listed = listed || socket == *m_webSocket->m_socket;
        if (!listed)
            readList.insert(readList.begin(), *m_webSocket->m_socket);
    }

    int index = 0;
    for (const Poco::Net::Socket& socket : exceptList)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Select returned exception " + std::to_string(index) +
                                        ", ret val =  " + std::to_string(result) + ", '" + errorText() + "'");
        ++index;
        // Losing the peer ends the whole tunnel, while a failed local socket ends just its own
        // connection.
        if (socket == *m_webSocket->m_socket)
        {
            vhLog(Poco::Message::PRIO_ERROR, id() + ": Connection to peer closed, exiting");
            requestStopIfActive();
            continue;
        }
        for (KivTunnelConnection* connection : m_connections)
        {
            if (connection->m_socket == socket)
            {
                KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Local connection closed: " + std::to_string(connection->m_id));
                closeLocal(connection->m_id);
                break;
            }
        }
    }

    for (const Poco::Net::Socket& socket : readList)
    {
        if (socket == *m_webSocket->m_socket)
        {
            if (!readPeer(buffer))
                return;
            continue;
        }
        if (socket == m_wakeSocket)
        {
            drainWakeSocket();
            continue;
        }
        // A connection that readPeer() has just opened is in the table but not in readList, so its
        // first read comes in the next pass.
        for (KivTunnelConnection* connection : m_connections)
        {
            if (connection->m_socket == socket)
            {
                readLocal(connection, buffer);
                break;
            }
        }
    }
}

bool KivTunnelInterface::readPeer(char* buffer)
{
    int length = 0;
    bool timedOut = false;
    try
    {
        length = receiveFrameOrTimeout(*m_webSocket, buffer, MAX_RECEIVE, timedOut);
    }
    catch (const Poco::Exception& e)
    {
        // A broken connection or an oversized frame: the peer is gone for us.
        vhLog(Poco::Message::PRIO_ERROR, id() + ": Error reading remote data: " + e.displayText() + ", exiting");
        requestStopIfActive();
        return false;
    }
    if (length < 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Error reading remote data: recv returned " + std::to_string(length) +
                                        ", reason ('" + (timedOut ? std::string("time-out") : errorText()) +
                                        "'), exiting. ");
        requestStopIfActive();
        return false;
    }
    if (length == 0)
    {
        // A ping (answered by the WebSocket layer) or a pong: no data.
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Control frame from peer, no data");
        return true;
    }
    // Both header words must be present before handlePeerFrame() reads them. A short frame is
    // skipped and the relay goes on.
    if (length < HEADER_SIZE)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Dropping short frame of " + std::to_string(length) + " bytes");
        return true;
    }
    handlePeerFrame(buffer, length);
    return true;
}

void KivTunnelInterface::handlePeerFrame(char* buffer, int length)
{
    const uint32_t command = getWord(buffer);
    const uint32_t connectionId = getWord(buffer + 4);
    switch (command)
    {
    case TUNNEL_CLOSE:
        vhLog(Poco::Message::PRIO_INFORMATION,
              id() + ": Close tunnel cmd from " + m_peerHost + ", id " + std::to_string(connectionId));
        removeConnection(connectionId);
        return;
    case TUNNEL_OPEN:
        vhLog(Poco::Message::PRIO_INFORMATION,
              id() + ": Open tunnel request from " + m_peerHost + ", id " + std::to_string(connectionId));
        openLocal(connectionId);
        return;
    case TUNNEL_DATA:
    {
        // Data may still be under way when the local side has closed. Without an entry it is
        // dropped and the peer gets no answer.
        KivTunnelConnection* connection = findConnection(connectionId);
        if (connection == nullptr)
            return;
        // A frame that is only a header gives 0, which writeLocal() accepts without sending.
        const int payload = length - HEADER_SIZE;
        connection->m_packetsReceived += 1;
        connection->m_bytesReceived += static_cast<uint64_t>(payload);
        if (!writeLocal(connection, buffer + HEADER_SIZE, payload))
            closeLocal(connectionId);
        return;
    }
    default:
        return;
    }
}

bool KivTunnelInterface::writeLocal(KivTunnelConnection* connection, const char* data, int length)
{
    const int fd = connection->m_socket.impl()->sockfd();
    // One deadline covers the whole payload; partial progress does not extend it.
    const uint64_t deadline = getTickCount() + WRITE_DEADLINE_MS;
    int written = 0;
    while (written < length)
    {
        // Never a blocking send: it would wait for the reader without limit.
        const ssize_t n =
            ::send(fd, data + written, static_cast<size_t>(length - written), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket buffer is the error worth waiting for. Others, and a return of 0, give the
        // connection up.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        {
            KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Error writing local data to " + std::to_string(connection->m_id) +
                                            ": " + errorText());
            return false;
        }
        // Past this check deadline - now is positive; a negative timeout would make poll() wait
        // without limit.
        const uint64_t now = getTickCount();
        if (now >= deadline)
        {
            vhLog(Poco::Message::PRIO_WARNING, id() + ": Local connection " + std::to_string(connection->m_id) +
                                                   " takes no data for " + std::to_string(WRITE_DEADLINE_MS) +
                                                   " ms, closing it");
            return false;
        }
        // The wake-up socket ends the wait too, so that a stop is not held up.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {m_wakeSocket.impl()->sockfd(), POLLIN, 0}};
        ::poll(waits, 2, static_cast<int>(deadline - now));
        if (state() != THREAD_RUNNING)
            return false;
        // Left queued, the datagram would make each further poll() return at once and this loop
        // spin. Taking it loses no work, as the next pass looks at the queues anyway.
        if ((waits[1].revents & POLLIN) != 0)
            drainWakeSocket();
    }
    return true;
}

// Serves the peer's open by connecting to the local port. Success is not answered; a failure is,
// with a close for the same id.
void KivTunnelInterface::openLocal(uint32_t connectionId)
{
    const Poco::Net::SocketAddress address("127.0.0.1", static_cast<Poco::UInt16>(m_port));
    Poco::Net::StreamSocket socket;
    try
    {
        socket.connect(address, Poco::Timespan(0, kConnectMicros));
    }
    catch (...)
    {
        vhLog(Poco::Message::PRIO_NOTICE, id() + ": Can't connect locally to server (" + address.toString() + ")");
        sendPeerUpdate(TUNNEL_CLOSE, static_cast<int>(connectionId));
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_VH,
                   id() + ": Connected " + std::to_string(connectionId) + " to local socket " + address.toString());
    try
    {
        socket.setNoDelay(true);
    }
    catch (const Poco::Exception&)
    {
        // Only latency depends on it.
    }
    // Skips the queue, since this is the relay thread and no loop over the table is under way.
    m_connections.push_front(new KivTunnelConnection(socket, connectionId, id()));
}

void KivTunnelInterface::readLocal(KivTunnelConnection* connection, char* buffer)
{
    int n = -1;
    try
    {
        // The space left in front takes the header, so both go out as one frame without a copy.
        n = connection->m_socket.receiveBytes(buffer + HEADER_SIZE, MAX_PAYLOAD);
    }
    catch (const Poco::Exception& e)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Error reading local data: " + e.displayText());
        n = -1;
    }
    if (n < 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Error reading local data: recv returned " + std::to_string(n));
        closeLocal(connection->m_id);
        return;
    }
    // Zero bytes means that the local program has finished sending. The connection is then closed
    // in both directions.
    if (n == 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH,
                       id() + ": Local shutdownd, closing local connection: " + std::to_string(connection->m_id));
        closeLocal(connection->m_id);
        return;
    }
    // Counted before the send, so the logged totals include a frame whose send fails.
    connection->m_packetsSent += 1;
    connection->m_bytesSent += static_cast<uint64_t>(n);
    putHeader(buffer, TUNNEL_DATA, connection->m_id);
    int sent = -1;
    try
    {
        sent = m_webSocket->sendBinaryFrame(buffer, static_cast<unsigned long>(n + HEADER_SIZE));
    }
    catch (const Poco::Exception& e)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Send to peer failed: " + e.displayText());
    }
    if (sent != n + HEADER_SIZE)
    {
        KIV_COMP_DEBUG(KIV_COMP_VH, id() + ": Error sending data, peer connection closed, exiting ...");
        requestStopIfActive();
    }
}

} // namespace kiv
