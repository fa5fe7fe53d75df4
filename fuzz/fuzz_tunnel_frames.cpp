// Tunnel frames from the peer: a running server end of a tunnel over a real
// loopback WebSocket, whose local side is a listener that takes every
// connection. Input: frames, each a 16-bit little-endian length and that
// many bytes (a 32-bit command and connection id, then data, or anything
// shorter). After each input the target closes the connections it opened
// and the relay must still answer a ping: a frame that stops or stalls it
// is a fault.

#include "FuzzSupport.h"

#include "KivThread.h"
#include "KivTunnelServerInterface.h"
#include "KivWebSocket.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using Poco::Net::WebSocket;

namespace {

/// Hands the server side of each WebSocket upgrade to the target.
class Upgrades
{
public:
    void put(WebSocket* socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_socket = socket;
        m_cond.notify_all();
    }
    WebSocket* take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_socket != nullptr; });
        WebSocket* socket = m_socket;
        m_socket = nullptr;
        return socket;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    WebSocket* m_socket = nullptr;
};

Upgrades s_upgrades;

class UpgradeHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        s_upgrades.put(new WebSocket(request, response));
    }
};

class UpgradeFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new UpgradeHandler;
    }
};

/// The local service behind the tunnel: accepts and holds connections, which
/// the target closes after each input.
class LocalSink
{
public:
    LocalSink()
    {
        m_server.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
        m_server.listen(64);
        m_thread = std::thread([this] { run(); });
    }
    uint16_t port() const { return m_server.address().port(); }
    void closeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Poco::Net::StreamSocket& socket : m_accepted)
            socket.close();
        m_accepted.clear();
    }

private:
    void run()
    {
        for (;;)
        {
            Poco::Net::StreamSocket socket = m_server.acceptConnection();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepted.push_back(socket);
        }
    }

    Poco::Net::ServerSocket m_server;
    std::mutex m_mutex;
    std::vector<Poco::Net::StreamSocket> m_accepted;
    std::thread m_thread;
};

Poco::Net::HTTPServer* s_http = nullptr;
LocalSink* s_sink = nullptr;
WebSocket* s_peer = nullptr;
KivTunnelServerInterface* s_tunnel = nullptr;
std::vector<char> s_receive(2 * 1048576);

void connectTunnel()
{
    Poco::Net::HTTPClientSession session("127.0.0.1", s_http->port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/tunnel", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    s_peer = new WebSocket(session, request, response);
    s_peer->setReceiveTimeout(Poco::Timespan(10, 0));
    WebSocket* serverSide = s_upgrades.take();
    if (serverSide == nullptr)
        std::abort();
    serverSide->setReceiveTimeout(Poco::Timespan(30, 0));
    s_tunnel = new KivTunnelServerInterface("Client_fz", "VHTun-fuzz", s_sink->port(),
                                            new KivWebSocket(serverSide, false, false, "Client_fz"));
}

std::string header(uint32_t command, uint32_t id)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<char>((command >> (8 * i)) & 0xFF);
        bytes[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    return bytes;
}

uint32_t word(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// True once the relay answered a ping; frames it sent before (local data,
// opens and closes) are read on the way.
bool relayAnswers()
{
    const std::string payload = "sync";
    s_peer->sendFrame(payload.data(), static_cast<int>(payload.size()),
                      WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PING);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < end)
    {
        int flags = 0;
        int n = -1;
        try
        {
            n = s_peer->receiveFrame(s_receive.data(), static_cast<int>(s_receive.size()), flags);
        }
        catch (const std::exception&)
        {
            return false;
        }
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        if (opcode == WebSocket::FRAME_OP_CLOSE || (n == 0 && flags == 0))
            return false;
        if (opcode == WebSocket::FRAME_OP_PONG && std::string(s_receive.data(), static_cast<size_t>(n)) == payload)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    s_sink = new LocalSink;
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(2);
    s_http = new Poco::Net::HTTPServer(new UpgradeFactory,
                                       Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)), params);
    s_http->start();
    connectTunnel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::set<uint32_t> opened;
    size_t at = 0;
    while (at + 2 <= size)
    {
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        const std::string frame(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        // An empty frame is the peer's way to end the tunnel.
        if (frame.empty())
            continue;
        if (frame.size() >= 8 && word(frame, 0) == KivTunnelInterface::TUNNEL_OPEN)
            opened.insert(word(frame, 4));
        s_peer->sendFrame(frame.data(), static_cast<int>(frame.size()), WebSocket::FRAME_BINARY);
    }
    for (uint32_t id : opened)
    {
        const std::string close = header(KivTunnelInterface::TUNNEL_CLOSE, id);
        s_peer->sendFrame(close.data(), static_cast<int>(close.size()), WebSocket::FRAME_BINARY);
    }
    if (!relayAnswers() || s_tunnel->state() != KivThread::THREAD_RUNNING)
    {
        std::fprintf(stderr, "tunnel relay stopped or stalled\n");
        std::abort();
    }
    s_sink->closeAll();
    return 0;
}
