/*
 * Drives WebSocketRequestHandler over real loopback connections and checks which sockets it lets
 * through, what event it posts for them and how it turns the others away. The usual path is:
 * storeTicket() puts a ticket in the global map, openSocket() performs the upgrade, the client's
 * first frame names the ticket, and the handler either posts an event carrying the wrapped socket
 * or ends the connection. A refusal before the upgrade shows up as an HTTP status and a null
 * socket; one after it shows up as a closed connection. The test thread and the server's threads
 * share the sink's event list and the ticket map, each guarded by its own mutex. Settings and the
 * event poster are global, so the fixture sets them before its server exists and takes the server
 * down before the sink.
 */
#include "WebSocketRequestHandler.h"

#include "FakeServerExchange.h"
#include "GuestAuthRequestHandler.h"
#include "GuestInvite.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "KivWebSocket.h"
#include "ResourceTicket.h"
#include "Server.h"
#include "ServerSocketEvent.h"
#include "ServerTunnelSocketEvent.h"
#include "UserSession.h"
#include "WebHandlerTestSupport.h"
#include "WebSocketServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

using namespace kiv;
using tessel_test::LogCapture;
using web_handler_test::HandlerServer;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Collects what the entry posts in place of the hub's queue; frees the events
// and the sockets they carry.
class EventSink
{
public:
    // The poster captures this, so the sink has to stay at one address for as long as the poster
    // is installed; the fixture keeps it behind a unique_ptr.
    EventSink()
    {
        WebSocketRequestHandler::setEventPoster([this](BaseInternalEvent* event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            m_cond.notify_all();
            return true;
        });
    }
    // Withdraws the poster first, so no new event arrives while the list is walked. The walk takes
    // no lock and therefore relies on the server being gone already, which TearDown() sees to.
    // Events handed out by next() are freed here too, so a test may use them until the sink dies
    // but must not release them itself.
    ~EventSink()
    {
        WebSocketRequestHandler::setEventPoster({});
        for (BaseInternalEvent* event : m_events)
            discard(event);
    }

    /// The next event, or null when none comes before the deadline.
    BaseInternalEvent* next(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        // The predicate compares positions rather than waiting for a signal, so an event posted
        // before the call is returned at once and a spurious wake-up goes back to waiting.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cond.wait_for(lock, deadline, [this] { return m_taken < m_events.size(); }))
            return nullptr;
        return m_events[m_taken++];
    }
    // Counts what has been posted since the sink was made, including events already taken with
    // next(). Tests use it to show that a refused attempt posted nothing.
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }

private:
    // Deletes the carried socket before release(), because the event may be gone afterwards and
    // m_socket could no longer be read. The two casts cover the control, video and audio events on
    // one side and tunnel events on the other.
    static void discard(BaseInternalEvent* event)
    {
        if (auto* socketEvent = dynamic_cast<ServerSocketEvent*>(event))
            delete socketEvent->m_socket;
        if (auto* tunnelEvent = dynamic_cast<ServerTunnelSocketEvent*>(event))
            delete tunnelEvent->m_socket;
        event->release();
    }

    // Guards m_events and m_taken, which handler threads and the test thread both reach.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<BaseInternalEvent*> m_events;
    // Index of the next event to hand out. Taken events stay in m_events, so with three posted and
    // two taken it is 2 and count() still gives 3.
    std::size_t m_taken = 0;
};

// Outcome of one upgrade: socket is null when the server refused it, and status then tells with
// which HTTP answer.
struct Attempt
{
    std::unique_ptr<Poco::Net::WebSocket> socket;
    int status = 0;
};

// A real client upgrade of path; the Origin names the server unless told.
Attempt openSocket(unsigned short port, const std::string& path, const Headers& headers = {}, bool sameOrigin = true)
{
    // The session may be a local: on success the Poco WebSocket takes the connection over from it,
    // so the socket outlives this function.
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (sameOrigin)
        request.set("Origin", "http://127.0.0.1:" + std::to_string(port));
    // Applied after the default Origin, and set() replaces an existing value, so a header given by
    // the caller wins. With sameOrigin false and no Origin in the list, the request carries none
    // at all.
    for (const auto& header : headers)
        request.set(header.first, header.second);
    Poco::Net::HTTPResponse response;
    Attempt attempt;
    try
    {
        // Throws WebSocketException when the answer is not an upgrade. By then the response has
        // been read, so its status can still be reported below. Other exceptions, such as a
        // refused connection, pass on to the test.
        attempt.socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        attempt.socket->setReceiveTimeout(Poco::Timespan(10, 0));
    }
    catch (const Poco::Net::WebSocketException&)
    {
    }
    attempt.status = response.getStatus();
    return attempt;
}

void sendText(Poco::Net::WebSocket& socket, const std::string& text)
{
    socket.sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
}

std::string ticketFrame(const std::string& token, const std::string& uri)
{
    // Joins the parts without JSON escaping, so neither token nor uri may hold a quote or a
    // backslash.
    return "{\"token\":\"" + token + "\",\"uri\":\"" + uri + "\"}";
}

// True when the server closes the connection (close frame, end of stream or reset).
bool closedByServer(Poco::Net::WebSocket& socket)
{
    // Reads up to 16 frames so that data sent ahead of the close does not hide it. The receive
    // time-out set by openSocket() bounds each read, and running into it means the server kept the
    // connection open, hence false. TimeoutException has to be caught before its base class
    // Poco::Exception, which stands for a lost connection and gives true.
    char buffer[256];
    for (int i = 0; i < 16; ++i)
    {
        try
        {
            int flags = 0;
            const int n = socket.receiveFrame(buffer, sizeof(buffer), flags);
            // The mask strips the FIN bit from the flags: a final close frame arrives as 0x88 and
            // leaves 0x08, the close opcode.
            if (n <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
                return true;
        }
        catch (const Poco::TimeoutException&)
        {
            return false;
        }
        catch (const Poco::Exception&)
        {
            return true;
        }
    }
    return false;
}

// The lifetime is in microseconds and counts from now, so -1 stores a ticket that has already
// expired. The token is returned so that a test can name and store it in one statement. sessionID
// ties the ticket to a signed-in session.
std::string storeTicket(const std::string& path, const std::string& token, Poco::Timestamp::TimeDiff lifetime,
                        const std::string& sessionID = std::string())
{
    storeResourceTicket(std::make_unique<ResourceTicket>(path, token, Poco::Timestamp() + lifetime, sessionID));
    return token;
}

struct CloseFrame
{
    int code = 0; ///< 0 when the connection ended without a close frame
    std::string reason;
};

// Reads until the server's close frame.
CloseFrame closeFrameOf(Poco::Net::WebSocket& socket)
{
    // A time-out, a reset and a close frame without payload also end with code 0 here, so a test
    // that wants a proper refusal has to compare the code and not just wait for the return.
    char buffer[256];
    for (int i = 0; i < 16; ++i)
    {
        try
        {
            int flags = 0;
            const int n = socket.receiveFrame(buffer, sizeof(buffer), flags);
            if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
            {
                CloseFrame frame;
                // A close payload starts with a two-byte status in network order, followed by the
                // reason text. For 1008 the bytes are 0x03 and 0xF0: 3 * 256 + 240. The casts
                // matter because 0xF0 in a signed char would be negative and spoil the result.
                if (n >= 2)
                    frame.code = static_cast<unsigned char>(buffer[0]) << 8 | static_cast<unsigned char>(buffer[1]);
                if (n > 2)
                    frame.reason.assign(buffer + 2, static_cast<std::size_t>(n - 2));
                return frame;
            }
            if (n <= 0)
                break;
        }
        catch (const Poco::Exception&)
        {
            break;
        }
    }
    return CloseFrame();
}

bool hasTicket(const std::string& token)
{
    // The handler removes tickets on a server thread, so even this short lookup needs the map's
    // mutex.
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    return mapResourceTickets.count(token) != 0;
}

// Poco time differences are in microseconds: 60 seconds * 1,000,000.
const Poco::Timestamp::TimeDiff kMinute = 60000000;

// Gives every test a known configuration, an empty ticket map, an event sink and a server that
// runs the handler. Sign-in is off by default, so tests about sessions switch it on themselves.
class WebSocketEntryIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config_test::layered();
        {
            std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
            // The map is global and tests reuse paths, so tickets left by an earlier test would
            // blur what this one checks.
            mapResourceTickets.clear();
        }
        s_webAuthenticationEnabled.get();
        s_webAuthenticationEnabled.set(false);
        Server::m_sameOriginHeadersMode.get();
        Server::m_sameOriginHeadersMode.setString("enabled");
        Server::m_useHTTPS.get();
        Server::m_useHTTPS.set(false);
        Server::m_pathPrefix.get();
        Server::m_pathPrefix.setString("");
        s_iWSConnectTimeout.get();
        s_iWSConnectTimeout.set(8.0);
        // The sink comes before the server so that the poster is in place when the first request
        // is handled.
        m_sink = std::make_unique<EventSink>();
        m_server = std::make_unique<HandlerServer>([] { return new WebSocketRequestHandler(); });
    }
    void TearDown() override
    {
        // The reverse of SetUp(): with the server gone first, no handler is left to post into a
        // sink that is being destroyed.
        m_server.reset();
        m_sink.reset();
        // These settings outlive the fixture, so what a test changed is overwritten here before
        // other tests run.
        s_webAuthenticationEnabled.set(true);
        Server::m_sameOriginHeadersMode.setString("enabled");
        Server::m_pathPrefix.setString("");
        s_iWSConnectTimeout.set(8.0);
    }
    unsigned short port() const { return m_server->port(); }

    std::unique_ptr<EventSink> m_sink;
    std::unique_ptr<HandlerServer> m_server;
};

} // namespace

TEST_F(WebSocketEntryIntegration, ControlSocketWithTicketReachesTheHub)
{
    // The counter runs on through the whole process, so its value is read first and the names are
    // checked against it: starting at 5, the two sockets become "User 5" and "User 6".
    const int first = WebSocketRequestHandler::s_usernumber.load();
    const std::string token = storeTicket("/ws/desktop/ctrl", "ticket-1", kMinute);
    Attempt attempt = openSocket(port(), "/ws/desktop/ctrl", {{"Accept-Language", "de-DE,de;q=0.9"}});
    ASSERT_TRUE(attempt.socket) << attempt.status;
    sendText(*attempt.socket, ticketFrame(token, "/ws/desktop/ctrl"));

    BaseInternalEvent* event = m_sink->next();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->eventType(), KivEvent::WS_Request);
    auto* socketEvent = dynamic_cast<ServerSocketEvent*>(event);
    ASSERT_NE(socketEvent, nullptr);
    EXPECT_EQ(socketEvent->m_userName, "User " + std::to_string(first));
    // The region and the weighted alternatives of the Accept-Language header are dropped:
    // "de-DE,de;q=0.9" comes out as "de".
    EXPECT_EQ(socketEvent->m_language, "de");
    EXPECT_EQ(socketEvent->m_displayIndex, 0);
    EXPECT_FALSE(socketEvent->m_isNativeClient);
    EXPECT_FALSE(socketEvent->m_userSession);
    ASSERT_NE(socketEvent->m_socket, nullptr);
    EXPECT_EQ(socketEvent->m_socket->getClientID(), "");
    EXPECT_FALSE(socketEvent->m_socket->m_videoSocket);
    // Opening the socket uses the ticket up; it is already out of the map when the event can be
    // seen.
    EXPECT_FALSE(hasTicket(token));

    // The socket is live: what the client sends arrives at the wrapped socket.
    sendText(*attempt.socket, "hello");
    char buffer[16] = {};
    bool timedOut = false;
    socketEvent->m_socket->setReceiveTimeout(10000);
    EXPECT_EQ(receiveFrameOrTimeout(*socketEvent->m_socket, buffer, sizeof(buffer), timedOut), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The next anonymous control socket gets the next number; English by default.
    storeTicket("/ws/desktop/ctrl", "ticket-2", kMinute);
    Attempt second = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(second.socket);
    sendText(*second.socket, ticketFrame("ticket-2", "/ws/desktop/ctrl"));
    auto* next = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->m_userName, "User " + std::to_string(first + 1));
    EXPECT_EQ(next->m_language, "en");
}

TEST_F(WebSocketEntryIntegration, UnknownOrUsedTicketIsRefused)
{
    LogCapture capture("debug");
    // The upgrade itself succeeds, because the ticket is not asked for until the first frame. That
    // is why a bad ticket is seen as a close and not as an HTTP status.
    Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(attempt.socket);
    sendText(*attempt.socket, ticketFrame("no-such-ticket", "/ws/desktop/ctrl"));
    EXPECT_TRUE(closedByServer(*attempt.socket));
    EXPECT_TRUE(capture.channel().contains("Can't find ticket for '/ws/desktop/ctrl', denied access."));
    EXPECT_TRUE(capture.channel().contains("Denied WebSocket authentication: Request for WebSocket was denied."));

    const std::string token = storeTicket("/ws/desktop/ctrl", "once", kMinute);
    Attempt used = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(used.socket);
    sendText(*used.socket, ticketFrame(token, "/ws/desktop/ctrl"));
    // Waiting for the event makes sure the first use is complete before the same token is
    // presented again.
    ASSERT_NE(m_sink->next(), nullptr);
    Attempt again = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(again.socket);
    sendText(*again.socket, ticketFrame(token, "/ws/desktop/ctrl"));
    EXPECT_TRUE(closedByServer(*again.socket));
    // Still the one event from the first use, so the second attempt ended without posting.
    EXPECT_EQ(m_sink->count(), 1u);
}

TEST_F(WebSocketEntryIntegration, MisformattedFirstFrameKeepsTheTicket)
{
    LogCapture capture("debug");
    const std::string token = storeTicket("/ws/desktop/ctrl", "kept", kMinute);
    // Three ways to miss the expected form: text that is no JSON, an object without a token, and
    // an array that holds the valid token in the wrong place. The last one shows that the token
    // has to come as a named field.
    for (const std::string& frame :
         {std::string("not json"), std::string("{\"uri\":\"/ws/desktop/ctrl\"}"), std::string("[\"" + token + "\"]")})
    {
        Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
        ASSERT_TRUE(attempt.socket);
        sendText(*attempt.socket, frame);
        EXPECT_TRUE(closedByServer(*attempt.socket)) << frame;
    }
    EXPECT_TRUE(capture.channel().contains("Can't authenticate WebSocket request.  Misformatted message received."));
    // A frame that yields no token cannot use up a ticket, so the stored one is still there after
    // three refusals.
    EXPECT_TRUE(hasTicket(token));
    EXPECT_EQ(m_sink->count(), 0u);
}

TEST_F(WebSocketEntryIntegration, WrongOriginIsRefusedUnlessPermissiveOrDisabled)
{
    LogCapture capture("debug");
    Attempt foreign = openSocket(port(), "/ws/desktop/ctrl", {{"Origin", "http://evil.test"}}, false);
    // The Origin is judged during the upgrade, so the client gets an HTTP error and never a
    // socket; no ticket is involved yet.
    EXPECT_FALSE(foreign.socket);
    EXPECT_EQ(foreign.status, 500);
    EXPECT_TRUE(capture.channel().contains(
        "WARNING: Cross-Site WebSocket Hijacking suspected!  The request Origin (http://evil.test) is different "
        "from the the request Host (127.0.0.1:" +
        std::to_string(port()) + ")"));

    // No Origin header of any kind. In "enabled" mode a missing header is refused just like a
    // foreign one, with its own log message.
    Attempt noOrigin = openSocket(port(), "/ws/desktop/ctrl", {}, false);
    EXPECT_FALSE(noOrigin.socket);
    EXPECT_EQ(noOrigin.status, 500);
    EXPECT_TRUE(capture.channel().contains(
        "Can't perform Same Origin Policy check on WebSocket request.  Origin header isn't in the HTTP Request."));

    // The same foreign Origin that was refused above now gets through, and the client goes on to
    // present a ticket as usual.
    Server::m_sameOriginHeadersMode.setString("permissive");
    storeTicket("/ws/desktop/ctrl", "permissive", kMinute);
    Attempt permitted = openSocket(port(), "/ws/desktop/ctrl", {{"Origin", "http://evil.test"}}, false);
    ASSERT_TRUE(permitted.socket);
    sendText(*permitted.socket, ticketFrame("permissive", "/ws/desktop/ctrl"));
    EXPECT_NE(m_sink->next(), nullptr);

    // Here even the request without an Origin header is upgraded.
    Server::m_sameOriginHeadersMode.setString("disabled");
    storeTicket("/ws/desktop/ctrl", "disabled", kMinute);
    Attempt unchecked = openSocket(port(), "/ws/desktop/ctrl", {}, false);
    ASSERT_TRUE(unchecked.socket);
    sendText(*unchecked.socket, ticketFrame("disabled", "/ws/desktop/ctrl"));
    EXPECT_NE(m_sink->next(), nullptr);
}

TEST_F(WebSocketEntryIntegration, OversizedFirstFrameIsRefusedBeforeTheTicketCheck)
{
    LogCapture capture("debug");
    const std::string token = storeTicket("/ws/desktop/ctrl", "big", kMinute);
    Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(attempt.socket);
    // A valid ticket frame padded past the limit.
    std::string frame = ticketFrame(token, "/ws/desktop/ctrl");
    // Adds the full limit in spaces on top of the JSON text, so the frame is certainly too long.
    // Trailing spaces are legal in JSON, which leaves the size as the reason for the refusal.
    frame.append(WebSocketRequestHandler::kMaxFirstFrameSize, ' ');
    sendText(*attempt.socket, frame);
    EXPECT_TRUE(closedByServer(*attempt.socket));
    EXPECT_TRUE(capture.channel().contains("Denied WebSocket authentication: Denied WebSocket request.  Exception: "));
    EXPECT_EQ(m_sink->count(), 0u);
    // The refusal comes before the token is looked up, so the ticket survives and serves again for
    // the fitting frame below.
    EXPECT_TRUE(hasTicket(token));

    // Just below the limit is accepted.
    frame = ticketFrame(token, "/ws/desktop/ctrl");
    // Pads to exactly one byte under the limit. The JSON text is 40 bytes here, so the limit minus
    // 41 spaces are added. The subtraction is unsigned and needs a limit larger than the text.
    frame.append(WebSocketRequestHandler::kMaxFirstFrameSize - 1 - frame.size(), ' ');
    Attempt fits = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(fits.socket);
    sendText(*fits.socket, frame);
    EXPECT_NE(m_sink->next(), nullptr);
}

TEST_F(WebSocketEntryIntegration, FirstFrameMustComeWithinTheConnectTimeout)
{
    LogCapture capture("debug");
    // Well below the client's own receive time-out of 10 seconds, so closedByServer() sees the
    // server's close and does not give up first. It is set before the connection is opened, and
    // the client then stays silent.
    s_iWSConnectTimeout.set(1.0);
    Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(attempt.socket);
    EXPECT_TRUE(closedByServer(*attempt.socket));
    EXPECT_TRUE(capture.channel().contains("Denied WebSocket request because receiver timed out."));
    EXPECT_EQ(m_sink->count(), 0u);
}

TEST_F(WebSocketEntryIntegration, FirstFrameDeadlineCoversTheWholeFrame)
{
    // A client that sends its first frame a byte at a time, each byte well
    // inside the time-out, is still cut off once the time-out has passed
    // since the upgrade.
    LogCapture capture("debug");
    s_iWSConnectTimeout.set(2.0);
    // A plain stream socket, because Poco's WebSocket sends a frame as a whole and could not
    // spread its bytes over time.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port()));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string upgrade = "GET /ws/desktop/ctrl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                "\r\nOrigin: http://127.0.0.1:" + std::to_string(port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    socket.sendBytes(upgrade.data(), static_cast<int>(upgrade.size()));
    std::string head;
    char byte = 0;
    // Reads single bytes so that it stops right after the blank line and leaves anything the
    // server sends later for the loop below.
    while (head.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&byte, 1) == 1)
        head += byte;
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;

    // A masked text frame of 8 payload bytes: 14 bytes, one per 700 ms.
    const unsigned char frame[] = {0x81,    0x88,    1,       2,       3,       4,       'x' ^ 1,
                                   'x' ^ 2, 'x' ^ 3, 'x' ^ 4, 'x' ^ 1, 'x' ^ 2, 'x' ^ 3, 'x' ^ 4};
    bool closed = false;
    std::size_t sent = 0;
    // At 700 ms a byte the frame needs over 9 seconds, while the limit is 2, so the cut should
    // come after about three bytes. A time-out that started anew with each byte would not fire,
    // since no gap reaches 2 seconds.
    for (; sent < sizeof(frame) && !closed; ++sent)
    {
        try
        {
            socket.sendBytes(&frame[sent], 1);
        }
        catch (const Poco::Exception&)
        {
            closed = true;
            // Leaves before the increment, so a byte that could not be sent is not counted in
            // sent.
            break;
        }
        // Serves as both the pause between bytes and the check for a close: poll() waits up to 700
        // ms and returns early once there is data or the end of the stream.
        if (socket.poll(Poco::Timespan(0, 700000), Poco::Net::Socket::SELECT_READ))
        {
            char buffer[64];
            try
            {
                // A close frame arrives as ordinary bytes here and does not end the loop yet; the
                // end of the stream, read as 0 on a later round, does.
                closed = socket.receiveBytes(buffer, sizeof(buffer)) <= 0;
            }
            catch (const Poco::Exception&)
            {
                closed = true;
            }
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, sizeof(frame)) << "cut off before the frame was complete";
    EXPECT_TRUE(capture.channel().contains("Denied WebSocket request because receiver timed out."));
    EXPECT_EQ(m_sink->count(), 0u);
}

TEST_F(WebSocketEntryIntegration, TicketsExpireInEveryModeAndAreUsedUp)
{
    LogCapture capture("debug");
    // One row: the mode, the path the ticket was stored for and its lifetime. The socket asked for
    // is /ws/desktop/ctrl in each row, so another ticketPath means a mismatch.
    struct Case
    {
        const char* mode;
        const char* ticketPath;
        Poco::Timestamp::TimeDiff lifetime;
        bool accepted;
    };
    // Read together, the rows say that expiry refuses a ticket whatever the mode, while a path
    // mismatch refuses it in "enabled" mode and is let pass in the other two.
    const Case cases[] = {
        {"enabled", "/ws/desktop/ctrl", -1, false},
        {"permissive", "/ws/desktop/ctrl", -1, false},
        {"disabled", "/ws/desktop/ctrl", -1, false},
        // A ticket for another path: expired is refused even in "permissive".
        {"permissive", "/ws/desktop/audio/Client_1/0", -1, false},
        {"enabled", "/ws/desktop/audio/Client_1/0", kMinute, false},
        {"permissive", "/ws/desktop/audio/Client_1/0", kMinute, true},
        {"disabled", "/ws/desktop/audio/Client_1/0", kMinute, true},
    };
    int index = 0;
    for (const Case& row : cases)
    {
        Server::m_sameOriginHeadersMode.setString(row.mode);
        // The running number gives each row its own token, since the map is keyed by token and
        // hasTicket() below must speak of this row's ticket.
        const std::string token = storeTicket(row.ticketPath, "case-" + std::to_string(index++), row.lifetime);
        const std::size_t before = m_sink->count();
        Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
        ASSERT_TRUE(attempt.socket) << row.mode;
        sendText(*attempt.socket, ticketFrame(token, "/ws/desktop/ctrl"));
        // An accepted row has to take its event with next(), or a later row would be handed this
        // one and pass wrongly.
        if (row.accepted)
            EXPECT_NE(m_sink->next(), nullptr) << row.mode << " " << row.ticketPath;
        else
            EXPECT_TRUE(closedByServer(*attempt.socket)) << row.mode << " " << row.ticketPath;
        // Compared with the count before the row, as the sink keeps old events: the sixth row goes
        // from 0 to 1 and the seventh from 1 to 2.
        EXPECT_EQ(m_sink->count(), before + (row.accepted ? 1 : 0)) << row.mode << " " << row.ticketPath;
        // Presenting a ticket removes it whether or not it is accepted, so a refused one cannot be
        // tried again.
        EXPECT_FALSE(hasTicket(token)) << row.mode << " " << row.ticketPath;
    }
    EXPECT_TRUE(capture.channel().contains("Can't authenticate WebSocket request.  Ticket expired."));
    EXPECT_TRUE(
        capture.channel().contains("Can't authenticate WebSocket request.  Ticket doesn't match requested resource."));
}

TEST_F(WebSocketEntryIntegration, VideoAudioNativeAndTunnelSockets)
{
    LogCapture capture("debug");
    Server::m_sameOriginHeadersMode.setString("disabled");
    // Returns the Attempt so that the caller keeps the client's end open while it looks at the
    // event; a dropped result would close the connection. If the upgrade fails nothing is sent,
    // next() runs into its deadline and the caller's null check reports it.
    auto open = [this](const std::string& path, const std::string& token) {
        storeTicket(path, token, kMinute);
        Attempt attempt = openSocket(port(), path);
        if (attempt.socket)
            sendText(*attempt.socket, ticketFrame(token, path));
        return attempt;
    };

    Attempt video = open("/ws/desktop/screen/Client_3a/25", "video");
    auto* videoEvent = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(videoEvent, nullptr);
    // The display index is the last path segment. 25 is logged as unusual but still accepted, so
    // the log line below is a notice and not a refusal.
    EXPECT_EQ(videoEvent->m_displayIndex, 25);
    EXPECT_TRUE(videoEvent->m_socket->m_videoSocket);
    EXPECT_EQ(videoEvent->m_socket->getClientID(), "Client_3a");
    EXPECT_EQ(videoEvent->m_userName, "");
    EXPECT_TRUE(capture.channel().contains("Unusual display id for URI /ws/desktop/screen/Client_3a/25, display 25"));

    Attempt audio = open("/ws/desktop/audio/Client_3a/0", "audio");
    auto* audioEvent = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(audioEvent, nullptr);
    EXPECT_TRUE(audioEvent->m_socket->m_audioSocket);
    EXPECT_EQ(audioEvent->m_socket->getClientID(), "Client_3a");

    Attempt native = open("/ws/desktop/native-ctrl/Client_7", "native");
    auto* nativeEvent = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(nativeEvent, nullptr);
    EXPECT_TRUE(nativeEvent->m_isNativeClient);
    // Unlike /ws/desktop/ctrl, the native control path names the client itself, and that name
    // becomes the client ID.
    EXPECT_EQ(nativeEvent->m_socket->getClientID(), "Client_7");

    Attempt tunnel = open("/ws/tunnel/Client_1a/1/VHTun-3/17570/17574", "tunnel");
    BaseInternalEvent* event = m_sink->next();
    ASSERT_NE(event, nullptr);
    // Tunnels travel as an event type and class of their own; the checks on the type and on the
    // cast must both hold.
    EXPECT_EQ(event->eventType(), KivEvent::WS_TunnelRequest);
    auto* tunnelEvent = dynamic_cast<ServerTunnelSocketEvent*>(event);
    ASSERT_NE(tunnelEvent, nullptr);
    // The URI is passed on without its leading slash, the rest unchanged.
    EXPECT_EQ(tunnelEvent->m_tunnelUri, "ws/tunnel/Client_1a/1/VHTun-3/17570/17574");
    EXPECT_EQ(tunnelEvent->m_socket->getClientID(), "Client_1a");

    // A display that is no number matches no kind and is refused after the ticket.
    Attempt odd = open("/ws/desktop/screen/Client_3a/x", "odd");
    ASSERT_TRUE(odd.socket);
    EXPECT_TRUE(closedByServer(*odd.socket));
    EXPECT_FALSE(hasTicket("odd"));
    EXPECT_TRUE(capture.channel().contains("Unexpected websocket URI /ws/desktop/screen/Client_3a/x"));
    // Video, audio, native and tunnel make four; the malformed display path added none.
    EXPECT_EQ(m_sink->count(), 4u);
}

TEST_F(WebSocketEntryIntegration, PathPrefixAndDotSegmentsStillNameTheControlSocket)
{
    Server::m_pathPrefix.setString("/pre");
    const std::string path = "/pre/ws/./desktop/ctrl";
    // The ticket, the request and the frame use the same spelling of the path, prefix and dot
    // segment included. What is under test is that the handler still recognises the control socket
    // in it.
    storeTicket(path, "prefixed", kMinute);
    Attempt attempt = openSocket(port(), path);
    ASSERT_TRUE(attempt.socket);
    sendText(*attempt.socket, ticketFrame("prefixed", path));
    auto* event = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->m_socket->getClientID(), "");
    // rfind() with position 0 can match at the start alone, so this is a "begins with" test; the
    // number after "User " is left open.
    EXPECT_EQ(event->m_userName.rfind("User ", 0), 0u);
}

TEST_F(WebSocketEntryIntegration, WithSignInOnTheSessionDecides)
{
    LogCapture capture("debug");
    s_webAuthenticationEnabled.set(true);
    // A small second server that does nothing but create a session, so that the test gets its
    // cookie through a real HTTP response.
    HandlerServer signIn([] {
        struct SignIn : Poco::Net::HTTPRequestHandler
        {
            void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
            {
                UserSession::createSessionID("alice", false, false, request, response, nullptr, ROLE_USER);
                response.setContentLength(0);
                response.send();
            }
        };
        return new SignIn();
    });
    const web_test::Reply signedIn = web_test::get(signIn.port(), "/signin");
    ASSERT_EQ(signedIn.status, 200);
    ASSERT_FALSE(signedIn.cookies.empty());
    // Cuts the attributes off and then splits name from value: "httpSID=abc; Path=/" gives
    // "httpSID=abc" as the cookie to send back and "abc" as the session ID.
    const std::string cookie = signedIn.cookies.front().substr(0, signedIn.cookies.front().find(';'));
    const std::string sessionId = cookie.substr(cookie.find('=') + 1);
    ASSERT_EQ(cookie.substr(0, cookie.find('=')), "httpSID");

    // No cookie: refused with an answer, no socket.
    Attempt anonymous = openSocket(port(), "/ws/desktop/ctrl");
    EXPECT_FALSE(anonymous.socket);
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_TRUE(capture.channel().contains("No session ID found, client 127.0.0.1:"));

    // With sign-in on, the ticket is stored for the session whose cookie the upgrade sends.
    storeTicket("/ws/desktop/ctrl", "session-1", kMinute, sessionId);
    Attempt first = openSocket(port(), "/ws/desktop/ctrl", {{"Cookie", cookie}});
    ASSERT_TRUE(first.socket);
    sendText(*first.socket, ticketFrame("session-1", "/ws/desktop/ctrl"));
    auto* event = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->m_userName, "alice");
    ASSERT_TRUE(event->m_userSession);
    EXPECT_EQ(event->m_userSession->m_sessionID, sessionId);
    EXPECT_EQ(event->m_socket->m_sessionToken, sessionId);
    // The session remembers that a control socket was opened, so the next one counts as a
    // reconnect, which the last part of this test depends on.
    EXPECT_TRUE(event->m_userSession->m_ctrlSocketOpened.load());

    // A second control socket of an expired session is refused and ends the session.
    event->m_userSession->m_expires.store((Poco::Timestamp() - 1000000).epochMicroseconds());
    Attempt expired = openSocket(port(), "/ws/desktop/ctrl", {{"Cookie", cookie}});
    EXPECT_FALSE(expired.socket);
    EXPECT_EQ(expired.status, 400);
    EXPECT_FALSE(UserSession::lookupUserSession(sessionId));
    EXPECT_TRUE(capture.channel().contains("Denied reconnecting ctrl socket for alice from 127.0.0.1:"));
}

// The shipped web client's road through the real listener and router: the
// main page hands its CSRF token to the scripts, the scripts post it for a
// ticket, and the ticket opens the control WebSocket.
TEST_F(WebSocketEntryIntegration, ShippedClientRoadFromMainPageToControlSocket)
{
    web_handler_test::WebRootCopy root;
    const Poco::UInt16 listenPort = tessel_test::unusedLoopbackPort();
    web_test::setValue(Server::m_port, listenPort);
    web_test::setText(s_sAddress, "127.0.0.1");
    web_test::setValue(s_webAuthenticationEnabled, true);
    web_test::setValue(s_bWebCachingEnabled, false);
    web_test::setValue(Server::m_maxClientCount, 1000);
    s_bConfigurationLoaded = true;
    // The settings above are in place before the server is configured, and configuring comes
    // before the server object is made and started.
    ASSERT_TRUE(WebSocketServer::configureInstance());
    WebSocketServer server;
    ASSERT_TRUE(server.start());
    const std::string self = "http://127.0.0.1:" + std::to_string(listenPort);

    // The sign-in page is the shipped one, with its form token filled.
    const web_test::Reply signInPage = web_test::get(listenPort, "/");
    ASSERT_EQ(signInPage.status, 200);
    Poco::RegularExpression formToken("name=\"CSRFToken\" value=\"([A-Za-z0-9_-]{43})\"");
    std::vector<std::string> formMatch;
    // split() counts the whole match as well as the group, so 2 means the pattern was found and
    // its token stands at index 1.
    EXPECT_EQ(formToken.split(signInPage.body, 0, formMatch), 2) << signInPage.body;

    web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    // Creates the session directly in this process instead of posting the sign-in form. The
    // running server finds it because sessions are kept process-wide.
    UserSession::createSessionID("alice", true, false, request, response, nullptr, ROLE_USER);
    const std::string cookie = response.cookie(getCookieName(false));
    ASSERT_FALSE(cookie.empty());

    const web_test::Reply main = web_test::get(listenPort, "/tessel-desk.html", {{"Cookie", cookie}});
    ASSERT_EQ(main.status, 200) << main.body;
    Poco::RegularExpression pageToken("data-csrf-token=\"([A-Za-z0-9_-]+)\"");
    std::vector<std::string> tokenMatch;
    ASSERT_EQ(pageToken.split(main.body, 0, tokenMatch), 2) << main.body;
    EXPECT_NE(main.body.find("src=\"/kiv-websocket.js?v=\""), std::string::npos);
    const web_test::Reply script = web_test::get(listenPort, "/kiv-websocket.js", {{"Cookie", cookie}});
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.body.find("'/resource-ticket'"), std::string::npos);

    // What kiv-websocket.js posts: the path and the page's token as form fields.
    web_test::Request ticket;
    ticket.method = "POST";
    ticket.uri = "/resource-ticket";
    // The slashes of the path are percent-encoded as form data requires. The page's token goes in
    // as it is, since the pattern above admits just letters, digits, underscore and hyphen.
    ticket.body = "uri=%2Fws%2Fdesktop%2Fctrl&CSRFToken=" + tokenMatch[1];
    ticket.headers = {{"Origin", self}, {"Cookie", cookie}};
    const web_test::Reply issued = web_test::fetch(listenPort, ticket);
    ASSERT_EQ(issued.status, 200);
    Poco::RegularExpression issuedToken("\"token\":\"([A-Za-z0-9_-]{43})\"");
    std::vector<std::string> issuedMatch;
    ASSERT_EQ(issuedToken.split(issued.body, 0, issuedMatch), 2) << issued.body;

    Attempt socket = openSocket(listenPort, "/ws/desktop/ctrl", {{"Cookie", cookie}});
    ASSERT_TRUE(socket.socket) << socket.status;
    sendText(*socket.socket, ticketFrame(issuedMatch[1], "/ws/desktop/ctrl"));
    // The event poster is static, so the fixture's sink also receives what the handlers of this
    // separate server post.
    auto* event = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->m_userName, "alice");
    // Stops the server while the web root copy and the sink still exist.
    server.shutdown();
}

TEST_F(WebSocketEntryIntegration, GuestControlSocketEmptiesTheWaitingSlot)
{
    s_webAuthenticationEnabled.set(true);
    // The AutoPtr takes over the first reference of the new invite. Holding it here lets the test
    // compare the pointer in the event with this very object.
    Poco::AutoPtr<GuestInvite> invite(new GuestInvite("Bob", "invite-key"));
    web_test::FakeServerRequest request("POST", "/auth/guest-signin", {{"User-Agent", "test"}});
    web_test::FakeServerResponse response;
    UserSession::createSessionID("Bob", false, false, request, response, invite, ROLE_GUEST);
    const std::string cookie = response.cookie(getCookieName(false));
    ASSERT_FALSE(cookie.empty());
    // Marks Bob as the guest being waited for; the last check shows that the arrival of his
    // control socket clears the mark.
    GuestAuthRequestHandler::setGuestWaitingToConnect("Bob");

    storeTicket("/ws/desktop/ctrl", "guest", kMinute, cookie.substr(cookie.find('=') + 1));
    Attempt attempt = openSocket(port(), "/ws/desktop/ctrl", {{"Cookie", cookie}});
    ASSERT_TRUE(attempt.socket);
    sendText(*attempt.socket, ticketFrame("guest", "/ws/desktop/ctrl"));
    auto* event = dynamic_cast<ServerSocketEvent*>(m_sink->next());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->m_userName, "Bob");
    EXPECT_EQ(event->m_guestInvite.get(), invite.get());
    EXPECT_EQ(GuestAuthRequestHandler::guestWaitingToConnect(), "");
}

TEST_F(WebSocketEntryIntegration, ARefusedTicketClosesAsAPolicyViolationWithItsReason)
{
    LogCapture capture("debug");
    // Spent by a successful opening first, so that the loop below can present it as a used ticket.
    const std::string used = storeTicket("/ws/desktop/ctrl", "used", kMinute);
    Attempt user = openSocket(port(), "/ws/desktop/ctrl");
    ASSERT_TRUE(user.socket);
    sendText(*user.socket, ticketFrame(used, "/ws/desktop/ctrl"));
    ASSERT_NE(m_sink->next(), nullptr);
    storeTicket("/ws/desktop/ctrl", "expired", -1);

    // Unknown, used, expired and malformed: the client gets the same close code and reason for
    // each, so it cannot tell the cases apart from the answer.
    for (const std::string& frame : {ticketFrame("no-such-ticket", "/ws/desktop/ctrl"), ticketFrame(used, "x"),
                                     ticketFrame("expired", "/ws/desktop/ctrl"), std::string("not json")})
    {
        Attempt attempt = openSocket(port(), "/ws/desktop/ctrl");
        ASSERT_TRUE(attempt.socket);
        sendText(*attempt.socket, frame);
        const CloseFrame closed = closeFrameOf(*attempt.socket);
        EXPECT_EQ(closed.code, Poco::Net::WebSocket::WS_POLICY_VIOLATION) << frame;
        EXPECT_EQ(closed.reason, "Request for WebSocket was denied.") << frame;
    }
    // The one event belongs to the opening that spent the ticket; the four refusals added nothing.
    EXPECT_EQ(m_sink->count(), 1u);
}

TEST_F(WebSocketEntryIntegration, ATicketOpensASocketOnlyForTheSessionThatAskedForIt)
{
    LogCapture capture("debug");
    s_webAuthenticationEnabled.set(true);
    // Two sessions of the same user, as two browsers signed in as alice.
    std::vector<std::pair<std::string, std::string>> sessions;
    // Each round uses a fresh request and response, so the second session gets its own cookie and
    // does not inherit the first.
    for (int i = 0; i < 2; ++i)
    {
        web_test::FakeServerRequest request("POST", "/auth/signin", {{"User-Agent", "test"}});
        web_test::FakeServerResponse response;
        UserSession::createSessionID("alice", false, false, request, response, nullptr, ROLE_USER);
        const std::string cookie = response.cookie(getCookieName(false));
        ASSERT_FALSE(cookie.empty());
        sessions.emplace_back(cookie, cookie.substr(cookie.find('=') + 1));
    }
    // The rest of the test is meaningless unless the two sessions of one user have different IDs.
    ASSERT_NE(sessions[0].second, sessions[1].second);

    // The first session's ticket, presented by the second: refused and used up.
    storeTicket("/ws/desktop/ctrl", "first-only", kMinute, sessions[0].second);
    // The second session is valid, so the upgrade succeeds; the mismatch comes to light when the
    // ticket is presented.
    Attempt other = openSocket(port(), "/ws/desktop/ctrl", {{"Cookie", sessions[1].first}});
    ASSERT_TRUE(other.socket);
    sendText(*other.socket, ticketFrame("first-only", "/ws/desktop/ctrl"));
    EXPECT_EQ(closeFrameOf(*other.socket).code, Poco::Net::WebSocket::WS_POLICY_VIOLATION);
    EXPECT_TRUE(capture.channel().contains("Can't authenticate WebSocket request.  Ticket belongs to another session."));
    EXPECT_FALSE(hasTicket("first-only"));
    EXPECT_EQ(m_sink->count(), 0u);

    // Its own ticket opens it; so does the first session's for the first.
    for (int i = 1; i >= 0; --i)
    {
        // Starts with session 1, the one just refused, which shows that the refusal did not harm
        // the session itself, and then does the same for session 0.
        const std::string token = "own-" + std::to_string(i);
        storeTicket("/ws/desktop/audio/Client_1/0", token, kMinute, sessions[static_cast<std::size_t>(i)].second);
        Attempt own = openSocket(port(), "/ws/desktop/audio/Client_1/0", {{"Cookie", sessions[static_cast<std::size_t>(i)].first}});
        ASSERT_TRUE(own.socket);
        sendText(*own.socket, ticketFrame(token, "/ws/desktop/audio/Client_1/0"));
        auto* event = dynamic_cast<ServerSocketEvent*>(m_sink->next());
        ASSERT_NE(event, nullptr) << i;
        EXPECT_EQ(event->m_socket->m_sessionToken, sessions[static_cast<std::size_t>(i)].second);
    }
    // Sessions live beyond the fixture, so the two are removed by hand.
    for (const auto& session : sessions)
        UserSession::removeUserSession(session.second, nullptr);
}
