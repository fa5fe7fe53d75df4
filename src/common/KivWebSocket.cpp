#include "KivWebSocket.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <memory>

namespace kiv {

std::atomic<int32_t> KivWebSocket::s_socketIdCount{1};

KivWebSocket::KivWebSocket(Poco::Net::WebSocket* socket, bool videoSocket, bool audioSocket,
                           const std::string& clientID)
    : m_port(0), m_socket(socket), m_videoSocket(videoSocket), m_audioSocket(audioSocket), m_clientID(clientID),
      m_receiveTimedOut(false), m_shutDown(false), m_closed(false)
{
    m_socketID = "wSocket_" + std::to_string(s_socketIdCount.fetch_add(1));
    const Poco::Net::SocketAddress peer = m_socket->peerAddress();
    m_address = getAddressString(peer);
    m_host = getHostString(peer);
    m_port = peer.port();
}

KivWebSocket::~KivWebSocket()
{
    if (!m_closed)
    {
        m_socket->close();
        m_closed = true;
    }
    delete m_socket;
}

std::string KivWebSocket::id()
{
    return m_socketID;
}

std::string KivWebSocket::getSocketID()
{
    return m_socketID;
}

std::string KivWebSocket::getClientID()
{
    return m_clientID;
}

void KivWebSocket::setSessionToken(const std::string& token)
{
    m_sessionToken = token;
}

bool KivWebSocket::isLocalHost()
{
    return m_host == "127.0.0.1" || m_host == "::1";
}

void KivWebSocket::shutdown()
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_shutDown)
        return;
    m_socket->shutdown();
    KIV_DEBUG(id() + ": Shutdown of web socket done");
    m_shutDown = true;
}

void KivWebSocket::close(bool skipShutdown)
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_closed)
        return;
    if (!skipShutdown && !m_shutDown)
        shutdown();
    m_socket->close();
    m_closed = true;
}

int KivWebSocket::sendFrame(const void* data, int length)
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_closed || m_shutDown)
        return -1;
    return m_socket->sendFrame(data, length, Poco::Net::WebSocket::FRAME_TEXT);
}

int KivWebSocket::sendBinaryFrame(const void* data, unsigned long length)
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_closed || m_shutDown)
        return -1;
    return m_socket->sendFrame(data, static_cast<int>(length), Poco::Net::WebSocket::FRAME_BINARY);
}

int KivWebSocket::receiveFrame(void* buffer, int length)
{
    using Poco::Net::WebSocket;

    if (m_closed || m_shutDown)
        return -1;
    m_receiveTimedOut = false;

    int flags = 0;
    int n = 0;
    try
    {
        n = m_socket->receiveFrame(buffer, length, flags);
    }
    catch (const Poco::TimeoutException& e)
    {
        m_receiveTimedOut = true;
        // Raised by pointer: the receive threads tell the time-out apart by
        // this type, which no catch of Poco::Exception& swallows on the way.
        throw new Poco::TimeoutException(e);
    }

    const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
    if (opcode == WebSocket::FRAME_OP_CLOSE || n == 0)
    {
        KIV_DEBUG(id() + ": Connection shutdown by peer, received: " +
                  (opcode == WebSocket::FRAME_OP_CLOSE ? "CLOSE" : "zero length message"));
        m_shutDown = true;
        return -2;
    }
    if (n < 0)
        return -1;
    if (opcode == WebSocket::FRAME_OP_PONG)
    {
        KIV_TRACE("Ignoring FRAME_OP_PONG");
        return 0;
    }
    if (opcode == WebSocket::FRAME_OP_PING)
    {
        std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
        if (!m_closed && !m_shutDown)
            m_socket->sendFrame(buffer, n, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
        KIV_DEBUG("Send FRAME_OP_PONG");
        return 0;
    }
    return n;
}

void KivWebSocket::setSendTimeout(int ms)
{
    const int seconds = ms / 1000;
    const int micros = (ms % 1000) * 1000;
    KIV_TRACE(m_socketID + ": Setting send timeout " + std::to_string(seconds) + "s, " + std::to_string(micros) + "us");
    m_socket->setSendTimeout(Poco::Timespan(seconds, micros));
}

void KivWebSocket::setReceiveTimeout(int ms)
{
    const int seconds = ms / 1000;
    const int micros = (ms % 1000) * 1000;
    KIV_DEBUG(m_socketID + ": Setting receive timeout " + std::to_string(seconds) + "s, " + std::to_string(micros) +
              "us");
    m_socket->setReceiveTimeout(Poco::Timespan(seconds, micros));
}

std::string KivWebSocket::getHostString(const Poco::Net::SocketAddress& address)
{
    static const std::string mappedPrefix = "::ffff:";
    std::string host = address.host().toString();
    if (host.compare(0, mappedPrefix.size(), mappedPrefix) == 0)
        host.erase(0, mappedPrefix.size());
    return host;
}

std::string KivWebSocket::getAddressString(const Poco::Net::SocketAddress& address)
{
    return getHostString(address) + ":" + std::to_string(address.port());
}

uint16_t KivWebSocket::getPortNumber(const Poco::Net::SocketAddress& address)
{
    return address.port();
}

int receiveFrameOrTimeout(KivWebSocket& socket, void* buffer, int length, bool& timedOut)
{
    timedOut = false;
    try
    {
        return socket.receiveFrame(buffer, length);
    }
    catch (Poco::TimeoutException* e)
    {
        std::unique_ptr<Poco::TimeoutException> owned(e);
        timedOut = true;
        return -1;
    }
}

} // namespace kiv
