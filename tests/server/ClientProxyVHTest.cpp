// A client's USB device messages through a running hub: checked on the
// receive thread, carried out on the client's USB forwarding thread, and
// recorded by the server; with the stand-in module library, the fake client
// program gets the device commands.

#include "ServerTestSupport.h"

#include "KivServerGlobals.h"
#include "KivTunnelConfig.h"
#include "TunnelPeer.h"
#include "UsbModuleBundle.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "webserver/ServerTunnelSocketEvent.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <unistd.h>

namespace {

using namespace server_test;
using tessel_test::TunnelPeer;

// Drives USB device messages from a test client through a running hub and checks the server's
// device records and log. SetUp picks the ports, sets the tag lists and turns forwarding on;
// openTunnel gives a client the tunnel without which its device messages are ignored;
// deviceMessage builds a message and holds looks a device up in the records. The hub works on
// other threads, so the tests wait for a condition before they assert. A second fixture adds the
// fake client program, whose files beside its config show which commands it got. Records and the
// enabled flag are process-wide, so both fixtures put them in a known state.
class ClientProxyVHTest : public HubTest
{
protected:
    uint16_t clientPort = 0;

    void SetUp() override
    {
        HubTest::SetUp();
        // The same number goes into the setting, into the tunnel URI of openTunnel and into the
        // hub address that the integration test looks for, so it is picked once per test and kept
        // in the fixture.
        clientPort = tessel_test::freeLoopbackPort();
        setSetting(kiv::s_iVirtualHereClientPortNumber, static_cast<int>(clientPort));
        setSetting(kiv::s_iVirtualHereServerPortNumber, 17570);
        setSetting(kiv::s_bTunnelEnabled, true);
        setSetting(kiv::s_usbConnectionsNotifySessionOwner, false);
        setSetting(kiv::s_usbDeviceTagsWithRemoteCursorList, std::string("Wacom"));
        setSetting(kiv::s_usbAllowedDeviceTagList, std::string());
        // The records are static and would carry devices over from an earlier test. The reset
        // follows the tag lists; a test that changes a list afterwards resets again, as
        // AllowListDropsTheRequestSilently does.
        kiv::Server::resetUsbDeviceRecords();
        kiv::g_bVirtualHereCurrentlyEnabled = true;
    }

    void TearDown() override
    {
        // The base fixture goes down before the flag and the records are touched, so the reset
        // comes last and the next test starts with forwarding off and nothing recorded.
        HubTest::TearDown();
        kiv::g_bVirtualHereCurrentlyEnabled = false;
        kiv::Server::resetUsbDeviceRecords();
    }

    // Hands one end of a connected socket pair to the hub as a tunnel event and wraps the other
    // end in a TunnelPeer. The hub takes the event later on its own thread, so this returns only
    // once the client's proxy reports a tunnel, or records a failure after 10 seconds. The caller
    // keeps the peer, which owns the client end of the socket.
    std::unique_ptr<TunnelPeer> openTunnel(const std::string& clientId)
    {
        tessel_test::WebSocketPair pair = tessel_test::connectPair(wss);
        // release() gives up the pair's ownership of the server socket; from here on the pair must
        // not be used for it.
        auto* wrapped = new kiv::KivWebSocket(pair.server.release(), false, false, clientId);
        const std::string path = kiv::generateTunnelWebSocketURI(clientId, 0, "VHTun-1", 17570, clientPort);
        hub->addEvent(new kiv::ServerTunnelSocketEvent(wrapped, "alice", path.substr(1)));
        auto peer = std::make_unique<TunnelPeer>(std::move(pair.client));
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] {
                // Looked up afresh at each poll, since the proxy may not be there yet; null counts
                // as "not yet".
                kiv::ClientProxy* proxy = kiv::Server::lookupClientProxy(clientId);
                return proxy != nullptr && proxy->hasTunnel();
            },
            10000ms));
        return peer;
    }

    // An empty argument leaves its field out of the message instead of sending an empty value. The
    // rows that expect a "value missing" line depend on this.
    static kiv::KivMessage deviceMessage(int type, const std::string& address, const std::string& server,
                                         const std::string& name)
    {
        kiv::KivMessage message(static_cast<unsigned int>(type));
        if (!address.empty())
            message.getRoot()->set(kiv::KvlCSCom::KIV_MSG_VH_DEV_ADDRESS, address);
        if (!server.empty())
            message.getRoot()->set(kiv::KvlCSCom::KIV_MSG_VH_SERVER_NAME, server);
        if (!name.empty())
            message.getRoot()->set(kiv::KvlCSCom::KIV_MSG_VH_DEV_PRETTYNAME, name);
        return message;
    }

    static bool holds(const std::string& address)
    {
        // One copy of the list serves both iterators, so begin and end belong together even when
        // another thread changes the records meanwhile.
        const std::list<std::string> devices = kiv::Server::usbDevicesConnected();
        return std::find(devices.begin(), devices.end(), address) != devices.end();
    }
};

TEST_F(ClientProxyVHTest, RequestsAreCheckedBeforeTheyAreQueued)
{
    auto client = handshakenClient();
    ASSERT_FALSE(client->id.empty());
    // Without a tunnel nobody may ask.
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.1", "usbhost1", "Acme Keys"));
    EXPECT_TRUE(
        capture.channel().waitFor(": USB forwarding request without a tunnel, ignoring message type 332", 8000ms));

    // Held to the end of the test, since the peer owns the client end of the tunnel; the rows
    // below must get past the tunnel check to reach the field checks.
    auto peer = openTunnel(client->id);
    struct Row
    {
        const char* name;
        std::string address;
        std::string server;
        std::string prettyName;
        const char* line;
    };
    // The first three rows leave fields out and expect the name of the missing one; with both
    // address and server absent, the address is the one waited for. The last two are complete but
    // hold a comma or a newline. Program commands are text lines such as "USE,usbhost1.1.2", where
    // a comma separates and a newline ends, so such a value could start a second command.
    const Row rows[] = {
        {"NoName", "1.1", "usbhost1", "", ": KIV_MSG_VH_DEV_PRETTYNAME value missing, "},
        {"NoAddressNoServer", "", "", "Pad", ": KIV_MSG_VH_DEV_ADDRESS value missing, "},
        {"NoServer", "1.1", "", "Pad", ": KIV_MSG_VH_SERVER_NAME value missing, "},
        {"AddressWithComma", "1.1,2", "usbhost1", "Pad", ": Invalid VirtualHere request (type '332'), ignoring"},
        {"ServerWithNewline", "1.1", "usbhost1\nUSE", "Pad", ": Invalid VirtualHere request (type '332'), ignoring"},
    };
    for (const Row& row : rows)
    {
        client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, row.address, row.server, row.prettyName));
        EXPECT_TRUE(capture.channel().waitFor(client->id + " (VH)" + row.line, 8000ms)) << row.name;
    }
    EXPECT_TRUE(kiv::Server::usbDevicesConnected().empty());

    // A notice that passes is recorded at once, under this client; a name
    // with non-ASCII bytes is cleaned first.
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.1", "usbhost1", "Wacom Caf\xC3\xA9"));
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.2", "usbhost1", "Acme Keys"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return holds("1.1") && holds("1.2"); }, 10000ms));
    // Only the first device is listed, because its name holds the tag "Wacom" and "Acme Keys" does
    // not. The two bytes of the accented letter are dropped, not replaced, which leaves "Wacom
    // Caf".
    EXPECT_EQ(kiv::Server::usbRemoteCursorList(), (std::list<std::string>{"Wacom Caf"}));
    EXPECT_TRUE(capture.channel().contains("Server: alice connected 'Wacom Caf' device (1.1 @ usbhost1)"));
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_DISCONNECTED, "1.2", "usbhost1", "Acme Keys"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return !holds("1.2"); }, 10000ms));

    // Another client's device outlives this client.
    kiv::Server::usbDeviceConnected("bob", "7.7", "Other Pad", "usbhost2", "Client_other");
    const std::string id = client->id;
    client->socket->shutdown();
    client->socket->close();
    // Waits for the proxy object itself to be gone, not just the socket, before the records are
    // read.
    ASSERT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    // Device 7.7 was recorded under "Client_other" and stays. Device 1.1 goes with its client, and
    // with it the cursor entry and the turned-off local cursor.
    EXPECT_EQ(kiv::Server::usbDevicesConnected(), (std::list<std::string>{"7.7"}));
    EXPECT_TRUE(kiv::Server::usbRemoteCursorList().empty());
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());
}

TEST_F(ClientProxyVHTest, RequestTakenAfterForwardingWentOffIsDropped)
{
    auto client = handshakenClient();
    ASSERT_FALSE(client->id.empty());
    auto peer = openTunnel(client->id);
    // Turned off only after the tunnel is up, so that the request gets past the tunnel check and
    // meets the check of the flag.
    kiv::g_bVirtualHereCurrentlyEnabled = false;
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.1", "usbhost1", "Acme Keys"));
    EXPECT_TRUE(capture.channel().waitFor(client->id + " (VH): USB Forwarding disabled, ignoring request", 8000ms));
    EXPECT_TRUE(kiv::Server::usbDevicesConnected().empty());
}

TEST_F(ClientProxyVHTest, AllowListDropsTheRequestSilently)
{
    // The tag is lower case and the admitted name is "Acme Pad", so the match ignores case. With
    // the empty list from SetUp, names without this tag are admitted too.
    setSetting(kiv::s_usbAllowedDeviceTagList, std::string("acme"));
    kiv::Server::resetUsbDeviceRecords();
    auto client = handshakenClient();
    ASSERT_FALSE(client->id.empty());
    auto peer = openTunnel(client->id);
    // The refused device goes first. The test relies on requests being worked off in order: once
    // 1.2 is recorded, 1.1 has been decided, and its absence is a result and not a delay.
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.1", "usbhost1", "Other Pad"));
    client->send(deviceMessage(kiv::KvlCSCom::VH_DEVICE_CONNECTED, "1.2", "usbhost1", "Acme Pad"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return holds("1.2"); }, 10000ms));
    EXPECT_FALSE(holds("1.1"));
    EXPECT_TRUE(capture.channel().contains("VH USB tried to connect: 'Other Pad', not allowed by config"));
}

// The fake client program is a real process. The module library binds once
// per process, so every test (and every repeat) shares one bundle copy and
// starts from empty program files.
class ClientProxyVHIntegration : public ClientProxyVHTest
{
protected:
    // Not owned: points at the static bundle in SetUp, and stays null when the module library
    // could not be bound.
    tessel_test::UsbModuleBundle* bundle = nullptr;

    void SetUp() override
    {
        static tessel_test::UsbModuleBundle shared;
        static const bool bound = [] {
            shared.installClient();
            // Cleared first, so that a true value after initVHSupport can only come from that
            // call. The outcome is kept in bound, because the base SetUp then sets the same flag
            // to true for each test.
            kiv::g_bVirtualHereCurrentlyEnabled = false;
            kiv::VHSupport::initVHSupport(true, shared.macos);
            return kiv::g_bVirtualHereCurrentlyEnabled.load();
        }();
        ClientProxyVHTest::SetUp();
        ASSERT_TRUE(bound) << kiv::VHSupport::errorMessage();
        bundle = &shared;
        // The stop comes before the files are removed; a program left from an earlier test could
        // otherwise write to them again.
        kiv::VHSupport::stopVHClient();
        for (const char* suffix : {".commands", ".state", ".reply", ".hub"})
            ::unlink((bundle->config() + suffix).c_str());
    }

    /// How often the program ended of a stop.
    std::size_t stops() const
    {
        // Counts over the whole command log, which is emptied only in SetUp, so the number adds up
        // over several program runs within one test.
        const std::string commands = tessel_test::readText(bundle->config() + ".commands");
        std::size_t count = 0;
        for (std::size_t at = commands.find("STOPPED\n"); at != std::string::npos;
             at = commands.find("STOPPED\n", at + 1))
            ++count;
        return count;
    }

    bool programRunning() const { return kiv::VHSupport::programRunning(bundle->clientProgram()); }
};

TEST_F(ClientProxyVHIntegration, ClientProgramTakesDevicesIntoUse)
{
    // Written before the tunnel starts the program; it names usbhost1, the server that the
    // messages below ask for.
    tessel_test::writeText(bundle->config() + ".state", "<state><connection hostname=\"usbhost1\"/></state>");

    auto client = handshakenClient();
    ASSERT_FALSE(client->id.empty());
    // The tunnel starts the client program.
    auto peer = openTunnel(client->id);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return programRunning(); }, 10000ms));

    // The peer echoes what the program sends through the tunnel.
    std::atomic<bool> stop{false};
    // The 200 ms limit on receive lets the loop see the stop flag even when no frame comes. Only
    // frames with command 0 are echoed, under the id they came with.
    std::thread echo([&] {
        tessel_test::TunnelFrame frame;
        while (!stop)
            if (peer->receive(frame, 200ms) && frame.command == 0)
                peer->send(0, frame.id, frame.payload);
    });
    // Ends the echo thread on each way out of the test, including the early return of a failed
    // ASSERT; destroying a thread that is still joinable would end the process. Declared after
    // peer and stop, it is destroyed before them, so the thread never uses a dead object.
    struct Join
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, echo};

    // Unlike VH_DEVICE_CONNECTED, which reports a finished connection, this makes the server act:
    // it sends the program USE with server name and address joined by a dot, so "usbhost1" and
    // "1.2" become "usbhost1.1.2".
    client->send(deviceMessage(kiv::KvlCSCom::VH_CONNECT_DEVICE, "1.2", "usbhost1", "Wacom Pad"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return holds("1.2"); }, 10000ms));
    EXPECT_NE(tessel_test::readText(bundle->config() + ".commands").find("USE,usbhost1.1.2\n"), std::string::npos);
    EXPECT_TRUE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());

    // A refused use records nothing and points the program at the tunnel again.
    tessel_test::writeText(bundle->config() + ".reply", "USE FAILED: in use");
    client->send(deviceMessage(kiv::KvlCSCom::VH_CONNECT_DEVICE, "1.3", "usbhost1", "Acme Keys"));
    const std::string hubAdd = "MANUAL HUB ADD,127.0.0.1:" + std::to_string(clientPort) + "\n";
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            const std::string commands = tessel_test::readText(bundle->config() + ".commands");
            // The search for the hub address starts at the USE line, as the same command may
            // already stand earlier in the log from the tunnel's start.
            const auto use = commands.find("USE,usbhost1.1.3\n");
            return use != std::string::npos && commands.find(hubAdd, use) != std::string::npos;
        },
        10000ms));
    EXPECT_FALSE(holds("1.3"));
    EXPECT_TRUE(
        tessel_test::waitUntil([&] { return tessel_test::readText(bundle->config() + ".hub") == "intact"; }, 10000ms));

    // Replaces the failure reply, so that the commands that follow are answered with success.
    tessel_test::writeText(bundle->config() + ".reply", "OK");
    client->send(deviceMessage(kiv::KvlCSCom::VH_DISCONNECT_DEVICE, "1.2", "usbhost1", "Wacom Pad"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return !holds("1.2"); }, 10000ms));
    EXPECT_NE(tessel_test::readText(bundle->config() + ".commands").find("STOP USING,usbhost1.1.2\n"),
              std::string::npos);
    EXPECT_FALSE(kiv::Server::m_localCursorTurnedOffByUSBDevice.load());

    // The leaving client's devices are forgotten.
    client->send(deviceMessage(kiv::KvlCSCom::VH_CONNECT_DEVICE, "1.4", "usbhost1", "Acme Keys"));
    ASSERT_TRUE(tessel_test::waitUntil([] { return holds("1.4"); }, 10000ms));
    client->socket->shutdown();
    client->socket->close();
    ASSERT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 0; }, 10000ms));
    EXPECT_TRUE(kiv::Server::usbDevicesConnected().empty());
    // It was the last client: the program got the stop and ended of it.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return !programRunning(); }, 10000ms));
    EXPECT_EQ(stops(), 1u);
}

// The program serves whoever holds keyboard and mouse: it stops when the
// last such client leaves, not while another still holds them.
TEST_F(ClientProxyVHIntegration, ClientProgramStopsWhenNoKeyboardAndMouseClientRemains)
{
    struct Row
    {
        const char* name;
        // The second client takes keyboard and mouse before the first leaves.
        bool secondTakesControl;
    };
    const Row rows[] = {{"ControllerLeavesViewerStays", false}, {"ControlMovedToTheOtherClient", true}};
    // Runs on over both rows, since stops() counts from the start of the test: 1 after the first
    // row, 2 after the second.
    std::size_t expectedStops = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto first = handshakenClient();
        ASSERT_FALSE(first->id.empty());
        ASSERT_TRUE(kiv::Server::getClientProxyController() != nullptr);
        auto peer = openTunnel(first->id);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return programRunning(); }, 10000ms));
        auto second = handshakenClient();
        ASSERT_FALSE(second->id.empty());
        if (row.secondTakesControl)
        {
            ASSERT_TRUE(kiv::Server::enableKBMAccess(second->id));
        }

        first->socket->shutdown();
        first->socket->close();
        // The first proxy must be gone before the stops are compared; checked earlier, an
        // unchanged count would prove nothing.
        ASSERT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 1; }, 10000ms));
        if (row.secondTakesControl)
        {
            // The other client still holds keyboard and mouse: the program runs on.
            EXPECT_EQ(stops(), expectedStops);
            EXPECT_TRUE(programRunning());
            second->socket->shutdown();
            second->socket->close();
            ASSERT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        }
        ++expectedStops;
        EXPECT_TRUE(tessel_test::waitUntil([&] { return stops() == expectedStops; }, 10000ms)) << "stops: " << stops();
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !programRunning(); }, 10000ms));
        // The viewer has to leave too, so that the next row starts without clients and its first
        // client can become the controller.
        if (!row.secondTakesControl)
        {
            second->socket->shutdown();
            second->socket->close();
            ASSERT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 0; }, 10000ms));
        }
    }
    // Nothing started it again: no further stop.
    EXPECT_EQ(stops(), expectedStops);
}

} // namespace

// Calls disconnectVirtualHere on the test's own thread and checks without waiting, so both the
// command to the program and the end of the tunnel must be complete when the call returns.
TEST_F(ClientProxyVHIntegration, DisconnectingUsbForwardingRemovesTheManualHubsAndTheTunnel)
{
    auto client = handshakenClient();
    ASSERT_FALSE(client->id.empty());
    auto peer = openTunnel(client->id);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return programRunning(); }, 10000ms));
    const std::string removeAll = "MANUAL HUB REMOVE ALL\n";
    const auto removals = [&] {
        const std::string commands = tessel_test::readText(bundle->config() + ".commands");
        std::size_t count = 0;
        for (std::size_t at = commands.find(removeAll); at != std::string::npos; at = commands.find(removeAll, at + 1))
            ++count;
        return count;
    };
    // Taken first, since the log may already hold such commands from the program's start; exactly
    // one more is expected.
    const std::size_t before = removals();

    kiv::ClientProxy* proxy = kiv::Server::lookupClientProxy(client->id);
    ASSERT_NE(proxy, nullptr);
    proxy->disconnectVirtualHere();
    EXPECT_EQ(removals(), before + 1);
    EXPECT_FALSE(proxy->hasTunnel());
}
