// A client's tunnel WebSocket handed through the hub to its proxy: the
// client end it creates carries real TCP, and every refused request leaves
// the WebSocket closed.

#include "ServerTestSupport.h"

#include "KivTunnelConfig.h"
#include "KivTunnelInterface.h"
#include "TunnelPeer.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "webserver/ServerTunnelSocketEvent.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace server_test;
using tessel_test::TunnelFrame;
using tessel_test::TunnelPeer;

class ClientProxyTunnelTest : public HubTest
{
protected:
    uint16_t clientPort = 0;

    void SetUp() override
    {
        HubTest::SetUp();
        clientPort = tessel_test::freeLoopbackPort();
        setSetting(kiv::s_iVirtualHereClientPortNumber, static_cast<int>(clientPort));
        setSetting(kiv::s_iVirtualHereServerPortNumber, 17570);
        setSetting(kiv::s_bTunnelEnabled, true);
        setSetting(kiv::s_bTunnelAllowGuestConnection, false);
        kiv::g_bVirtualHereCurrentlyEnabled = true;
    }

    void TearDown() override
    {
        kiv::g_bVirtualHereCurrentlyEnabled = false;
        HubTest::TearDown();
    }

    /// Opens a tunnel WebSocket for the client with that path and hands it to the hub.
    std::unique_ptr<TunnelPeer> openTunnel(const std::string& clientId, const std::string& path)
    {
        tessel_test::WebSocketPair pair = tessel_test::connectPair(wss);
        auto* wrapped = new kiv::KivWebSocket(pair.server.release(), false, false, clientId);
        hub->addEvent(new kiv::ServerTunnelSocketEvent(wrapped, "alice", path.substr(1)));
        return std::make_unique<TunnelPeer>(std::move(pair.client));
    }

    std::string path(const std::string& clientId, int type, int serverPort, int port)
    {
        return kiv::generateTunnelWebSocketURI(clientId, type, "VHTun-1", serverPort, port);
    }
};

TEST_F(ClientProxyTunnelTest, ClientEndCarriesLocalConnectionsToThePeer)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    auto peer = openTunnel(client->id, path(client->id, 0, 17570, clientPort));
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            kiv::ClientProxy* proxy = kiv::Server::lookupClientProxy(client->id);
            return proxy != nullptr && proxy->hasTunnel();
        },
        10000ms));

    Poco::Net::StreamSocket local;
    local.connect(Poco::Net::SocketAddress("127.0.0.1", clientPort), Poco::Timespan(5, 0));
    local.setReceiveTimeout(Poco::Timespan(10, 0));
    TunnelFrame open;
    ASSERT_TRUE(peer->receiveCommand(1, open));
    const std::string text = "usb bytes";
    local.sendBytes(text.data(), static_cast<int>(text.size()));
    TunnelFrame data;
    ASSERT_TRUE(peer->receiveCommand(0, data));
    EXPECT_EQ(data.id, open.id);
    EXPECT_EQ(data.payload, text);
    peer->send(0, open.id, data.payload);
    char back[16] = {};
    EXPECT_EQ(local.receiveBytes(back, sizeof(back)), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(back, text.size()), text);

    // A second tunnel of the same client is refused; the first one stays.
    auto second = openTunnel(client->id, path(client->id, 0, 17570, clientPort));
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(capture.channel().contains(client->id + ": Tunnel interface already connected to ClientProxy"));

    // Losing keyboard and mouse access drops the tunnel: the peer sees it close.
    kiv::Server::lookupClientProxy(client->id)->pauseVideo();
    EXPECT_TRUE(peer->waitClosed());
}

/// Sends without pause on a thread of its own (sendOnce, until it throws or
/// the flood is stopped); tells when one send has been waiting for a while,
/// that is when the reading side no longer reads.
class Flood
{
public:
    explicit Flood(std::function<void()> sendOnce) : m_sendOnce(std::move(sendOnce))
    {
        m_thread = std::thread([this] {
            try
            {
                while (!m_stop.load())
                {
                    m_sendStarted.store(std::chrono::steady_clock::now().time_since_epoch().count());
                    m_sendOnce();
                    m_sendStarted.store(0);
                }
            }
            catch (const Poco::Exception&)
            {
                // The server closed the connection.
            }
            m_sendStarted.store(0);
            m_finished = true;
        });
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
    }
    /// True once a send failed (the connection ended).
    bool finished() const { return m_finished.load(); }
    /// True once a send has waited for at least that long.
    bool stalledFor(std::chrono::milliseconds wait)
    {
        const auto started = m_sendStarted.load();
        return started != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - started >=
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait).count();
    }

private:
    std::function<void()> m_sendOnce;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<std::chrono::steady_clock::rep> m_sendStarted{0};
    std::thread m_thread;
};

class ClientProxyTunnelStallTest : public ClientProxyTunnelTest
{
protected:
    const std::chrono::milliseconds writeDeadline{kiv::KivTunnelInterface::WRITE_DEADLINE_MS};

    /// A client holding keyboard and mouse with a tunnel, and another client.
    void SetUp() override
    {
        ClientProxyTunnelTest::SetUp();
        client = connectClient();
        ASSERT_FALSE(client->id.empty());
        proxy = kiv::Server::lookupClientProxy(client->id);
        ASSERT_NE(proxy, nullptr);
        // The first client holds keyboard and mouse: its end revokes them.
        ASSERT_TRUE(proxy->m_hasKBMAccess.load());
        peer = openTunnel(client->id, path(client->id, 0, 17570, clientPort));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return proxy->hasTunnel(); }, 10000ms));
        bystander = connectClient();
        ASSERT_FALSE(bystander->id.empty());
    }

    /// A local program's connection through the tunnel, with a small receive buffer.
    void connectLocal(Poco::Net::StreamSocket& local, TunnelFrame& open)
    {
        local.setReceiveBufferSize(4096);
        local.connect(Poco::Net::SocketAddress("127.0.0.1", clientPort), Poco::Timespan(5, 0));
        ASSERT_TRUE(peer->receiveCommand(1, open));
    }

    /// Once the flood stalls the relay, the client goes (its keyboard and
    /// mouse are revoked under the hub's client list): the hub goes on
    /// serving the others meanwhile, and the client and its tunnel are gone
    /// well before the relay's own write deadline would have ended the wait.
    void clientGoesWhileStalled(Flood& flood)
    {
        ASSERT_TRUE(tessel_test::waitUntil([&] { return flood.stalledFor(1000ms); }, writeDeadline));
        const auto gone = std::chrono::steady_clock::now();
        client->socket->shutdown();
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 2000ms));
        // The hub has taken the client off its list and is ending it now.
        hub->addEvent(new kiv::BaseInternalEvent(kiv::KivEvent::CP_UpdateClients));
        auto probe = openSocket(SocketOptions());
        EXPECT_NE(probe->waitFor(kiv::KvlCSCom::SVR_CLNT_ID, nullptr, 2000ms), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - gone, tessel_test::scaled(writeDeadline - 1000ms));
        EXPECT_TRUE(listed(bystander->id));
    }

    std::unique_ptr<TestClient> client;
    kiv::ClientProxy* proxy = nullptr;
    std::unique_ptr<TunnelPeer> peer;
    std::unique_ptr<TestClient> bystander;
};

TEST_F(ClientProxyTunnelStallTest, ALocalProgramThatStopsReadingHoldsUpNeitherTheRelayNorTheHub)
{
    // The local program connects, then reads nothing; the peer floods it.
    Poco::Net::StreamSocket first(Poco::Net::SocketAddress::IPv4);
    TunnelFrame open;
    ASSERT_NO_FATAL_FAILURE(connectLocal(first, open));
    std::atomic<uint32_t> target{open.id};
    const std::string chunk(256 * 1024, 'u');
    Flood flood([&] { peer->send(0, target.load(), chunk); });
    // The relay's write to it gives up after its deadline and closes that
    // connection; the tunnel carries on. The wait is a freeze check: a
    // loaded machine may deliver the close well after the deadline.
    TunnelFrame closed;
    ASSERT_TRUE(peer->receiveCommand(2, closed, tessel_test::scaled(writeDeadline + 25000ms)));
    EXPECT_EQ(closed.id, open.id);
    EXPECT_TRUE(proxy->hasTunnel());

    // Another connection stalls the relay again, and the client goes.
    Poco::Net::StreamSocket second(Poco::Net::SocketAddress::IPv4);
    ASSERT_NO_FATAL_FAILURE(connectLocal(second, open));
    target = open.id;
    ASSERT_NO_FATAL_FAILURE(clientGoesWhileStalled(flood));
    EXPECT_TRUE(peer->waitClosed(2000ms));
}

TEST_F(ClientProxyTunnelStallTest, APeerThatStopsReadingHoldsUpNeitherTheRelayNorTheHub)
{
    // The local program sends without pause; the peer reads nothing more.
    Poco::Net::StreamSocket local(Poco::Net::SocketAddress::IPv4);
    TunnelFrame open;
    ASSERT_NO_FATAL_FAILURE(connectLocal(local, open));
    const std::string chunk(256 * 1024, 'p');
    Flood flood([&] { local.sendBytes(chunk.data(), static_cast<int>(chunk.size())); });
    ASSERT_NO_FATAL_FAILURE(clientGoesWhileStalled(flood));
    // The local program's connection ends with the tunnel.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return flood.finished(); }, 2000ms));
}

struct Refusal
{
    const char* name;
    int type;
    int serverPort;
    int clientPortOffset; ///< added to the configured client port
    bool forwardingOn;
    const char* line;
};

class ClientProxyTunnelRefusalTest : public ClientProxyTunnelTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(ClientProxyTunnelRefusalTest, RefusedTunnelIsClosedAndListensNowhere)
{
    const Refusal& refusal = GetParam();
    kiv::g_bVirtualHereCurrentlyEnabled = refusal.forwardingOn;
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    const int port = static_cast<int>(clientPort) + refusal.clientPortOffset;
    auto peer = openTunnel(client->id, path(client->id, refusal.type, refusal.serverPort, port));
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_TRUE(capture.channel().contains(client->id + refusal.line)) << refusal.line;
    EXPECT_FALSE(kiv::Server::lookupClientProxy(client->id)->hasTunnel());
    // Nothing listens at the requested port.
    Poco::Net::StreamSocket probe;
    EXPECT_THROW(
        probe.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<uint16_t>(port)), Poco::Timespan(1, 0)),
        Poco::Exception);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClientProxyTunnelRefusalTest,
    ::testing::Values(Refusal{"ServerEnd", 1, 17570, 0, true, ": Unsupported tunnel type, ignoring"},
                      Refusal{"OtherType", 2, 17570, 0, true, ": Unsupported tunnel type, ignoring"},
                      Refusal{"OtherClientPort", 0, 17570, 1, true, ": Tunnel ports "},
                      Refusal{"OtherServerPort", 0, 17571, 0, true, ": Tunnel ports "},
                      Refusal{"ForwardingOff", 0, 17570, 0, false, ": Tunnel connections are disabled, ignoring"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ClientProxyTunnelTest, TunnelNamingAnotherClientIsRefused)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    // The path names a client that is not the one the socket belongs to.
    auto peer = openTunnel(client->id, path("Client_99", 0, 17570, clientPort));
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_FALSE(kiv::Server::lookupClientProxy(client->id)->hasTunnel());
}

// A tunnel WebSocket that reaches a client whose proxy is ending (its loop
// has stopped, the hub still lists it) is closed when the proxy goes: a
// client that opens a tunnel just as the server sends it away must not
// leave the server holding that connection.
TEST_F(ClientProxyTunnelTest, TunnelArrivingWhileItsClientEndsIsClosed)
{
    auto client = connectClient();
    ASSERT_FALSE(client->id.empty());
    std::unique_ptr<TunnelPeer> peer;
    {
        // Holding the client list holds the hub before it looks the client
        // up, so the tunnel is handed over only after the proxy's loop ended
        // and before the proxy is deleted.
        kiv::KivScopedLock list(&kiv::Server::m_clientListMutex);
        kiv::ClientProxy* proxy = kiv::Server::lookupClientProxy(client->id);
        ASSERT_NE(proxy, nullptr);
        peer = openTunnel(client->id, path(client->id, 0, 17570, clientPort));
        client->socket->shutdown();
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return (proxy->state() & kiv::KivThread::THREAD_WORK_RETURNED) != 0; }, 10000ms));
    }
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(client->id); }, 10000ms));
    EXPECT_TRUE(peer->waitClosed());
}

} // namespace
