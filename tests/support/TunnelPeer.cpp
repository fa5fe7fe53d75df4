/*
 * Plays the far end of a tunnel over a WebSocket and offers a plain TCP echo server for the near
 * end. Outgoing frames pass through sendFrame() under m_sendMutex, including the pongs that
 * receive() sends, so one thread can send while another receives. Reading goes through
 * receiveOne(), which turns time-outs and failures into return values; the methods above it keep
 * one fixed end time and share m_closed and skipped. Only one thread may read at a time, because
 * m_buffer is shared and unguarded.
 */
#include "TunnelPeer.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

namespace tessel_test {

using Poco::Net::WebSocket;

std::string tunnelFrameBytes(uint32_t command, uint32_t id, const std::string& payload)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i)
    {
        // Byte i holds bits 8*i to 8*i+7, lowest first: command 0x01020304 becomes the bytes 04 03
        // 02 01, whatever the byte order of the machine.
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((command >> (8 * i)) & 0xFF);
        bytes[static_cast<std::size_t>(4 + i)] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    return bytes + payload;
}

TunnelPeer::TunnelPeer(std::unique_ptr<Poco::Net::WebSocket> socket)
    : m_socket(std::move(socket)), m_buffer(1048584 + 16)
{
    // The frame limit equals the buffer size, 1048584 + 16 = 1048600 bytes, so a frame within the
    // limit fits the buffer.
    m_socket->setMaxPayloadSize(static_cast<int>(m_buffer.size()));
}

void TunnelPeer::send(uint32_t command, uint32_t id, const std::string& payload)
{
    sendRaw(tunnelFrameBytes(command, id, payload));
}

void TunnelPeer::sendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_socket->sendFrame(bytes.data(), static_cast<int>(bytes.size()), WebSocket::FRAME_BINARY);
}

// Has three outcomes: -1 with flags 0 for a time-out, 0 with the close opcode for another POCO
// exception, or the frame's own size and flags. Only the second sets m_closed, so a caller can try
// again after a time-out.
int TunnelPeer::receiveOne(std::chrono::milliseconds left, int& flags)
{
    flags = 0;
    // This must come before setReceiveTimeout(), where a value of zero would mean waiting without
    // limit.
    if (left.count() <= 0)
        return -1;
    // Timespan takes seconds and microseconds, so 250 ms is passed as 250000.
    m_socket->setReceiveTimeout(Poco::Timespan(0, static_cast<long>(left.count()) * 1000));
    try
    {
        // TimeoutException derives from Poco::Exception, so its catch has to stand first or a
        // time-out would be taken for a close.
        return m_socket->receiveFrame(m_buffer.data(), static_cast<int>(m_buffer.size()), flags);
    }
    catch (const Poco::TimeoutException&)
    {
        return -1;
    }
    catch (const Poco::Exception&)
    {
        m_closed = true;
        flags = WebSocket::FRAME_OP_CLOSE;
        return 0;
    }
}

bool TunnelPeer::receive(TunnelFrame& frame, std::chrono::milliseconds deadline)
{
    // The end is fixed once, so a stream of pings or pongs cannot extend the wait. Less than a
    // millisecond left is cut to 0, which receiveOne() reports as a time-out.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!m_closed)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        int flags = 0;
        const int n = receiveOne(left, flags);
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        if (n < 0 && opcode == 0)
            return false;
        // A result of 0 bytes counts as a close unless it is a ping or pong, which may be empty.
        // An empty data frame therefore also ends the connection for this object.
        if (opcode == WebSocket::FRAME_OP_CLOSE ||
            (n == 0 && opcode != WebSocket::FRAME_OP_PING && opcode != WebSocket::FRAME_OP_PONG))
        {
            m_closed = true;
            return false;
        }
        if (opcode == WebSocket::FRAME_OP_PING)
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            // A pong has to carry the ping's payload back, so the n bytes just read are sent
            // unchanged.
            m_socket->sendFrame(m_buffer.data(), n, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
            continue;
        }
        if (opcode == WebSocket::FRAME_OP_PONG)
        {
            m_pongPayload.assign(m_buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        // A frame too short for the 8-byte header is consumed and gives false with m_closed
        // unchanged, so false alone doesn't prove a time-out or a close.
        if (n < 8)
            return false;
        // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen
        // to 0xFFFFFF80 and overwrite the higher bytes.
        frame.command = static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[0])) |
                        static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[1])) << 8 |
                        static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[2])) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[3])) << 24;
        frame.id = static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[4])) |
                   static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[5])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[6])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(m_buffer[7])) << 24;
        frame.payload.assign(m_buffer.data() + 8, static_cast<std::size_t>(n - 8));
        return true;
    }
    return false;
}

bool TunnelPeer::receiveCommand(uint32_t command, TunnelFrame& frame, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!receive(frame, left))
            return false;
        if (frame.command == command)
            return true;
        // Frames put aside here are not searched by later calls; a test that needs one must look
        // in skipped itself.
        skipped.push_back(frame);
    }
}

bool TunnelPeer::waitClosed(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    TunnelFrame frame;
    while (!m_closed && std::chrono::steady_clock::now() < end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Data still arriving before the close is kept for the test. A false result does not end
        // the loop by itself; m_closed or the clock does.
        if (receive(frame, left))
            skipped.push_back(frame);
    }
    return m_closed;
}

bool TunnelPeer::ping(const std::string& payload, std::chrono::milliseconds deadline)
{
    m_pongPayload.clear();
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_socket->sendFrame(payload.data(), static_cast<int>(payload.size()),
                            WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PING);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!m_closed && std::chrono::steady_clock::now() < end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        int flags = 0;
        const int n = receiveOne(left, flags);
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        // The first pong decides: a different payload gives false at once, without waiting for
        // another.
        if (opcode == WebSocket::FRAME_OP_PONG)
            return std::string(m_buffer.data(), static_cast<std::size_t>(n)) == payload;
        if (opcode == WebSocket::FRAME_OP_CLOSE)
        {
            m_closed = true;
            return false;
        }
        if (n >= 8 && opcode != WebSocket::FRAME_OP_PING)
        {
            TunnelFrame frame;
            frame.payload.assign(m_buffer.data() + 8, static_cast<std::size_t>(n - 8));
            skipped.push_back(frame);
        }
    }
    return false;
}

EchoServer::EchoServer()
{
    m_server.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    m_server.listen(128);
    m_port = m_server.address().port();
    // The thread starts last because acceptLoop() uses the listening socket and the other members.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

EchoServer::~EchoServer()
{
    // The order matters. Joining the accept thread first means no more sockets or threads are
    // added; shutting down the sockets then wakes threads blocked in receiveBytes(), and only
    // after that can they be joined.
    m_stop = true;
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& socket : m_sockets)
        {
            try
            {
                socket.shutdown();
            }
            catch (...)
            {
            }
        }
    }
    for (auto& thread : m_threads)
        thread.join();
}

void EchoServer::acceptLoop()
{
    while (!m_stop)
    {
        // The wait ends after 50 ms at the latest, so that m_stop is noticed even when nobody
        // connects.
        if (!m_server.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket socket = m_server.acceptConnection();
        m_accepted.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The stored socket and the one captured by the thread are handles to the same connection,
        // which is how the destructor's shutdown() reaches a blocked read.
        m_sockets.push_back(socket);
        m_threads.emplace_back([this, socket]() mutable {
            std::vector<char> buffer(65536);
            try
            {
                while (true)
                {
                    const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                    if (n <= 0)
                        break;
                    int sent = 0;
                    // sendBytes() may take only part of the data, so the loop goes on from the
                    // first unsent byte until all n are out.
                    while (sent < n)
                        sent += socket.sendBytes(buffer.data() + sent, n - sent);
                }
            }
            catch (const Poco::Exception&)
            {
            }
            // Reached after a POCO exception as well as after a normal end, so connections that
            // failed are counted too.
            m_ended.fetch_add(1);
        });
    }
}

uint16_t freeLoopbackPort()
{
    // Only binds and does not listen; the port is released when probe goes out of scope, so
    // another process may take it before the caller does.
    Poco::Net::ServerSocket probe;
    probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

} // namespace tessel_test
