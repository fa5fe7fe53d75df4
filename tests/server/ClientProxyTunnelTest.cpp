// A client's tunnel WebSocket handed through the hub to its proxy: the
// client end it creates carries real TCP, and every refused request leaves
// the WebSocket closed.

#include "ServerTestSupport.h"

#include "KivTunnelConfig.h"
#include "TunnelPeer.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "webserver/ServerTunnelSocketEvent.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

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

} // namespace
