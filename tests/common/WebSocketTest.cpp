/*
 * Checks a WebSocket wrapper against plain POCO peers over real loopback connections: address
 * texts, ids, framing, time-outs and closing. The fixture's open() connects a pair, keeps the
 * client as m_peer and hands the server end to the wrapper m_ws; a test then drives one side and
 * looks at the raw frames on the other. Receive results carry the state: a positive number is a
 * payload length, 0 a ping or pong already dealt with, -2 the end announced by the peer, -1 a
 * receive after that. Log lines are compared exactly, so a LogCapture must exist before the calls
 * that log.
 */
#include "KivWebSocket.h"
#include "TestSupport.h"
#include "WebSocketPair.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using Poco::Net::WebSocket;
using tessel_test::LogCapture;
using tessel_test::WebSocketPair;
using tessel_test::WebSocketServer;

namespace {

// One frame as a plain POCO peer sees it.
struct Frame
{
    int n;
    int flags;
    std::string payload;
};

// Reads straight through POCO, so control frames appear with their flags instead of being handled.
// The end of the stream gives n = 0 and flags = 0, while an empty frame still has its opcode in
// flags. A frame above the capacity, 131072 bytes by default, makes POCO throw, so tests with
// larger frames pass their own.
Frame receiveRaw(WebSocket& socket, int capacity = 1 << 17)
{
    std::vector<char> buffer(static_cast<size_t>(capacity));
    int flags = 0;
    const int n = socket.receiveFrame(buffer.data(), capacity, flags);
    // A negative n cast to size_t would become a huge length, so it yields an empty payload.
    return {n, flags, std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0)};
}

// The number of an id of the form "wSocket_" + decimal digits; -1 otherwise.
int idNumber(const std::string& id)
{
    static const std::string prefix = "wSocket_";
    // At least one and at most nine digits are let through: stoi throws on an empty text, and
    // 999999999 still fits into an int.
    if (id.compare(0, prefix.size(), prefix) != 0 || id.size() == prefix.size() || id.size() > prefix.size() + 9)
        return -1;
    const std::string digits = id.substr(prefix.size());
    // stoi alone would accept a sign or leading blanks and stop at the first letter, reading "12x"
    // as 12.
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(digits);
}

// Texts of the captured lines at one priority.
std::vector<std::string> linesAt(LogCapture& capture, int priority)
{
    // The order of logging is kept, so comparing with an expected list checks number, text and
    // order of the lines at once.
    std::vector<std::string> result;
    for (const auto& line : capture.channel().lines())
        if (line.priority == priority)
            result.push_back(line.text);
    return result;
}

// linesAt matches a priority exactly, so trace lines are not counted among the debug lines even
// when the capture takes in both.
constexpr int kDebug = 7;
constexpr int kTrace = 8;

} // namespace

// ---------------------------------------------------------------------------
// Peer address texts (no sockets needed).

TEST(KivWebSocket, HostAndAddressStrings)
{
    struct Row
    {
        const char* host;
        uint16_t port;
        const char* expectedHost;
        const char* expectedAddress;
    };
    // The port follows one more colon, so with an IPv6 host only the text after the last colon is
    // the port: "2001:db8::ffff:1:7" means port 7.
    const Row rows[] = {
        {"127.0.0.1", 80, "127.0.0.1", "127.0.0.1:80"},
        {"::ffff:127.0.0.1", 8443, "127.0.0.1", "127.0.0.1:8443"},
        {"::ffff:10.1.2.3", 65535, "10.1.2.3", "10.1.2.3:65535"},
        // IPv6 hosts keep their colons and get no brackets.
        {"::1", 443, "::1", "::1:443"},
        {"fe80::1", 0, "fe80::1", "fe80::1:0"},
        // "ffff" elsewhere than the mapped prefix stays.
        {"2001:db8::ffff:1", 7, "2001:db8::ffff:1", "2001:db8::ffff:1:7"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.host);
        const Poco::Net::SocketAddress address(row.host, row.port);
        EXPECT_EQ(KivWebSocket::getHostString(address), row.expectedHost);
        EXPECT_EQ(KivWebSocket::getAddressString(address), row.expectedAddress);
        EXPECT_EQ(KivWebSocket::getPortNumber(address), row.port);
    }
}

// ---------------------------------------------------------------------------
// A real WebSocket over loopback: the wrapper holds the server side, a plain
// POCO client is the peer.

class KivWebSocketIntegration : public ::testing::Test
{
protected:
    // Connects a new client; the wrapper takes the server side.
    void open(bool video = false, bool audio = false, const std::string& clientID = "client-1")
    {
        // release() gives up the server socket, so from here on the wrapper alone is responsible
        // for it. Calling open() again replaces both ends of the previous connection.
        WebSocketPair pair = tessel_test::connectPair(m_server);
        m_peer = std::move(pair.client);
        m_ws = std::make_unique<KivWebSocket>(pair.server.release(), video, audio, clientID);
    }

    // Returns the wrapper's result unchanged; for 0 and the negative results the payload is
    // emptied, so no text of an earlier frame stays behind.
    int receive(std::string& payload, int capacity = 1 << 17)
    {
        std::vector<char> buffer(static_cast<size_t>(capacity));
        const int n = m_ws->receiveFrame(buffer.data(), capacity);
        payload.assign(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    // Members are destroyed in reverse order: first the wrapper, then the peer, and the server
    // they were connected through last.
    WebSocketServer m_server;
    std::unique_ptr<WebSocket> m_peer;
    std::unique_ptr<KivWebSocket> m_ws;
};

TEST_F(KivWebSocketIntegration, FirstSocketOfAProcessIsNumberOne)
{
    // Only a fresh process shows the counter's start, so the check runs in a
    // re-executed copy of this test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT matches its pattern against the child's stderr, which is why the ids are printed
    // there. _Exit skips destructors and exit handlers, so the result does not depend on tearing
    // down sockets and server; the flush comes first because _Exit need not write out buffered
    // text.
    EXPECT_EXIT(
        {
            WebSocketServer server;
            WebSocketPair a = tessel_test::connectPair(server);
            WebSocketPair b = tessel_test::connectPair(server);
            KivWebSocket first(a.server.release(), false, false, "");
            KivWebSocket second(b.server.release(), false, false, "");
            std::fprintf(stderr, "ids: %s %s\n", first.id().c_str(), second.id().c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "ids: wSocket_1 wSocket_2\n");
}

TEST_F(KivWebSocketIntegration, IdsIncreaseAndPeerIsRecorded)
{
    open(true, false, "client-7");
    WebSocketPair other = tessel_test::connectPair(m_server);
    // The client's local port is the port the server side sees as its peer, so the wrapper must
    // record this number.
    const uint16_t otherPort = other.client->address().port();
    KivWebSocket second(other.server.release(), false, true, "");

    const int first = idNumber(m_ws->id());
    ASSERT_GT(first, 0) << m_ws->id();
    // No other wrapper is made between the two, so the numbers must be neighbours, such as 12 and
    // 13.
    EXPECT_EQ(idNumber(second.id()), first + 1) << second.id();
    EXPECT_EQ(m_ws->getSocketID(), m_ws->id());

    const uint16_t peerPort = m_peer->address().port();
    EXPECT_EQ(m_ws->m_host, "127.0.0.1");
    EXPECT_EQ(m_ws->m_port, peerPort);
    EXPECT_EQ(m_ws->m_address, "127.0.0.1:" + std::to_string(peerPort));
    EXPECT_EQ(second.m_port, otherPort);
    EXPECT_TRUE(m_ws->isLocalHost());

    // The two wrappers have opposite flags, so swapped video and audio parameters would be
    // noticed.
    EXPECT_TRUE(m_ws->m_videoSocket);
    EXPECT_FALSE(m_ws->m_audioSocket);
    EXPECT_FALSE(second.m_videoSocket);
    EXPECT_TRUE(second.m_audioSocket);
    EXPECT_EQ(m_ws->getClientID(), "client-7");
    EXPECT_EQ(second.getClientID(), "");

    // The token is not a constructor argument: it is empty until setSessionToken is called.
    EXPECT_EQ(m_ws->m_sessionToken, "");
    m_ws->setSessionToken("tok-123");
    EXPECT_EQ(m_ws->m_sessionToken, "tok-123");
    EXPECT_FALSE(m_ws->m_receiveTimedOut);
    EXPECT_FALSE(m_ws->m_shutDown);
    EXPECT_FALSE(m_ws->m_closed);
}

TEST_F(KivWebSocketIntegration, IdsStayUniqueAcrossThreads)
{
    WebSocketPair pair = tessel_test::connectPair(m_server);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // Each wrapper owns its own handle on the one connection.
    std::vector<std::vector<std::unique_ptr<KivWebSocket>>> made(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own made[t], and the outer vector has its full size before
    // the first thread starts, so the lists need no lock. What the threads compete for is the id
    // counter.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                made[t].push_back(std::make_unique<KivWebSocket>(new WebSocket(*pair.server), false, false, ""));
        });
    for (auto& thread : threads)
        thread.join();

    // The set drops duplicates, so a number given out twice leaves fewer than 8 * 25 = 200
    // entries. A skipped number would widen the range instead: 5 to 204 gives 204 - 5 + 1 = 200,
    // but 5 to 205 gives 201.
    std::set<int> numbers;
    for (const auto& list : made)
        for (const auto& ws : list)
        {
            const int number = idNumber(ws->id());
            EXPECT_GT(number, 0) << ws->id();
            numbers.insert(number);
        }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kPerThread));
    // The numbers taken are one unbroken run.
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, kThreads * kPerThread);
}

TEST_F(KivWebSocketIntegration, PingIsAnsweredWithPongOfTheSamePayload)
{
    LogCapture capture("debug");
    open();
    m_peer->sendFrame("abc", 3, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PING);

    std::string payload;
    // 0 tells the caller that a frame was consumed but holds no data for it. The pong is sent
    // inside this call, so the peer can read it right afterwards on the same thread.
    EXPECT_EQ(receive(payload), 0);

    const Frame pong = receiveRaw(*m_peer);
    EXPECT_EQ(pong.flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
    EXPECT_EQ(pong.n, 3);
    EXPECT_EQ(pong.payload, "abc");
    EXPECT_EQ(linesAt(capture, kDebug), std::vector<std::string>{"Send FRAME_OP_PONG"});
    EXPECT_FALSE(m_ws->m_shutDown);
}

TEST_F(KivWebSocketIntegration, PongsAndDataFramesFromTwoThreadsNeverInterleave)
{
    // The receive thread answers pings while a sender writes large frames:
    // every frame the peer reads must be whole.
    open();
    // 60 frames of 262144 bytes come to 15 MiB, which keeps the sender busy while the pongs have
    // to find their places between its frames.
    constexpr int kFrames = 60;
    constexpr int kPings = 60;
    constexpr int kSize = 1 << 18;
    // If pings stop arriving, the receiver gives up after ten seconds instead of blocking the join
    // below for ever.
    m_ws->setReceiveTimeout(10000);

    std::atomic<bool> receiverDone{false};
    std::thread receiver([&] {
        std::vector<char> buffer(1 << 12);
        int answered = 0;
        while (answered < kPings)
        {
            bool timedOut = false;
            // The helper turns a time-out into -1. Called directly, receiveFrame would throw, and
            // an exception leaving a thread function ends the whole program. A ping gives 0, so
            // another result means that something went wrong and stops the loop.
            const int n = receiveFrameOrTimeout(*m_ws, buffer.data(), static_cast<int>(buffer.size()), timedOut);
            if (n != 0)
                break;
            ++answered;
        }
        receiverDone = true;
    });
    std::thread sender([&] {
        std::string frame(kSize, '\0');
        for (int i = 0; i < kFrames; ++i)
        {
            // Each frame consists of a single letter chosen by its number: frame 0 is all 'a',
            // frame 25 all 'z', frame 26 all 'a' again. A pong written into the middle of a frame
            // would therefore stand out.
            frame.assign(kSize, static_cast<char>('a' + i % 26));
            if (m_ws->sendBinaryFrame(frame.data(), frame.size()) != kSize)
                break;
        }
    });
    // Pings go out on m_peer while the test's own thread reads from it, so the two threads use
    // opposite directions of that connection.
    std::thread pinger([&] {
        for (int i = 0; i < kPings; ++i)
        {
            const std::string payload = "p" + std::to_string(i);
            m_peer->sendFrame(payload.data(), static_cast<int>(payload.size()),
                              WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PING);
        }
    });

    // Longer than the receiver's time-out, and it bounds the loop below: if a frame never comes,
    // the read throws and the test ends with the counts reached so far.
    m_peer->setReceiveTimeout(Poco::Timespan(20, 0));
    int data = 0;
    int pongs = 0;
    bool whole = true;
    // Pongs and data frames may arrive in any mixture, so each kind is counted by itself and only
    // the order within a kind is checked. After a damaged frame, reading stops, because the
    // following bytes may no longer start at a frame header.
    while ((data < kFrames || pongs < kPings) && whole)
    {
        Frame frame;
        try
        {
            frame = receiveRaw(*m_peer, kSize + 16);
        }
        catch (const Poco::Exception& e)
        {
            ADD_FAILURE() << "peer read failed after " << data << " frames and " << pongs
                          << " pongs: " << e.displayText();
            break;
        }
        // The mask removes the FIN bit, leaving only the opcode to compare.
        if ((frame.flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_PONG)
        {
            EXPECT_EQ(frame.payload, "p" + std::to_string(pongs));
            ++pongs;
        }
        else
        {
            const char expected = static_cast<char>('a' + data % 26);
            // Length and content must both be right: frame 27 has to be 262144 times 'b'.
            whole = frame.n == kSize && frame.payload.find_first_not_of(expected) == std::string::npos;
            EXPECT_TRUE(whole) << "frame " << data << " has " << frame.n << " bytes";
            ++data;
        }
    }
    pinger.join();
    sender.join();
    receiver.join();
    EXPECT_TRUE(receiverDone);
    EXPECT_EQ(data, kFrames);
    EXPECT_EQ(pongs, kPings);
}

TEST_F(KivWebSocketIntegration, PongIsIgnoredAndNothingIsSent)
{
    LogCapture capture("trace");
    open();
    m_peer->sendFrame("xyz", 3, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);

    std::string payload;
    EXPECT_EQ(receive(payload), 0);
    // The line about ignoring has trace priority, so a capture at debug level would not show it.
    // The empty debug list also proves that "Send FRAME_OP_PONG" was not logged.
    EXPECT_EQ(linesAt(capture, kTrace), std::vector<std::string>{"Ignoring FRAME_OP_PONG"});
    EXPECT_TRUE(linesAt(capture, kDebug).empty());

    // Had the pong been answered, the answer would arrive before this marker.
    ASSERT_EQ(m_ws->sendFrame("marker", 6), 6);
    const Frame next = receiveRaw(*m_peer);
    EXPECT_EQ(next.flags, WebSocket::FRAME_TEXT);
    EXPECT_EQ(next.payload, "marker");
}

TEST_F(KivWebSocketIntegration, PeerCloseGivesMinusTwoThenMinusOneWithoutReading)
{
    LogCapture capture("debug");
    open();
    // In POCO, shutdown() sends a close frame but leaves the socket open, so the peer can still
    // send "late" and read the answer.
    m_peer->shutdown();
    // Sent after the close frame: must still be unread afterwards.
    m_peer->sendFrame("late", 4, WebSocket::FRAME_TEXT);

    std::string payload;
    EXPECT_EQ(receive(payload), -2);
    EXPECT_TRUE(m_ws->m_shutDown);
    // The two flags differ: m_shutDown means no more frames are exchanged, m_closed that the
    // socket itself is closed. Here it is still open, which lets the end of this test read from
    // m_socket.
    EXPECT_FALSE(m_ws->m_closed);
    EXPECT_EQ(linesAt(capture, kDebug),
              std::vector<std::string>{m_ws->id() + ": Connection shutdown by peer, received: CLOSE"});

    EXPECT_EQ(receive(payload), -1);
    EXPECT_EQ(receive(payload), -1);
    // The refused receives log nothing, so the one line from the shutdown remains the only one.
    EXPECT_EQ(linesAt(capture, kDebug).size(), 1u);
    // The peer's close frame was answered with one of ours.
    const Frame answer = receiveRaw(*m_peer);
    EXPECT_EQ(answer.flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    // The status is sent high byte first: 3 * 256 + 232 = 1000.
    EXPECT_EQ(answer.payload, std::string("\x03\xe8", 2)); // status 1000

    const Frame unread = receiveRaw(*m_ws->m_socket);
    EXPECT_EQ(unread.flags, WebSocket::FRAME_TEXT);
    EXPECT_EQ(unread.payload, "late");
}

TEST_F(KivWebSocketIntegration, EmptyFrameOrEndOfStreamMeansPeerShutdown)
{
    struct Row
    {
        const char* name;
        int flags; // 0: the peer ends the connection without a close frame
    };
    const Row rows[] = {
        {"zero-length text", WebSocket::FRAME_TEXT},
        {"zero-length binary", WebSocket::FRAME_BINARY},
        // The length is looked at before the opcode: an empty ping is no ping.
        {"zero-length ping", WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PING},
        {"end of stream", 0},
    };
    // Every row gets a connection of its own, because a wrapper that has returned -2 receives
    // nothing more.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture capture("debug");
        open();
        if (row.flags != 0)
            m_peer->sendFrame("", 0, row.flags);
        else
            m_peer->close();

        std::string payload;
        EXPECT_EQ(receive(payload), -2);
        EXPECT_TRUE(m_ws->m_shutDown);
        EXPECT_EQ(
            linesAt(capture, kDebug),
            std::vector<std::string>{m_ws->id() + ": Connection shutdown by peer, received: zero length message"});
        EXPECT_EQ(receive(payload), -1);
        // In the end-of-stream row the peer has closed its own socket, so there is nothing left to
        // read an answer from.
        if (row.flags != 0)
        {
            // The frame that ended the connection gets the close frame 1000.
            const Frame answer = receiveRaw(*m_peer);
            EXPECT_EQ(answer.flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
            EXPECT_EQ(answer.payload, std::string("\x03\xe8", 2));
        }
        m_ws.reset();
        m_peer.reset();
    }
}

TEST_F(KivWebSocketIntegration, DataFramesReturnTheirPayloadLength)
{
    struct Row
    {
        const char* name;
        int flags;
        std::string payload;
    };
    // The lengths cover the three header forms: up to 125 fits into the header byte, 300 needs the
    // 16-bit field, and 70000 exceeds 65535 and needs the 64-bit one. The continuation and the
    // text without FIN show that fragments are returned one by one, not joined.
    const Row rows[] = {
        {"text of 10", WebSocket::FRAME_TEXT, "0123456789"},
        {"binary with NUL", WebSocket::FRAME_BINARY, std::string("a\0b", 3)},
        {"final continuation", WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CONT, "cont"},
        {"text without FIN", WebSocket::FRAME_OP_TEXT, "part"},
        {"text with 16-bit length", WebSocket::FRAME_TEXT, std::string(300, 't')},
        {"binary with 64-bit length", WebSocket::FRAME_BINARY, std::string(70000, '\x7f')},
    };
    open();
    // The rows share one connection, so bytes left over from one frame would spoil the next row.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Sent from another thread: a large frame may not fit the socket buffers.
        std::thread sender(
            [&] { m_peer->sendFrame(row.payload.data(), static_cast<int>(row.payload.size()), row.flags); });
        std::string payload;
        const int n = receive(payload);
        sender.join();
        EXPECT_EQ(n, static_cast<int>(row.payload.size()));
        EXPECT_EQ(payload, row.payload);
    }
    EXPECT_FALSE(m_ws->m_shutDown);
}

TEST_F(KivWebSocketIntegration, SendsFinalTextAndBinaryFrames)
{
    open();
    ASSERT_EQ(m_ws->sendFrame("hello", 5), 5);
    Frame frame = receiveRaw(*m_peer);
    // 0x81 is the FIN bit 0x80 plus opcode 1 for text; 0x82 below has opcode 2 for binary.
    EXPECT_EQ(frame.flags, 0x81);
    EXPECT_EQ(frame.payload, "hello");

    // The first byte is NUL, so a length found with strlen would be 0; the explicit 5 keeps all
    // bytes. The escape \x80 ends before z because z is no hex digit.
    const std::string bytes("\x00\x01\xff\x80z", 5);
    ASSERT_EQ(m_ws->sendBinaryFrame(bytes.data(), bytes.size()), 5);
    frame = receiveRaw(*m_peer);
    EXPECT_EQ(frame.flags, 0x82);
    EXPECT_EQ(frame.payload, bytes);

    const std::string large(100000, 'L');
    Frame received{};
    // The peer reads at the same time, since a send of 100000 bytes may block until some of it is
    // taken. The result is looked at only after join, when the reader has finished writing it.
    std::thread reader([&] { received = receiveRaw(*m_peer, 200000); });
    EXPECT_EQ(m_ws->sendBinaryFrame(large.data(), large.size()), 100000);
    reader.join();
    EXPECT_EQ(received.flags, 0x82);
    EXPECT_EQ(received.payload, large);
}

TEST_F(KivWebSocketIntegration, ReceiveTimeoutIsCaughtAndFreedByTheHelper)
{
    open();
    m_ws->setReceiveTimeout(50);
    char buffer[64];

    bool timedOut = false;
    // -1 alone is ambiguous, as a receive after a shutdown returns it too; timedOut tells the
    // cases apart. m_shutDown stays false, so the connection can still be used.
    EXPECT_EQ(receiveFrameOrTimeout(*m_ws, buffer, sizeof buffer, timedOut), -1);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(m_ws->m_receiveTimedOut);
    EXPECT_FALSE(m_ws->m_shutDown);

    // Without the helper the time-out arrives as a pointer, which a catch of
    // Poco::Exception& does not see; the catcher owns and frees it.
    bool caughtPointer = false;
    bool caughtReference = false;
    try
    {
        m_ws->receiveFrame(buffer, sizeof buffer);
    }
    catch (Poco::TimeoutException* e)
    {
        std::unique_ptr<Poco::TimeoutException> owned(e);
        caughtPointer = true;
    }
    catch (Poco::Exception&)
    {
        caughtReference = true;
    }
    EXPECT_TRUE(caughtPointer);
    EXPECT_FALSE(caughtReference);

    // The socket goes on working, and the flag is cleared by the next receive.
    m_ws->setReceiveTimeout(10000);
    m_peer->sendFrame("after", 5, WebSocket::FRAME_TEXT);
    // timedOut is still true from the first call, so this also checks that the helper resets it.
    EXPECT_EQ(receiveFrameOrTimeout(*m_ws, buffer, sizeof buffer, timedOut), 5);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(m_ws->m_receiveTimedOut);
    EXPECT_EQ(std::string(buffer, 5), "after");
}

TEST_F(KivWebSocketIntegration, HelperPassesOtherResultsThrough)
{
    open();
    char buffer[8];
    // Set to true before each call, so the helper has to write false itself. The 8-byte buffer is
    // enough for the close frame, whose payload here is the two-byte status.
    bool timedOut = true;
    m_peer->shutdown();
    EXPECT_EQ(receiveFrameOrTimeout(*m_ws, buffer, sizeof buffer, timedOut), -2);
    EXPECT_FALSE(timedOut);
    timedOut = true;
    EXPECT_EQ(receiveFrameOrTimeout(*m_ws, buffer, sizeof buffer, timedOut), -1);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(m_ws->m_receiveTimedOut);
}

TEST_F(KivWebSocketIntegration, FrameLargerThanTheBufferThrowsAndLeavesThePayloadUnread)
{
    // POCO 1.11 reads the frame header, finds the payload too long for the
    // buffer, throws WebSocketException (WS_ERR_PAYLOAD_TOO_BIG) and leaves
    // the payload in the stream: the next receive reads payload bytes as a
    // frame header. Here the payload is itself four small frames, so that
    // misreading is visible. The wrapper holds the client end for this test,
    // because only the server sends unmasked payloads.
    WebSocketPair pair = tessel_test::connectPair(m_server);
    KivWebSocket ws(pair.client.release(), false, false, "");
    std::string inner;
    // Each piece is a complete unmasked frame: 0x82 for final binary, 0x03 for the length, then
    // xyz. Four of these 5-byte pieces make 20 bytes, twice what the small buffer holds.
    for (int i = 0; i < 4; ++i)
        inner += std::string("\x82\x03xyz", 5);
    ASSERT_EQ(pair.server->sendFrame(inner.data(), static_cast<int>(inner.size()), WebSocket::FRAME_BINARY), 20);

    char small[10];
    bool timedOut = true;
    try
    {
        // Through the time-out helper, which lets this exception pass.
        receiveFrameOrTimeout(ws, small, sizeof small, timedOut);
        ADD_FAILURE() << "a 20-byte frame fitted into 10 bytes";
    }
    catch (const Poco::Net::WebSocketException& e)
    {
        EXPECT_EQ(e.code(), WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        EXPECT_NE(e.message().find("Insufficient buffer for payload size 20"), std::string::npos) << e.message();
    }
    // It started as true, so the helper cleared it before the exception passed through.
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(ws.m_shutDown);
    EXPECT_FALSE(ws.m_receiveTimedOut);

    char big[64];
    // Each receive now takes 5 payload bytes for a frame and returns 3 without any error. A caller
    // that goes on after this exception can therefore get data the peer never sent as frames of
    // their own.
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(ws.receiveFrame(big, sizeof big), 3);
        EXPECT_EQ(std::string(big, 3), "xyz");
    }
}

TEST_F(KivWebSocketIntegration, SendAfterPeerCloseReturnsMinusOneAndSendsNothing)
{
    open();
    m_peer->shutdown();
    std::string payload;
    ASSERT_EQ(receive(payload), -2);

    // The socket is still open at this point; it is the shutdown state left by the -2 that makes
    // both send methods refuse.
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    EXPECT_EQ(m_ws->sendBinaryFrame("y", 1), -1);
    m_ws->close(true);
    // The peer gets the answer to its close frame, then the end of the
    // stream: no data frame after the close.
    const Frame answer = receiveRaw(*m_peer);
    EXPECT_EQ(answer.flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    const Frame end = receiveRaw(*m_peer);
    EXPECT_EQ(end.n, 0);
    EXPECT_EQ(end.flags, 0);
}

TEST_F(KivWebSocketIntegration, CloseShutsDownOnceThenCloses)
{
    LogCapture capture("debug");
    open();
    const std::string shutdownLine = m_ws->id() + ": Shutdown of web socket done";

    // close(false) performs the shutdown itself before closing, so one call sets both flags and
    // logs one line.
    m_ws->close(false);
    EXPECT_TRUE(m_ws->m_shutDown);
    EXPECT_TRUE(m_ws->m_closed);
    EXPECT_EQ(linesAt(capture, kDebug), std::vector<std::string>{shutdownLine});

    const Frame closeFrame = receiveRaw(*m_peer);
    EXPECT_EQ(closeFrame.flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    EXPECT_EQ(closeFrame.payload, std::string("\x03\xe8", 2)); // status 1000
    const Frame end = receiveRaw(*m_peer);
    EXPECT_EQ(end.n, 0);
    EXPECT_EQ(end.flags, 0);

    // Everything after the close is a no-op.
    EXPECT_NO_THROW(m_ws->close(false));
    EXPECT_NO_THROW(m_ws->close(true));
    EXPECT_NO_THROW(m_ws->shutdown());
    // Comparing the full list again shows that the repeated calls added no second shutdown line.
    EXPECT_EQ(linesAt(capture, kDebug), std::vector<std::string>{shutdownLine});
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    std::string payload;
    EXPECT_EQ(receive(payload), -1);
}

TEST_F(KivWebSocketIntegration, ShutdownThenCloseSendsOneCloseFrame)
{
    LogCapture capture("debug");
    open();
    // The second call must send nothing: the peer below reads one close frame and then the end of
    // the stream, whereas another close frame would give n = 2 for its status.
    m_ws->shutdown();
    m_ws->shutdown();
    EXPECT_TRUE(m_ws->m_shutDown);
    EXPECT_FALSE(m_ws->m_closed);
    EXPECT_EQ(m_ws->sendFrame("x", 1), -1);
    m_ws->close(false);
    EXPECT_TRUE(m_ws->m_closed);
    EXPECT_EQ(linesAt(capture, kDebug), std::vector<std::string>{m_ws->id() + ": Shutdown of web socket done"});

    EXPECT_EQ(receiveRaw(*m_peer).flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    EXPECT_EQ(receiveRaw(*m_peer).n, 0);
}

TEST_F(KivWebSocketIntegration, CloseSkippingShutdownAndDestructionSendNoCloseFrame)
{
    {
        LogCapture capture("debug");
        open();
        // true skips the shutdown step, so m_shutDown stays false although the socket is closed,
        // and the peer sees the stream end without a close frame.
        m_ws->close(true);
        EXPECT_TRUE(m_ws->m_closed);
        EXPECT_FALSE(m_ws->m_shutDown);
        EXPECT_TRUE(linesAt(capture, kDebug).empty());
        const Frame end = receiveRaw(*m_peer);
        EXPECT_EQ(end.n, 0);
        EXPECT_EQ(end.flags, 0);
    }
    {
        LogCapture capture("debug");
        open();
        // Destruction alone must end the connection, or the raw read below would wait for a frame.
        // The whole capture is checked here, not only its debug lines.
        m_ws.reset();
        EXPECT_TRUE(capture.channel().lines().empty());
        const Frame end = receiveRaw(*m_peer);
        EXPECT_EQ(end.n, 0);
        EXPECT_EQ(end.flags, 0);
    }
}

TEST_F(KivWebSocketIntegration, TimeoutsAreSplitIntoSecondsAndMicroseconds)
{
    struct Row
    {
        int ms;
        const char* text;
        Poco::Timespan span;
    };
    // 2500 ms splits into 2500 / 1000 = 2 seconds and a rest of 500 ms, which is 500000
    // microseconds; 999 ms has no full second, and 3000 ms has no rest.
    const Row rows[] = {
        {2500, "2s, 500000us", Poco::Timespan(2, 500000)},
        {999, "0s, 999000us", Poco::Timespan(0, 999000)},
        {3000, "3s, 0us", Poco::Timespan(3, 0)},
    };
    open();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.ms);
        {
            // The receive line is a debug line, the send line a trace line.
            LogCapture capture("debug");
            m_ws->setReceiveTimeout(row.ms);
            m_ws->setSendTimeout(row.ms);
            // Both setters were called, but at debug level only the receive line may appear; the
            // send line needs the trace capture below.
            EXPECT_EQ(capture.channel().texts(),
                      std::vector<std::string>{m_ws->id() + ": Setting receive timeout " + row.text});
            EXPECT_EQ(linesAt(capture, kDebug).size(), 1u);
        }
        {
            LogCapture capture("trace");
            m_ws->setSendTimeout(row.ms);
            EXPECT_EQ(linesAt(capture, kTrace),
                      std::vector<std::string>{m_ws->id() + ": Setting send timeout " + row.text});
        }
        // The kernel keeps socket time-outs in clock ticks (up to 10 ms).
        EXPECT_NEAR(static_cast<double>(m_ws->m_socket->getReceiveTimeout().totalMicroseconds()),
                    static_cast<double>(row.span.totalMicroseconds()), 10000.0);
        EXPECT_NEAR(static_cast<double>(m_ws->m_socket->getSendTimeout().totalMicroseconds()),
                    static_cast<double>(row.span.totalMicroseconds()), 10000.0);
    }
}

TEST_F(KivWebSocketIntegration, MappedIPv4PeerOnDualStackListenerIsStripped)
{
    std::string why;
    if (!WebSocketServer::dualStackAvailable(why))
        TESSEL_SKIP(why);
    // The fixture's own listener is not used here, because the mapped form of an IPv4 address
    // appears only on an IPv6 socket that also accepts IPv4.
    WebSocketServer server(WebSocketServer::Listen::DualStack);

    WebSocketPair v4 = tessel_test::connectPair(server, "127.0.0.1");
    const uint16_t v4Port = v4.client->address().port();
    // The listener really saw a mapped address.
    EXPECT_EQ(v4.server->peerAddress().host().toString(), "::ffff:127.0.0.1");
    KivWebSocket fromV4(v4.server.release(), false, false, "");
    EXPECT_EQ(fromV4.m_host, "127.0.0.1");
    EXPECT_EQ(fromV4.m_address, "127.0.0.1:" + std::to_string(v4Port));
    EXPECT_EQ(fromV4.m_port, v4Port);
    // The peer must count as local although the listener reported it with the ::ffff: prefix.
    EXPECT_TRUE(fromV4.isLocalHost());

    WebSocketPair v6 = tessel_test::connectPair(server, "::1");
    const uint16_t v6Port = v6.client->address().port();
    KivWebSocket fromV6(v6.server.release(), false, false, "");
    // Without the mapped prefix the IPv6 text is kept as it is.
    EXPECT_EQ(fromV6.m_host, "::1");
    EXPECT_EQ(fromV6.m_address, "::1:" + std::to_string(v6Port));
    EXPECT_TRUE(fromV6.isLocalHost());

    // The wrapped sockets work through the dual-stack listener.
    EXPECT_EQ(fromV4.sendFrame("v4", 2), 2);
    EXPECT_EQ(receiveRaw(*v4.client).payload, "v4");
}

TEST_F(KivWebSocketIntegration, OnlyTheTwoLoopbackAddressesCountAsLocalHost)
{
    // 127.0.0.2 is on this machine too, but is not one of the two addresses a
    // browser on the same machine uses.
    WebSocketPair pair = tessel_test::connectPair(m_server, "127.0.0.1", "127.0.0.2");
    // The last argument of connectPair sets the address the client comes from, so the wrapper sees
    // 127.0.0.2. Accepting everything that starts with 127. would fail this test.
    KivWebSocket ws(pair.server.release(), false, false, "");
    EXPECT_EQ(ws.m_host, "127.0.0.2");
    EXPECT_FALSE(ws.isLocalHost());
}

TEST_F(KivWebSocketIntegration, ServerRecordsTheRequestPath)
{
    // No wrapper takes part: this checks the test server itself, which has to keep the query after
    // the question mark as well as the path.
    std::unique_ptr<WebSocket> client = m_server.connect("127.0.0.1", "/ws/video?display=1");
    std::unique_ptr<WebSocket> server = m_server.takeServerSocket();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(m_server.requestURIs(), std::vector<std::string>{"/ws/video?display=1"});
}
