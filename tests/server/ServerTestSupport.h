#pragma once
// Fixtures of the server-core tests: a running hub with log capture, clients
// connected over real loopback WebSockets and admitted through the hub, and
// proxies listed directly for the rules that need no socket.

#include "ClientProxy.h"
#include "GuestInvite.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivWebSocket.h"
#include "Server.h"
#include "TestDeadline.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "WebSocketPair.h"
#include "webserver/ServerSocketEvent.h"

#include "KivBaseConfig.h"
#include "ServerConfig.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server_test {

using namespace std::chrono_literals;

/// Makes the process's configuration object exist (settings read their
/// defaults from it) and returns it.
inline Poco::Util::LayeredConfiguration& configuration()
{
    if (kiv::KivBaseConfig::m_baseConfig.load() == nullptr)
    {
        Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
        kiv::ServerConfig::initInstance(*config);
    }
    return kiv::KivBaseConfig::m_baseConfig.load()->m_config;
}

/// Sets a setting for a test: loads it first, so that the cached getter
/// keeps the value set here.
template <typename Entry, typename Value>
void setSetting(Entry& entry, Value value)
{
    configuration();
    entry.get();
    entry.set(value);
}

/// Client end of one control connection: reads the server's JSON messages
/// and keeps them, so a test can wait for a message type in any order.
class TestClient
{
public:
    std::unique_ptr<Poco::Net::WebSocket> socket;
    std::vector<kiv::KivMessage> received;
    bool closed = false;
    /// The status of the server's close frame; -1 when none came.
    int closeStatus = -1;
    std::string id;

    /// Reads until a message of that type (and passing match) arrives; null
    /// when the deadline passes or the server closes the connection.
    const kiv::KivMessage* waitFor(int type, std::function<bool(const kiv::KivMessage&)> match = nullptr,
                                   std::chrono::milliseconds deadline = 8000ms)
    {
        const auto end = std::chrono::steady_clock::now() + tessel_test::scaled(deadline);
        std::size_t checked = 0;
        while (true)
        {
            for (; checked < received.size(); ++checked)
                if (received[checked].getMsgType() == type && (!match || match(received[checked])))
                    return &received[checked];
            if (closed || std::chrono::steady_clock::now() >= end || !readOne(end))
                return nullptr;
        }
    }

    /// Number of kept messages of a type after reading for a short while.
    int count(int type, std::chrono::milliseconds settle = 300ms)
    {
        drain(settle);
        int n = 0;
        for (const auto& message : received)
            if (message.getMsgType() == type)
                ++n;
        return n;
    }

    void drain(std::chrono::milliseconds settle)
    {
        const auto end = std::chrono::steady_clock::now() + settle;
        while (!closed && std::chrono::steady_clock::now() < end && readOne(end))
        {
        }
    }

    /// True once the server closed the connection before the deadline.
    bool waitClosed(std::chrono::milliseconds deadline = 8000ms)
    {
        const auto end = std::chrono::steady_clock::now() + tessel_test::scaled(deadline);
        while (!closed && std::chrono::steady_clock::now() < end)
            readOne(end);
        return closed;
    }

    void send(const kiv::KivMessage& message)
    {
        const std::string text = message.toString();
        socket->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }

private:
    bool readOne(std::chrono::steady_clock::time_point end)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        socket->setReceiveTimeout(Poco::Timespan(0, static_cast<long>(left.count()) * 1000));
        char buffer[65536];
        int flags = 0;
        try
        {
            const int n = socket->receiveFrame(buffer, sizeof(buffer), flags);
            if (n <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
            {
                if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE && n >= 2)
                    closeStatus = (static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]);
                closed = true;
                return false;
            }
            if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_TEXT)
                received.emplace_back(std::string(buffer, static_cast<std::size_t>(n)));
            return true;
        }
        catch (const Poco::TimeoutException&)
        {
            return false;
        }
        catch (const Poco::Exception&)
        {
            closed = true;
            return false;
        }
    }
};

/// Opens a control socket and hands it to the hub as the WebSocket entry
/// does; kind selects video, audio or native sockets for a client id.
struct SocketOptions
{
    std::string userName = "alice";
    std::string clientId;
    std::string sessionToken;
    Poco::AutoPtr<kiv::GuestInvite> invite;
    bool video = false;
    bool audio = false;
    bool native = false;
    int display = -1;
    bool admin = false;
    /// The peer's host as admission sees it; the loopback address when empty.
    std::string host;
    /// The web session the WebSocket entry found for the socket (sign-in on).
    std::shared_ptr<kiv::UserSession> session;
};

/// A running hub for one test, with every log line captured. Teardown
/// disconnects the clients, waits until their proxies are gone and stops the
/// hub, so that no proxy or event outlives the test.
class HubTest : public ::testing::Test
{
protected:
    tessel_test::LogCapture capture{"trace"};
    kiv::Server* hub = nullptr;
    tessel_test::WebSocketServer wss;
    /// Set by useTls: later sockets connect over TLS.
    std::unique_ptr<tessel_test::SelfSignedCertificate> certificate;
    std::unique_ptr<tessel_test::WebSocketServer> tlsServer;

    void useTls()
    {
        certificate = std::make_unique<tessel_test::SelfSignedCertificate>();
        tlsServer = std::make_unique<tessel_test::WebSocketServer>(*certificate);
    }

    void SetUp() override
    {
        setSetting(kiv::s_bLocalHostAccessLimited, false);
        hub = new kiv::Server();
        hub->startThread(-1);
    }

    void TearDown() override
    {
        kiv::Server::disconnectAllClients(111);
        EXPECT_TRUE(tessel_test::waitUntil([] { return kiv::ClientProxy::s_liveCount.load() == 0; }, 10000ms))
            << "proxies left: " << kiv::ClientProxy::s_liveCount.load();
        hub->stopThread();
        delete hub;
        kiv::Server::m_activeWarningsCodes.clear();
        kiv::Server::m_guestVideoPaused.store(false);
        kiv::Server::m_guestAudioPaused.store(false);
        kiv::Server::m_clientRequestPending.store(0);
        setSetting(kiv::Server::m_maxClientCount, 6);
        setSetting(kiv::s_bLocalHostAccessLimited, true);
    }

    std::unique_ptr<TestClient> openSocket(const SocketOptions& options)
    {
        auto client = std::make_unique<TestClient>();
        tessel_test::WebSocketPair pair = tessel_test::connectPair(tlsServer ? *tlsServer : wss);
        client->socket = std::move(pair.client);
        auto* wrapped = new kiv::KivWebSocket(pair.server.release(), options.video, options.audio, options.clientId);
        wrapped->setSessionToken(options.sessionToken);
        if (!options.host.empty())
            wrapped->m_host = options.host;
        hub->addEvent(new kiv::ServerSocketEvent(wrapped, options.userName, options.admin, options.invite,
                                                 options.display, options.native, options.session, "en"));
        return client;
    }

    /// A browser client admitted through the hub; its id comes from message 100.
    std::unique_ptr<TestClient> connectClient(SocketOptions options = SocketOptions())
    {
        auto client = openSocket(options);
        const kiv::KivMessage* idMessage = client->waitFor(kiv::KvlCSCom::SVR_CLNT_ID);
        if (idMessage != nullptr)
            client->id = idMessage->getStringValue(kiv::KvlCSCom::KIV_SVR_CLNT_ID_STR);
        // The hub sends the id before it lists the client: a test that looks at
        // the list next must find it there.
        if (!client->id.empty())
            tessel_test::waitUntil([&] { return listed(client->id); }, 5000ms);
        return client;
    }

    /// A browser client through the handshake (client information sent,
    /// server parameters received): the server takes its other messages.
    std::unique_ptr<TestClient> handshakenClient(SocketOptions options = SocketOptions())
    {
        auto client = connectClient(options);
        if (client->id.empty())
            return client;
        kiv::KivMessage info(kiv::KvlCSCom::CLNT_INFO);
        info.addField(kiv::KvlCSCom::KIV_CLNT_INFO_BROWSER_STRING, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
        info.addField(kiv::KvlCSCom::KIV_VCONF, "3,0,8;0,0,8");
        info.addField(kiv::KvlCSCom::KIV_NET_VERSION, "4.3");
        info.addField(kiv::KvlCSCom::KIV_CLNT_VERSION, "-2,-2");
        client->send(info);
        EXPECT_NE(client->waitFor(kiv::KvlCSCom::SVR_SERVER_PARAM), nullptr) << "no server parameters";
        return client;
    }

    bool listed(const std::string& id) { return kiv::Server::lookupClientProxy(id) != nullptr; }
};

} // namespace server_test
