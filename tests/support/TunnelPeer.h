#pragma once
// The far side of a tunnel for tests: a WebSocket that speaks the tunnel's
// frames (a 32-bit command and connection id, little-endian, then data), and
// a loopback TCP echo server for the local side.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel_test {

/// One tunnel frame as the peer sees it.
struct TunnelFrame
{
    uint32_t command = 0;
    uint32_t id = 0;
    std::string payload;
};

/// Tunnel frames over a client WebSocket. One thread may receive while
/// another sends.
class TunnelPeer
{
public:
    explicit TunnelPeer(std::unique_ptr<Poco::Net::WebSocket> socket);

    void send(uint32_t command, uint32_t id, const std::string& payload = std::string());
    /// Sends raw bytes as one binary frame (short or odd frames).
    void sendRaw(const std::string& bytes);
    /// The next data frame (ping and pong answered or skipped); false on a
    /// close, an error or when the deadline passes. lastOpcode tells which.
    bool receive(TunnelFrame& frame, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /// Waits for the next frame of that command (others are kept in skipped).
    bool receiveCommand(uint32_t command, TunnelFrame& frame,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /// True once the other side closed the WebSocket (or it failed).
    bool waitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /// Sends a ping with that payload and waits for its pong.
    bool ping(const std::string& payload, std::chrono::milliseconds deadline = std::chrono::seconds(10));

    Poco::Net::WebSocket& socket() { return *m_socket; }
    std::vector<TunnelFrame> skipped;

private:
    /// One WebSocket frame; -1 on time-out, flags set.
    int receiveOne(std::chrono::milliseconds left, int& flags);

    std::unique_ptr<Poco::Net::WebSocket> m_socket;
    std::vector<char> m_buffer;
    std::mutex m_sendMutex;
    bool m_closed = false;
    std::string m_pongPayload;
};

/// A TCP echo server on 127.0.0.1 at a port the system chose: one thread per
/// connection writes back what it reads until the peer closes.
class EchoServer
{
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    /// Connections whose peer closed.
    int ended() const { return m_ended.load(); }

private:
    void acceptLoop();

    Poco::Net::ServerSocket m_server;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_ended{0};
    std::mutex m_mutex;
    std::vector<Poco::Net::StreamSocket> m_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

/// A loopback port that was free a moment ago (bound and released).
uint16_t freeLoopbackPort();

/// Little-endian frame header followed by the payload.
std::string tunnelFrameBytes(uint32_t command, uint32_t id, const std::string& payload);

} // namespace tessel_test
