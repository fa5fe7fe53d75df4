/*
 * Wraps one WebSocket so that one thread can receive while others send, and maps what happens on
 * the wire to simple result codes. Frames are read either by the library or, after readFramesFrom,
 * byte by byte from the stream with each header checked first; both ways then share the handling
 * of close, ping and pong in receiveFrame. Every write takes the write lock and looks at the
 * shut-down and closed flags inside it, except in the destructor. Once one of those flags is set,
 * sends and receives return -1 without touching the socket.
 */
#include "KivWebSocket.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <memory>

namespace kiv {

// fetch_add returns the old value, so the first socket is "wSocket_1" and sockets made at the same
// time on different threads get different numbers.
std::atomic<int32_t> KivWebSocket::s_socketIdCount{1};

// Works on the bytes so far and can be repeated as more arrive. Two bytes are enough to refuse a
// frame; the length and mask need the full header. For 0x81 0x85 it finds a final, masked text
// frame with 5 payload bytes and a header of 6. Pass a fresh header, because a problem text left
// from an earlier call would refuse the next frame too.
ClientFrameCheck checkClientFrame(const char* bytes, std::size_t size, std::uint64_t maxPayload,
                                  ClientFrameHeader& header)
{
    using Poco::Net::WebSocket;
    if (size < 2)
        return ClientFrameCheck::Incomplete;
    // Without the cast a byte over 0x7f could become a negative int and spoil the bit tests.
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    header.flags = first;
    const int opcode = first & WebSocket::FRAME_OP_BITMASK;
    const bool control = (opcode & 0x08) != 0;
    const std::uint64_t shortLength = second & 0x7f;
    if ((first & 0x70) != 0)
        header.problem = "reserved bits set";
    else if ((opcode > WebSocket::FRAME_OP_BINARY && opcode < WebSocket::FRAME_OP_CLOSE) ||
             opcode > WebSocket::FRAME_OP_PONG)
        header.problem = "reserved opcode";
    else if (control && (first & WebSocket::FRAME_FLAG_FIN) == 0)
        header.problem = "fragmented control frame";
    else if (control && shortLength > 125)
        header.problem = "control frame over 125 bytes";
    else if ((second & 0x80) == 0)
        header.problem = "unmasked frame from a client";
    if (!header.problem.empty())
        return ClientFrameCheck::ProtocolError;
    // Short lengths 126 and 127 announce a length field of 2 or 8 bytes, so with the 4 mask bytes
    // a header has 6, 8 or 14 bytes.
    const std::size_t extra = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    header.headerLength = 2 + extra + 4;
    // headerLength is already set here, which tells receiveCheckedFrame how many bytes to fetch
    // next.
    if (size < header.headerLength)
        return ClientFrameCheck::Incomplete;
    header.payloadLength = shortLength;
    if (extra != 0)
    {
        // The length is sent with its highest byte first: 0x01 0x00 becomes 256.
        header.payloadLength = 0;
        for (std::size_t i = 0; i < extra; ++i)
            header.payloadLength = (header.payloadLength << 8) | static_cast<unsigned char>(bytes[2 + i]);
    }
    for (std::size_t i = 0; i < 4; ++i)
        header.mask[i] = static_cast<unsigned char>(bytes[2 + extra + i]);
    // Compared in 64 bits, before callers narrow the length to int.
    if (header.payloadLength > maxPayload)
    {
        header.problem = "payload of " + std::to_string(header.payloadLength) + " bytes";
        return ClientFrameCheck::TooLarge;
    }
    return ClientFrameCheck::Complete;
}

// The mask index starts at 0, so payload must point at the first payload byte of the frame.
// Applying the same mask twice gives the input back.
void unmaskPayload(char* payload, std::size_t length, const unsigned char mask[4])
{
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
}

// socket must be non-null and connected, because the peer's address is read at once and kept for
// log lines and isLocalHost.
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

// Sends no close frame; call close(false) first if the peer should get one. The write lock is not
// taken, so no other thread may still be using the object.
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

// POCO sockets are shared handles, so the copy reads from the same connection. Call it before the
// receive thread starts, as m_checkedFrames is a plain bool.
void KivWebSocket::readFramesFrom(const Poco::Net::StreamSocket& connection)
{
    m_connection = connection;
    m_checkedFrames = true;
}

int KivWebSocket::refuseFrame(Poco::UInt16 code, const std::string& problem)
{
    KivLogger::warning(id() + ": Closing on a frame no client may send: " + problem);
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    // Tested under the lock, since another thread may have sent the close frame in the meantime.
    if (!m_shutDown && !m_closed)
    {
        try
        {
            m_socket->shutdown(code, problem);
        }
        catch (const Poco::Exception&)
        {
            // The peer is gone already.
        }
    }
    // Set even when the close frame could not be sent, so that nothing more is written or read.
    m_shutDown = true;
    return -2;
}

// Leaves m_shutDown alone, because it would do nothing once the flag is set; receiveFrame sets it
// after this call.
void KivWebSocket::answerPeersEnd()
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_shutDown || m_closed)
        return;
    try
    {
        m_socket->shutdown(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
    }
    catch (const Poco::Exception&)
    {
        // The peer is gone already.
    }
}

// A stream may hand over fewer bytes than asked for, hence the loop. An end of the connection
// inside a frame is an error, unlike one between frames. A length of 0 reads nothing.
void KivWebSocket::receiveExactly(char* buffer, std::size_t length)
{
    std::size_t got = 0;
    while (got < length)
    {
        const int n = m_connection.receiveBytes(buffer + got, static_cast<int>(length - got));
        if (n <= 0)
            throw Poco::Net::WebSocketException("Incomplete frame received",
                                                Poco::Net::WebSocket::WS_ERR_INCOMPLETE_FRAME);
        got += static_cast<std::size_t>(n);
    }
}

// Returns the payload length, -2 after a refusal, or 0 with flags 0 when the connection ended
// before a frame began. An empty frame also gives 0, but its flags are not 0, and receiveFrame
// tells the two apart by that.
int KivWebSocket::receiveCheckedFrame(void* buffer, int length, int& flags)
{
    // The longest header: 2 bytes, 8 of extended length and 4 of mask.
    char header[14];
    int first = 0;
    try
    {
        // One byte is read on its own so that an end or reset between frames counts as a plain end
        // and not as an incomplete frame.
        first = m_connection.receiveBytes(header, 1);
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        first = 0;
    }
    if (first <= 0)
    {
        flags = 0;
        return 0;
    }
    std::size_t have = 1;
    ClientFrameHeader frame;
    ClientFrameCheck check = ClientFrameCheck::Incomplete;
    // Reads only what the header needs, for example 1, then 2, then 6 bytes, so the payload stays
    // in the stream. A negative length counts as 0 here; cast directly, it would become a huge
    // limit.
    while ((check = checkClientFrame(header, have, static_cast<std::uint64_t>(std::max(length, 0)), frame)) ==
           ClientFrameCheck::Incomplete)
    {
        const std::size_t want = have < 2 ? 2 : frame.headerLength;
        receiveExactly(header + have, want - have);
        have = want;
    }
    flags = frame.flags;
    if (check == ClientFrameCheck::ProtocolError)
        return refuseFrame(Poco::Net::WebSocket::WS_PROTOCOL_ERROR, frame.problem);
    // Passes through receiveFrame to its caller with the payload unread, so the stream no longer
    // stands at the start of a frame.
    if (check == ClientFrameCheck::TooLarge)
        throw Poco::Net::WebSocketException("Insufficient buffer for " + frame.problem,
                                            Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    char* payload = static_cast<char*>(buffer);
    receiveExactly(payload, static_cast<std::size_t>(frame.payloadLength));
    unmaskPayload(payload, static_cast<std::size_t>(frame.payloadLength), frame.mask);
    return static_cast<int>(frame.payloadLength);
}

// m_host has lost its "::ffff:" prefix by now, so a mapped IPv4 loopback address matches as well.
bool KivWebSocket::isLocalHost()
{
    return m_host == "127.0.0.1" || m_host == "::1";
}

void KivWebSocket::shutdown()
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_shutDown)
        return;
    // If this throws, m_shutDown stays false and the exception reaches the caller.
    m_socket->shutdown();
    KIV_DEBUG(id() + ": Shutdown of web socket done");
    m_shutDown = true;
}

void KivWebSocket::close(bool skipShutdown)
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    if (m_closed)
        return;
    // Takes the write lock a second time, which is why the mutex is recursive.
    if (!skipShutdown && !m_shutDown)
        shutdown();
    m_socket->close();
    m_closed = true;
}

int KivWebSocket::sendFrame(const void* data, int length)
{
    std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
    // Checked under the lock, so no data frame can follow the close frame.
    if (m_closed || m_shutDown)
        return -1;
    return m_socket->sendFrame(data, length, Poco::Net::WebSocket::FRAME_TEXT);
}

// length is narrowed to int for the library, so it must fit in one.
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
    // The flag describes the latest receive only.
    m_receiveTimedOut = false;

    int flags = 0;
    int n = 0;
    try
    {
        n = m_checkedFrames ? receiveCheckedFrame(buffer, length, flags)
                            : m_socket->receiveFrame(buffer, length, flags);
    }
    catch (const Poco::TimeoutException& e)
    {
        m_receiveTimedOut = true;
        // Raised by pointer: the receive threads tell the time-out apart by
        // this type, which no catch of Poco::Exception& swallows on the way.
        throw new Poco::TimeoutException(e);
    }

    // refuseFrame has already logged and answered; going on would report a refused text frame as
    // -1.
    if (n == -2 && m_shutDown)
        return -2;
    const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
    // The library reads a control frame of any length: answering one in
    // full would break the protocol.
    if ((opcode & 0x08) != 0 && n > 125)
        return refuseFrame(WebSocket::WS_PROTOCOL_ERROR, "control frame over 125 bytes");
    // A length of 0 counts as the end whatever the opcode, which is why the 0 returned further
    // down can only mean a ping or pong.
    if (opcode == WebSocket::FRAME_OP_CLOSE || n == 0)
    {
        KIV_DEBUG(id() + ": Connection shutdown by peer, received: " +
                  (opcode == WebSocket::FRAME_OP_CLOSE ? "CLOSE" : "zero length message"));
        // A frame that ends the connection is answered with the closing
        // handshake's frame (1000) before the socket closes; a connection
        // that simply ended (no frame at all) has nobody left to answer.
        if (flags != 0)
            answerPeersEnd();
        else
            m_endedWithoutClose = true;
        // Must follow answerPeersEnd, which sends nothing once this is set.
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
        // The pong is written by the receiving thread, so it needs the lock and a new look at the
        // flags like any other send. It carries the ping's payload back.
        std::lock_guard<std::recursive_mutex> lock(m_writeMutex);
        if (!m_closed && !m_shutDown)
            m_socket->sendFrame(buffer, n, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
        KIV_DEBUG("Send FRAME_OP_PONG");
        return 0;
    }
    // Text, binary or continuation data is left; the opcode and the FIN bit are not passed on.
    return n;
}

// 2500 ms becomes 2 s and 500000 us.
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

// A host shorter than the prefix simply compares unequal and is returned as it is.
std::string KivWebSocket::getHostString(const Poco::Net::SocketAddress& address)
{
    static const std::string mappedPrefix = "::ffff:";
    std::string host = address.host().toString();
    if (host.compare(0, mappedPrefix.size(), mappedPrefix) == 0)
        host.erase(0, mappedPrefix.size());
    return host;
}

// An IPv6 host gets no brackets, so the port is what follows the last colon.
std::string KivWebSocket::getAddressString(const Poco::Net::SocketAddress& address)
{
    return getHostString(address) + ":" + std::to_string(address.port());
}

uint16_t KivWebSocket::getPortNumber(const Poco::Net::SocketAddress& address)
{
    return address.port();
}

// -1 also means shut down or closed, so callers must look at timedOut before they give the socket
// up.
int receiveFrameOrTimeout(KivWebSocket& socket, void* buffer, int length, bool& timedOut)
{
    timedOut = false;
    try
    {
        return socket.receiveFrame(buffer, length);
    }
    catch (Poco::TimeoutException* e)
    {
        // Takes ownership of the exception raised by pointer, so it is freed on return.
        std::unique_ptr<Poco::TimeoutException> owned(e);
        timedOut = true;
        return -1;
    }
}

} // namespace kiv
