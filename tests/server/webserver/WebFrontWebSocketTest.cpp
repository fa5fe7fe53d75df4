// WebSockets at the listener: upgrades that never send their first frame hold
// no handler thread and count against their address's cap; frames that no
// client may send (unmasked, control frames over 125 bytes) are answered with
// close code 1002, before and after the first frame.

#include "AuthTestHelpers.h"
#include "FakeServerExchange.h"
#include "KivWebSocket.h"
#include "ResourceTicket.h"
#include "ServerSocketEvent.h"
#include "UserSession.h"
#include "WebFrontTestSupport.h"
#include "WebSocketRequestHandler.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace kiv;
using web_front_test::closedByServerWithin;
using web_front_test::loopback;

namespace {

/// Keeps the sockets the entry hands over, and frees them at the end.
class SocketSink
{
public:
    SocketSink()
    {
        WebSocketRequestHandler::setEventPoster([this](BaseInternalEvent* event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            return true;
        });
    }
    ~SocketSink()
    {
        WebSocketRequestHandler::setEventPoster(nullptr);
        for (BaseInternalEvent* event : m_events)
        {
            if (auto* socketEvent = dynamic_cast<ServerSocketEvent*>(event))
                delete socketEvent->m_socket;
            event->release();
        }
    }
    KivWebSocket* socket(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_events.size())
            return nullptr;
        auto* event = dynamic_cast<ServerSocketEvent*>(m_events[index]);
        return event != nullptr ? event->m_socket : nullptr;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }

private:
    std::mutex m_mutex;
    std::vector<BaseInternalEvent*> m_events;
};

/// A signed-in user's session cookie.
/// A signed-in session's cookie header; sessionID receives its identifier,
/// which the session's tickets carry.
std::string sessionCookie(std::string& sessionID)
{
    web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    sessionID = UserSession::createSessionID("alice", true, false, request, response, nullptr, ROLE_USER);
    return "Cookie: " + response.cookie(getCookieName(false)) + "\r\n";
}

/// A client frame; masked unless told, with the mask 1 2 3 4.
std::string clientFrame(int firstByte, const std::string& payload, bool masked = true)
{
    std::string frame(1, static_cast<char>(firstByte));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (payload.size() < 126)
        frame += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    else
    {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    std::string body = payload;
    if (masked)
    {
        frame += std::string("\x01\x02\x03\x04", 4);
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(body[i] ^ (1 + i % 4));
    }
    return frame + body;
}

/// An upgrade of /ws/desktop/ctrl from source, read up to the end of the
/// 101 reply; nothing of a frame is sent.
Poco::Net::StreamSocket upgrade(const std::string& source, Poco::UInt16 port, const std::string& cookie)
{
    Poco::Net::StreamSocket socket = auth_test::connectFrom(source, port);
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string head = "GET /ws/desktop/ctrl HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://" + self + "\r\n" +
                             cookie +
                             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    std::string reply;
    char byte = 0;
    while (reply.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&byte, 1) == 1)
        reply += byte;
    EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    return socket;
}

void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes)
{
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
}

/// The status code of the close frame the server sends next; 0 when the
/// next frame is another one, -1 when the connection ends without one.
int closeCode(Poco::Net::StreamSocket& socket)
{
    unsigned char header[4] = {};
    try
    {
        for (std::size_t got = 0; got < sizeof(header);)
        {
            const int n = socket.receiveBytes(header + got, static_cast<int>(sizeof(header) - got));
            if (n <= 0)
                return -1;
            got += static_cast<std::size_t>(n);
        }
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
    if ((header[0] & 0x0f) != 0x08 || (header[1] & 0x7f) < 2)
        return 0;
    return header[2] << 8 | header[3];
}

class WebSocketFront
{
public:
    WebSocketFront()
    {
        web_test::setValue(Server::m_maxClientCount, 1000);
        s_iWSConnectTimeout.get();
        s_iWSConnectTimeout.set(60.0);
    }
    ~WebSocketFront() { s_iWSConnectTimeout.set(8.0); }

    web_front_test::ConfigUserFront front;
    SocketSink sink;
};

} // namespace

TEST(WebFrontWebSocketIntegration, UpgradesWaitingForTheirFirstFrameHoldNoHandlerThread)
{
    WebSocketFront fixture;
    web_front_test::ConfigUserFront& front = fixture.front;
    ASSERT_TRUE(front.start());
    std::string sessionID;
    const std::string cookie = sessionCookie(sessionID);

    // One user's 30 silent upgrades, each from an address of its own, so
    // that only a thread-free wait keeps the handler threads free.
    std::vector<Poco::Net::StreamSocket> silent;
    for (int i = 0; i < 30; ++i)
        silent.push_back(upgrade(loopback(400 + i), front.port, cookie));
    EXPECT_GE(front.server.connectionCount(), 30u) << "counted while they wait";
    front.expectOthersServed("30 upgrades without a first frame");

    // From one address they count against its cap: 32 in all.
    std::vector<Poco::Net::StreamSocket> crowd;
    for (int i = 0; i < 32; ++i)
        crowd.push_back(upgrade(loopback(450), front.port, cookie));
    Poco::Net::StreamSocket over = auth_test::connectFrom(loopback(450), front.port);
    EXPECT_TRUE(closedByServerWithin(over, tessel_test::scaled(std::chrono::seconds(5))));
    EXPECT_FALSE(closedByServerWithin(crowd.back(), std::chrono::milliseconds(200)));

    // A first frame that comes after all is still taken.
    const std::string token(43, 'w');
    storeResourceTicket(
        std::make_unique<ResourceTicket>("/ws/desktop/ctrl", token, Poco::Timestamp() + 60 * 1000000LL, sessionID));
    sendAll(silent[0], clientFrame(0x81, "{\"token\":\"" + token + "\",\"uri\":\"/ws/desktop/ctrl\"}"));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return fixture.sink.count() == 1; }, std::chrono::seconds(10)));
}

TEST(WebFrontWebSocketIntegration, FramesNoClientMaySendAreClosedWithProtocolError)
{
    WebSocketFront fixture;
    web_front_test::ConfigUserFront& front = fixture.front;
    ASSERT_TRUE(front.start());
    std::string sessionID;
    const std::string cookie = sessionCookie(sessionID);

    // As the first frame: answered on the front, nothing reaches the hub.
    struct Case
    {
        const char* what;
        std::string frame;
    };
    const std::vector<Case> first{
        {"an unmasked text frame", clientFrame(0x81, "{\"token\":\"x\"}", false)},
        {"a ping of 126 bytes", clientFrame(0x89, std::string(126, 'p'))},
        {"a fragmented ping", clientFrame(0x09, "p")},
        {"reserved bits", clientFrame(0xC1, "x")},
    };
    for (const Case& c : first)
    {
        Poco::Net::StreamSocket socket = upgrade(loopback(460), front.port, cookie);
        sendAll(socket, c.frame);
        EXPECT_EQ(closeCode(socket), 1002) << c.what;
    }
    EXPECT_EQ(fixture.sink.count(), 0u);

    // After the ticket: the socket's own reads refuse them the same way.
    const std::vector<Case> later{
        {"an unmasked text frame", clientFrame(0x81, "hello", false)},
        {"a ping of 126 bytes", clientFrame(0x89, std::string(126, 'p'))},
    };
    for (std::size_t i = 0; i < later.size(); ++i)
    {
        const std::string token(43, static_cast<char>('a' + i));
        storeResourceTicket(
            std::make_unique<ResourceTicket>("/ws/desktop/ctrl", token, Poco::Timestamp() + 60 * 1000000LL, sessionID));
        Poco::Net::StreamSocket socket = upgrade(loopback(461), front.port, cookie);
        // The ticket and the bad frame in one write: what follows the first
        // frame is read by the socket's owner.
        sendAll(socket, clientFrame(0x81, "{\"token\":\"" + token + "\",\"uri\":\"/ws/desktop/ctrl\"}") +
                            clientFrame(0x81, "fine") + later[i].frame);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return fixture.sink.count() == i + 1; }, std::chrono::seconds(10)))
            << later[i].what;
        KivWebSocket* server = fixture.sink.socket(i);
        ASSERT_NE(server, nullptr);
        char buffer[512];
        EXPECT_EQ(server->receiveFrame(buffer, sizeof(buffer)), 4) << later[i].what;
        EXPECT_EQ(std::string(buffer, 4), "fine");
        EXPECT_EQ(server->receiveFrame(buffer, sizeof(buffer)), -2) << later[i].what;
        EXPECT_EQ(closeCode(socket), 1002) << later[i].what;
    }
}
