// Several clients at once against a running hub: each client is a real
// control connection (a WebSocket over 127.0.0.1) that the hub admits into a
// real client proxy with its own threads; the input connects, talks and
// disconnects them in any order. Every input ends with all proxies gone (and
// their threads joined) and the hub idle, so no thread of one input runs
// into the next; a proxy that does not go within the deadline is a freeze
// and ends the run.
//
// Input: one action per line (at most kMaxActions). The first byte picks the
// client (its value modulo kClients), the second the action, the rest is the
// action's text:
//   c       connect as the host user        g   connect as a guest (invite)
//   v / a   open a video / audio socket for the client (waits for its id)
//   t PATH  open a tunnel socket for the client: PATH as its URI, or an
//           empty one for a well-formed USB-forwarding tunnel URI
//   x       close the connection            r   drop it abruptly (RST)
//   m TEXT  send TEXT as one control message (JSON as a client sends it, or
//           anything else)
// A message or socket for a client that is not connected connects it first.
// No display is configured and the user-space server is offline, so video
// and console requests take their refusal paths without X or child
// processes. Tunnels are on (guests allowed); their client end listens on a
// free loopback port and their peer is the input's tunnel socket.

#include "FuzzHub.h"
#include "FuzzSupport.h"

#include "ClientProxy.h"
#include "DisplayHub.h"
#include "GuestInvite.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivTunnelConfig.h"
#include "KivWebSocket.h"
#include "KvlCSCom.h"
#include "Server.h"
#include "ServerWiring.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"
#include "WebSocketPair.h"
#include "webserver/ServerSocketEvent.h"
#include "webserver/ServerTunnelSocketEvent.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 3;
constexpr int kMaxActions = 16;

tessel_test::WebSocketServer* s_sockets = nullptr;
Server* s_hub = nullptr;
int s_tunnelPort = 0;

/// A freeze check, scaled like the tests' deadlines.
std::chrono::milliseconds deadline(std::chrono::milliseconds base)
{
    const char* scale = std::getenv("TESSEL_DEADLINE_SCALE");
    const long factor = scale != nullptr ? std::max(1L, std::strtol(scale, nullptr, 10)) : 1L;
    return base * factor;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_hub_messages: %s\n", what.c_str());
    std::abort();
}

struct Client
{
    std::unique_ptr<Poco::Net::WebSocket> control;
    std::vector<std::unique_ptr<Poco::Net::WebSocket>> others;
    std::string id;
    bool guest = false;
};

/// Hands the server end of a new connection to the hub, as the web front's
/// WebSocket entry does.
std::unique_ptr<Poco::Net::WebSocket> openSocket(Server& hub, bool guest, bool video, bool audio,
                                                 const std::string& clientId)
{
    tessel_test::WebSocketPair pair = tessel_test::connectPair(*s_sockets, "127.0.0.1", "", deadline(5000ms));
    auto* wrapped = new KivWebSocket(pair.server.release(), video, audio, clientId);
    Poco::AutoPtr<GuestInvite> invite;
    if (guest)
        invite = new GuestInvite("guest", "key");
    hub.addEvent(new ServerSocketEvent(wrapped, "alice", false, invite, video ? 0 : -1, false, nullptr, "en"));
    return std::move(pair.client);
}

const std::string& clientId(Client& client);

const std::string& clientId(Client& client);

void connect(Server& hub, Client& client, bool guest)
{
    if (client.control)
        return;
    client.guest = guest;
    client.id.clear();
    client.control = openSocket(hub, guest, false, false, "");
    // Admitted (its id came) or refused (closed) before the next action, so
    // that one input runs the same way each time.
    clientId(client);
}

/// The id the hub gave the client (message 100), read off its control
/// socket; empty when it does not come (a refused client).
const std::string& clientId(Client& client)
{
    if (!client.id.empty() || !client.control)
        return client.id;
    const auto end = std::chrono::steady_clock::now() + deadline(2000ms);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end)
    {
        int flags = 0;
        try
        {
            client.control->setReceiveTimeout(Poco::Timespan(0, 200000));
            const int n = client.control->receiveFrame(buffer, sizeof(buffer), flags);
            if (n <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
                break;
            KivMessage message(std::string(buffer, static_cast<std::size_t>(n)));
            if (message.getMsgType() == KvlCSCom::SVR_CLNT_ID)
            {
                client.id = message.getStringValue(KvlCSCom::KIV_SVR_CLNT_ID_STR);
                break;
            }
        }
        catch (const Poco::TimeoutException&)
        {
        }
        catch (const Poco::Exception&)
        {
            break;
        }
    }
    return client.id;
}

void closeClient(Client& client, bool abrupt)
{
    if (client.control)
    {
        try
        {
            if (abrupt)
                client.control->setLinger(true, 0);
            else
                client.control->shutdown();
            client.control->close();
        }
        catch (const Poco::Exception&)
        {
        }
        client.control.reset();
    }
    for (auto& other : client.others)
    {
        try
        {
            other->close();
        }
        catch (const Poco::Exception&)
        {
        }
    }
    client.others.clear();
    client.id.clear();
}

/// Hands a tunnel connection for the client to the hub, as the web front
/// does for a tunnel URI.
void openTunnel(Server& hub, Client& client, const std::string& path)
{
    const std::string& id = clientId(client);
    if (id.empty())
        return;
    const std::string uri = path.empty() ? generateTunnelWebSocketURI(id, 0, "VHTun-1", 17570, s_tunnelPort) : path;
    tessel_test::WebSocketPair pair = tessel_test::connectPair(*s_sockets, "127.0.0.1", "", deadline(5000ms));
    auto* wrapped = new KivWebSocket(pair.server.release(), false, false, id);
    hub.addEvent(new ServerTunnelSocketEvent(wrapped, "alice", uri.size() > 1 && uri[0] == '/' ? uri.substr(1) : uri));
    client.others.push_back(std::move(pair.client));
}

void send(Client& client, const std::string& text)
{
    try
    {
        client.control->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }
    catch (const Poco::Exception&)
    {
        // The hub refused or ended the client meanwhile.
    }
}

/// Ends the input: every client's proxy is gone and the hub idle, with the
/// state clients leave on it reset.
void endInput(Server& hub, std::array<Client, kClients>& clients)
{
    // Every socket handed over is taken in before the clients are ended.
    fuzz::waitForHub(hub);
    Server::disconnectAllClients(111);
    for (Client& client : clients)
        closeClient(client, false);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + deadline(10000ms);
    for (int polls = 1; ClientProxy::s_liveCount.load() != 0; ++polls)
    {
        if (std::chrono::steady_clock::now() >= end)
            fail(std::to_string(ClientProxy::s_liveCount.load()) + " client proxies left after their disconnection");
        // A proxy admitted while the first call ran is ended by a later one.
        if (polls % 50 == 0)
            Server::disconnectAllClients(111);
        std::this_thread::sleep_for(1ms);
    }
    fuzz::waitForHub(hub, [] {
        Server::m_activeWarningsCodes.clear();
        Server::m_guestVideoPaused.store(false);
        Server::m_guestAudioPaused.store(false);
        Server::m_clientRequestPending.store(0);
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    wireServer();
    DisplayHub::install(nullptr);
    // The clients come from 127.0.0.1.
    s_bLocalHostAccessLimited.get();
    s_bLocalHostAccessLimited.set(false);
    // Tunnels for every client; the client end of USB forwarding listens on
    // a port that is free now.
    s_tunnelPort = Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)).address().port();
    s_iVirtualHereClientPortNumber.get();
    s_iVirtualHereClientPortNumber.set(s_tunnelPort);
    s_iVirtualHereServerPortNumber.get();
    s_iVirtualHereServerPortNumber.set(17570);
    s_bTunnelEnabled.get();
    s_bTunnelEnabled.set(true);
    s_bTunnelAllowGuestConnection.get();
    s_bTunnelAllowGuestConnection.set(true);
    g_bVirtualHereCurrentlyEnabled = true;
    // A notice to the console user is a child process per client that leaves.
    s_bUserNotificationsEnabled.get();
    s_bUserNotificationsEnabled.set(false);
    s_sockets = new tessel_test::WebSocketServer();
    // One hub for the run (its start and stop cost more than an input). At
    // exit it stops and goes as at the server's shutdown, before the settings
    // it reads are destroyed: deleting it joins what it started (a clipboard
    // copy job for one).
    s_hub = new Server();
    s_hub->startThread(-1);
    std::atexit([] {
        s_hub->stopThread();
        delete s_hub;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Server& hub = *s_hub;
    std::array<Client, kClients> clients;
    fuzz::Fields lines(data, size);
    for (int count = 0; count < kMaxActions && !lines.done(); ++count)
    {
        const std::string line = lines.next();
        if (line.size() < 2)
            continue;
        Client& client = clients[static_cast<unsigned char>(line[0]) % kClients];
        const std::string text = line.substr(2);
        switch (line[1])
        {
        case 'c':
        case 'g':
            connect(hub, client, line[1] == 'g');
            break;
        case 'v':
        case 'a':
        {
            connect(hub, client, false);
            const std::string id = clientId(client);
            if (!id.empty())
                client.others.push_back(openSocket(hub, client.guest, line[1] == 'v', line[1] == 'a', id));
            break;
        }
        case 't':
            connect(hub, client, false);
            openTunnel(hub, client, text);
            break;
        case 'x':
        case 'r':
            closeClient(client, line[1] == 'r');
            break;
        case 'm':
            connect(hub, client, false);
            send(client, text);
            break;
        default:
            break;
        }
    }
    endInput(hub, clients);
    return 0;
}
