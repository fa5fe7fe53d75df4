// The tunnel over a real loopback WebSocket: a test peer speaks the frames,
// real TCP connections on the local side.

#include "KivTunnelClientInterface.h"
#include "KivTunnelClientListener.h"
#include "KivTunnelConnection.h"
#include "KivTunnelServerInterface.h"
#include "KivWebSocket.h"
#include "TestDeadline.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TunnelPeer.h"
#include "WebSocketPair.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SHA1Engine.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using tessel_test::TunnelFrame;
using tessel_test::TunnelPeer;

namespace {

// These three numbers travel as the command of a tunnel frame, so both tunnel ends and the test
// peer must agree on them. Changing one here makes the peer speak a different protocol. The value
// 9 serves further down as a command outside this set.
constexpr uint32_t DATA = 0;
constexpr uint32_t OPEN = 1;
constexpr uint32_t CLOSE = 2;

/// A WebSocket connection whose server side goes to a tunnel end and whose
/// client side is the test's peer.
struct Link
{
    // Owned by the Link. The tests declare the Link before the tunnel, so the tunnel is destroyed
    // first, while the peer's end of the WebSocket still exists.
    std::unique_ptr<TunnelPeer> peer;
    // A plain pointer that the Link does not delete. Each Link's pointer goes to the constructor
    // of one tunnel end and is not used by the test afterwards.
    kiv::KivWebSocket* serverSide = nullptr;
};

Link makeLink(tessel_test::WebSocketServer& server)
{
    tessel_test::WebSocketPair pair = tessel_test::connectPair(server);
    Link link;
    // Must come before the release() below, which leaves pair.server empty.
    pair.server->setReceiveTimeout(Poco::Timespan(30, 0));
    // release() ends the pair's ownership; otherwise the socket would be destroyed with the pair
    // when this function returns, under the wrapper that uses it.
    link.serverSide = new kiv::KivWebSocket(pair.server.release(), false, false, "Client_1a");
    link.peer = std::make_unique<TunnelPeer>(std::move(pair.client));
    return link;
}

// Makes a single connection attempt, limited to 5 seconds, so the listener must already be
// accepting. The 10 second receive timeout turns missing bytes into a Poco exception instead of a
// hanging test.
Poco::Net::StreamSocket connectLocal(uint16_t port)
{
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    return socket;
}

// TCP may deliver a message in pieces, so this reads until the length is reached. If the other
// side ends first, the shorter text is returned and the caller's comparison fails; a timeout
// leaves as an exception.
std::string readExactly(Poco::Net::StreamSocket& socket, std::size_t length)
{
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < length)
    {
        // The smaller of buffer and remainder keeps the read from taking bytes beyond the
        // requested length. For a length of 100000 the first call asks for 65536 bytes and later
        // ones for no more than the 34464 or so still missing.
        const int n =
            socket.receiveBytes(buffer.data(), static_cast<int>(std::min(buffer.size(), length - out.size())));
        if (n <= 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

/// True once the local socket reads end-of-stream.
bool readsEnd(Poco::Net::StreamSocket& socket)
{
    char byte = 0;
    try
    {
        // An orderly close is reported as 0 bytes. A byte that still arrives is consumed and gives
        // false.
        return socket.receiveBytes(&byte, 1) == 0;
    }
    catch (const Poco::Exception&)
    {
        return true;
    }
}

// The members' order matters: the log capture is built before the WebSocket server and destroyed
// after it. Both are new for each test, so log lines of one test cannot satisfy another.
class TunnelTest : public ::testing::Test
{
protected:
    tessel_test::LogCapture capture{"debug"};
    tessel_test::WebSocketServer wss;
};

TEST_F(TunnelTest, ClientEndAnnouncesLocalConnectionsAndCarriesBytesBothWays)
{
    Link link = makeLink(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-1", port, link.serverSide);
    // The connect below is not retried, so the constructor may not return before the listener
    // accepts connections.
    ASSERT_TRUE(tunnel->isConnected());
    EXPECT_EQ(tunnel->id(), "VHTun-1");

    Poco::Net::StreamSocket local = connectLocal(port);
    TunnelFrame open;
    // Takes the first frame whatever it is: the announcement has to arrive before anything else,
    // and without the local side having sent a byte.
    ASSERT_TRUE(link.peer->receive(open));
    EXPECT_EQ(open.command, OPEN);
    EXPECT_TRUE(open.payload.empty());

    const std::string text = "hello through the tunnel";
    local.sendBytes(text.data(), static_cast<int>(text.size()));
    TunnelFrame data;
    ASSERT_TRUE(link.peer->receiveCommand(DATA, data));
    EXPECT_EQ(data.id, open.id);
    EXPECT_EQ(data.payload, text);

    link.peer->send(DATA, open.id, "and back");
    EXPECT_EQ(readExactly(local, 8), "and back");

    // The local side closes: the peer hears a close for that id.
    local.close();
    TunnelFrame close;
    ASSERT_TRUE(link.peer->receiveCommand(CLOSE, close));
    EXPECT_EQ(close.id, open.id);

    // The peer closes a second connection: the local side reads its end.
    Poco::Net::StreamSocket second = connectLocal(port);
    TunnelFrame secondOpen;
    ASSERT_TRUE(link.peer->receiveCommand(OPEN, secondOpen));
    // The first connection is already closed here, yet its id is not given out again. A late frame
    // for the old id therefore cannot reach the new connection.
    EXPECT_NE(secondOpen.id, open.id);
    link.peer->send(CLOSE, secondOpen.id);
    EXPECT_TRUE(readsEnd(second));
}

TEST_F(TunnelTest, ServerEndConnectsLocallyOnOpenAndEchoes)
{
    tessel_test::EchoServer echo;
    Link link = makeLink(wss);
    auto tunnel = std::make_unique<kiv::KivTunnelServerInterface>("Client_1a", "VHTun-2", echo.port(), link.serverSide);
    EXPECT_EQ(tunnel->type(), 1);

    link.peer->send(OPEN, 77);
    // Sent right behind the OPEN without waiting for an answer. The tunnel end must keep the order
    // and have the local connection in place before it handles these bytes.
    link.peer->send(DATA, 77, "ping-pong bytes");
    TunnelFrame reply;
    // A successful OPEN is not acknowledged: the first frame to come back is already the echoed
    // data.
    ASSERT_TRUE(link.peer->receive(reply));
    EXPECT_EQ(reply.command, DATA);
    EXPECT_EQ(reply.id, 77u);
    EXPECT_EQ(reply.payload, "ping-pong bytes");
    EXPECT_EQ(echo.accepted(), 1);

    // A close from the peer closes the local connection.
    link.peer->send(CLOSE, 77);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return echo.ended() == 1; }, 10s));
}

TEST_F(TunnelTest, OpenToAClosedPortIsAnsweredByClose)
{
    Link link = makeLink(wss);
    // Just a port number with no listener behind it, so the local connect is refused.
    const uint16_t closedPort = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelServerInterface>("Client_1a", "VHTun-3", closedPort, link.serverSide);
    link.peer->send(OPEN, 9);
    TunnelFrame reply;
    ASSERT_TRUE(link.peer->receive(reply));
    EXPECT_EQ(reply.command, CLOSE);
    EXPECT_EQ(reply.id, 9u);
    // Checked without waiting, right after the reply was received. The tunnel end must therefore
    // write this line before it sends the CLOSE.
    EXPECT_TRUE(capture.channel().contains(
        "VHTun-3: Can't connect locally to server (127.0.0.1:" + std::to_string(closedPort) + ")"));
}

// Works by order: the frames share one WebSocket, so the echo of the last one shows that those
// before it have been handled. Because the first frame received must be that echo, an answer to
// one of the stray frames would fail the test too.
TEST_F(TunnelTest, StrayShortAndUnknownFramesChangeNothing)
{
    tessel_test::EchoServer echo;
    Link link = makeLink(wss);
    auto tunnel = std::make_unique<kiv::KivTunnelServerInterface>("Client_1a", "VHTun-4", echo.port(), link.serverSide);
    link.peer->send(OPEN, 1);
    // The explicit length of 3 is needed, since a string built from the literal alone would end at
    // its first zero byte and be empty.
    link.peer->sendRaw(std::string("\x00\x00\x00", 3)); // shorter than a header
    link.peer->send(DATA, 555, "nobody has this id");   // unknown id
    link.peer->send(CLOSE, 556);                        // unknown id
    link.peer->send(9, 1, "unknown command");
    link.peer->send(DATA, 1); // exactly a header: nothing written
    link.peer->send(DATA, 1, "still alive");
    TunnelFrame reply;
    ASSERT_TRUE(link.peer->receive(reply));
    EXPECT_EQ(reply.command, DATA);
    EXPECT_EQ(reply.id, 1u);
    EXPECT_EQ(reply.payload, "still alive");
    EXPECT_EQ(tunnel->state(), kiv::KivThread::THREAD_RUNNING);
}

TEST_F(TunnelTest, PingFromThePeerIsAnsweredAndTheRelayGoesOn)
{
    Link link = makeLink(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-5", port, link.serverSide);
    // Sent before a local connection exists, so the relay has to deal with control frames while it
    // is otherwise idle. The data exchange below then shows that the ping did not end its loop.
    ASSERT_TRUE(link.peer->ping("are you there"));
    Poco::Net::StreamSocket local = connectLocal(port);
    TunnelFrame open;
    ASSERT_TRUE(link.peer->receiveCommand(OPEN, open));
    link.peer->send(DATA, open.id, "after the ping");
    EXPECT_EQ(readExactly(local, 14), "after the ping");
    EXPECT_EQ(tunnel->state(), kiv::KivThread::THREAD_RUNNING);
}

TEST_F(TunnelTest, ListenerPortTakenClosesTheTunnelWebSocket)
{
    Poco::Net::ServerSocket occupier;
    // Port 0 lets the system choose a free port, and false turns address reuse off, so the
    // tunnel's own bind to that port must fail.
    occupier.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    occupier.listen(4);
    const uint16_t port = occupier.address().port();
    Link link = makeLink(wss);
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-6", port, link.serverSide);
    // The constructor reports the failure through its state and does not throw. It also closes the
    // WebSocket, so that the remote end learns at once that this tunnel will not work.
    EXPECT_FALSE(tunnel->isConnected());
    EXPECT_TRUE(link.peer->waitClosed());
    EXPECT_TRUE(capture.channel().contains("VHTun-6 (Listen): Bind of socket failed '"));
    EXPECT_TRUE(capture.channel().contains("VHTun-6: Couldn't start listener thread, port blocked ?"));
    EXPECT_FALSE(tunnel->started());
}

TEST_F(TunnelTest, ConnectionIdsGrowAcrossTunnels)
{
    Link first = makeLink(wss);
    Link second = makeLink(wss);
    const uint16_t port1 = tessel_test::freeLoopbackPort();
    const uint16_t port2 = tessel_test::freeLoopbackPort();
    auto one = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-7", port1, first.serverSide);
    auto two = std::make_unique<kiv::KivTunnelClientInterface>("Client_2a", "VHTun-8", port2, second.serverSide);
    Poco::Net::StreamSocket a = connectLocal(port1);
    TunnelFrame openA;
    // Waiting for the first announcement before making the second connection fixes the order in
    // which the two ids are taken.
    ASSERT_TRUE(first.peer->receiveCommand(OPEN, openA));
    Poco::Net::StreamSocket b = connectLocal(port2);
    TunnelFrame openB;
    ASSERT_TRUE(second.peer->receiveCommand(OPEN, openB));
    // Both listeners draw from one static counter, which holds the next id to give out. If the
    // first connection gets 5, the second gets 6 and the counter then stands at 7.
    EXPECT_EQ(openB.id, openA.id + 1);
    EXPECT_EQ(static_cast<uint32_t>(kiv::KivTunnelClientListener::s_tunnelIDCount.load()), openB.id + 1);
}

TEST_F(TunnelTest, HundredConnectionsAtOnceStayApart)
{
    capture.setLevel("information");
    Link link = makeLink(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-9", port, link.serverSide);

    // The peer echoes every data frame to the id it came from.
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        TunnelFrame frame;
        while (!stop)
        {
            // The short timeout makes the loop look at the stop flag about five times a second
            // when no frames come; a blocking receive would keep the join at the end waiting.
            if (link.peer->receive(frame, 200ms) && frame.command == DATA)
                link.peer->send(DATA, frame.id, frame.payload);
        }
    });
    constexpr int kCount = 100;
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    for (int i = 0; i < kCount; ++i)
    {
        // The loop variable is captured by value because it changes while the threads start. Each
        // message repeats its connection number, so bytes that reach the wrong connection show up
        // in the comparison. For i = 7 the message has 4290 bytes.
        clients.emplace_back([&, i] {
            // An exception leaving a thread function would end the whole process. Swallowed here,
            // it leaves the connection uncounted, and the final comparison with kCount fails.
            try
            {
                Poco::Net::StreamSocket socket = connectLocal(port);
                std::string message;
                for (int k = 0; k < 200; ++k)
                    message += "connection " + std::to_string(i) + " line " + std::to_string(k) + ";";
                socket.sendBytes(message.data(), static_cast<int>(message.size()));
                if (readExactly(socket, message.size()) == message)
                    intact.fetch_add(1);
            }
            catch (const Poco::Exception&)
            {
            }
        });
    }
    // The clients are joined before the flag is set, since the echo thread has to keep answering
    // until the last of them has read its message.
    for (auto& client : clients)
        client.join();
    stop = true;
    echo.join();
    EXPECT_EQ(intact.load(), kCount);
}

/// Fills a block from a seeded generator, so both sides can make the same bytes.
void fill(std::mt19937& generator, std::vector<char>& block)
{
    // Works in steps of 4 bytes; a remainder keeps its former content, so a block of 10 gets 8 new
    // bytes. The digests are taken from the block as it is sent, so this does not disturb the
    // comparison.
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4)
    {
        const uint32_t word = generator();
        std::memcpy(block.data() + i, &word, 4);
    }
}

TEST_F(TunnelTest, QuarterGigabyteEachWayArrivesIntact)
{
    capture.setLevel("information");
    Link link = makeLink(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-10", port, link.serverSide);
    Poco::Net::StreamSocket local = connectLocal(port);
    local.setReceiveTimeout(Poco::Timespan(60, 0));
    TunnelFrame open;
    ASSERT_TRUE(link.peer->receiveCommand(OPEN, open));

    // A slowed build (ThreadSanitizer) looks for races, not volume: it moves a
    // share of the 256 MiB, still enough to wrap the relay's buffers many times.
    constexpr std::size_t kBlock = 1024u * 1024u;
    // With a scale of 4, for instance, 64 MiB go each way instead of 256.
    const std::size_t kTotal = 256u * kBlock / static_cast<std::size_t>(tessel_test::deadlineScale());
    // SHA-1 depends on the order of the bytes but not on how they are cut, so streams can be
    // compared although the relay regroups them. Each engine is updated by a single thread and
    // read after the joins, hence no lock.
    Poco::SHA1Engine localSent, localReceived, peerSent, peerReceived;
    std::size_t largestFrame = 0;
    std::size_t peerGot = 0;

    // Writing and reading run in separate threads on both sides. With one thread per side, full
    // buffers in both directions could leave each side waiting for the other to read.
    std::thread localWriter([&] {
        std::mt19937 generator(1);
        std::vector<char> block(kBlock);
        for (std::size_t done = 0; done < kTotal; done += kBlock)
        {
            fill(generator, block);
            localSent.update(block.data(), block.size());
            int sent = 0;
            // sendBytes may accept only part of the block, so the rest is offered again from where
            // it stopped.
            while (sent < static_cast<int>(block.size()))
                sent += local.sendBytes(block.data() + sent, static_cast<int>(block.size()) - sent);
        }
    });
    std::thread localReader([&] {
        std::vector<char> buffer(kBlock);
        std::size_t got = 0;
        while (got < kTotal)
        {
            const int n = local.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0)
                break;
            localReceived.update(buffer.data(), static_cast<unsigned>(n));
            got += static_cast<std::size_t>(n);
        }
    });
    std::thread peerWriter([&] {
        std::mt19937 generator(2);
        // The peer's frames may hold up to a header less than the relay takes.
        std::vector<char> block(kBlock - 8);
        std::size_t done = 0;
        while (done < kTotal)
        {
            // The last frame carries what is left. For 268435456 bytes in frames of 1048568, 256
            // full frames leave 2048 bytes for the 257th.
            const std::size_t size = std::min(block.size(), kTotal - done);
            block.resize(size);
            fill(generator, block);
            peerSent.update(block.data(), block.size());
            link.peer->send(DATA, open.id, std::string(block.data(), block.size()));
            done += size;
        }
    });
    TunnelFrame frame;
    while (peerGot < kTotal && link.peer->receive(frame, 60s))
    {
        if (frame.command != DATA)
            continue;
        largestFrame = std::max(largestFrame, frame.payload.size());
        peerReceived.update(frame.payload.data(), static_cast<unsigned>(frame.payload.size()));
        peerGot += frame.payload.size();
    }
    // From the start of the threads to here no ASSERT is used: its early return would destroy
    // running threads and end the process. The digests below are final once these joins are done.
    localWriter.join();
    peerWriter.join();
    localReader.join();
    EXPECT_EQ(peerGot, kTotal);
    EXPECT_LE(largestFrame, std::size_t(1048576));
    EXPECT_EQ(Poco::DigestEngine::digestToHex(peerReceived.digest()),
              Poco::DigestEngine::digestToHex(localSent.digest()));
    EXPECT_EQ(Poco::DigestEngine::digestToHex(localReceived.digest()),
              Poco::DigestEngine::digestToHex(peerSent.digest()));
}

TEST_F(TunnelTest, PeerGoneEndsTheRelayWithItsStateSet)
{
    Link link = makeLink(wss);
    const uint16_t port = tessel_test::freeLoopbackPort();
    auto tunnel = std::make_unique<kiv::KivTunnelClientInterface>("Client_1a", "VHTun-11", port, link.serverSide);
    Poco::Net::StreamSocket local = connectLocal(port);
    TunnelFrame open;
    ASSERT_TRUE(link.peer->receiveCommand(OPEN, open));
    // The WebSocket goes away without a CLOSE frame for the open connection, as when the remote
    // program dies. The relay notices on its own thread, which is why the state is polled.
    link.peer->socket().shutdown();
    EXPECT_TRUE(tessel_test::waitUntil([&] { return tunnel->state() == kiv::KivThread::THREAD_WORK_RETURNED; }, 10s));
    // The local connection stays until the tunnel is deleted, then ends.
    tunnel.reset();
    EXPECT_TRUE(readsEnd(local));
    EXPECT_TRUE(capture.channel().contains("VHTun-11: Shutting down tunnel connection to 127.0.0.1"));
}

TEST_F(TunnelTest, ConnectionAddedAfterTheRelayEndedIsClosedAtOnce)
{
    Link link = makeLink(wss);
    // Port 1 is not contacted, because no OPEN is sent in this test.
    auto tunnel = std::make_unique<kiv::KivTunnelServerInterface>("Client_1a", "VHTun-12", 1, link.serverSide);
    tunnel->stopThread(true, false);
    tessel_test::EchoServer echo;
    Poco::Net::StreamSocket socket = connectLocal(echo.port());
    // The test's own socket handle stays in scope, and Poco handles share one underlying socket.
    // For the echo server to see an end, the tunnel must close the connection itself; dropping its
    // copy would not do.
    tunnel->addConnection(new kiv::KivTunnelConnection(socket, 42, "VHTun-12"));
    EXPECT_TRUE(capture.channel().contains("VHTun-12: Shutting down, not scheduling connection 42 to be added"));
    EXPECT_TRUE(tessel_test::waitUntil([&] { return echo.ended() == 1; }, 10s));
}

} // namespace

namespace {

// Small frames sent in a row can be decrypted together, after which the socket no longer looks
// readable although frames are waiting in the TLS layer. A relay that waits on the socket alone
// would stall here.
TEST(TunnelTlsTest, FramesBackToBackOverTlsAllArrive)
{
    tessel_test::LogCapture capture{"information"};
    tessel_test::SelfSignedCertificate certificate;
    tessel_test::WebSocketServer wss(certificate);
    tessel_test::EchoServer echo;
    Link link = makeLink(wss);
    auto tunnel =
        std::make_unique<kiv::KivTunnelServerInterface>("Client_1a", "VHTun-13", echo.port(), link.serverSide);
    link.peer->send(OPEN, 3);
    std::string expected;
    for (int i = 0; i < 200; ++i)
    {
        const std::string piece = "frame " + std::to_string(i) + ";";
        expected += piece;
        link.peer->send(DATA, 3, piece);
    }
    std::string got;
    TunnelFrame frame;
    // The echo may come back in other pieces than were sent, so the payloads are joined and
    // compared as one text. A receive without a frame ends the loop and leaves the text short.
    while (got.size() < expected.size() && link.peer->receive(frame))
        if (frame.command == DATA && frame.id == 3)
            got += frame.payload;
    EXPECT_EQ(got, expected);
}

} // namespace
