// A client whose TCP connection stops carrying bytes without being closed
// (a cable pulled, a NAT entry dropped): a proxy between client and server
// forwards until the test freezes it, then holds both connections open and
// moves nothing. The server must notice through its own time-outs, with its
// sender blocked on a full socket, and free the client completely.

#include "ServerTestSupport.h"

#include "KvlCSCom.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <poll.h>

#include <atomic>
#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

/// Forwards one TCP connection from its own loopback port to a target port
/// until frozen; frozen, it neither reads nor writes, and closes nothing
/// until it is destroyed.
class FreezingProxy
{
public:
    explicit FreezingProxy(uint16_t target) : m_target(target), m_listener(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~FreezingProxy()
    {
        m_stop.store(true);
        m_thread.join();
    }

    uint16_t port() const { return m_listener.address().port(); }
    void freeze() { m_frozen.store(true); }
    /// Bytes forwarded from the server to the client before the freeze.
    std::size_t toClient() const { return m_toClient.load(); }

private:
    void run()
    {
        Poco::Net::StreamSocket client;
        try
        {
            while (!m_stop.load())
            {
                if (m_listener.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                {
                    client = m_listener.acceptConnection();
                    break;
                }
            }
            if (m_stop.load())
                return;
            Poco::Net::StreamSocket server(Poco::Net::SocketAddress("127.0.0.1", m_target));
            char buffer[16384];
            while (!m_stop.load())
            {
                if (m_frozen.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                pollfd fds[2] = {{client.impl()->sockfd(), POLLIN, 0}, {server.impl()->sockfd(), POLLIN, 0}};
                if (::poll(fds, 2, 50) <= 0)
                    continue;
                if (fds[0].revents != 0 && !pump(client, server, buffer, sizeof(buffer), nullptr))
                    return;
                if (fds[1].revents != 0 && !pump(server, client, buffer, sizeof(buffer), &m_toClient))
                    return;
            }
        }
        catch (const Poco::Exception&)
        {
            // The test sees a connection that stopped early as a failure of its own checks.
        }
    }

    static bool pump(Poco::Net::StreamSocket& from, Poco::Net::StreamSocket& to, char* buffer, int size,
                     std::atomic<std::size_t>* counter)
    {
        const int n = from.receiveBytes(buffer, size);
        if (n <= 0)
            return false;
        to.sendBytes(buffer, n);
        if (counter != nullptr)
            counter->fetch_add(static_cast<std::size_t>(n));
        return true;
    }

    const uint16_t m_target;
    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_frozen{false};
    std::atomic<std::size_t> m_toClient{0};
    std::thread m_thread;
};

} // namespace

class ConnectionCutIntegration : public HubTest
{
protected:
    /// A browser client admitted through the hub over the proxy.
    std::unique_ptr<TestClient> connectThrough(FreezingProxy& proxy)
    {
        auto client = std::make_unique<TestClient>();
        Poco::Net::HTTPClientSession session("127.0.0.1", proxy.port());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        client->socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        std::unique_ptr<Poco::Net::WebSocket> serverSide = wss.takeServerSocket();
        if (!serverSide)
            return client;
        auto* wrapped = new KivWebSocket(serverSide.release(), false, false, "");
        hub->addEvent(new ServerSocketEvent(wrapped, "alice", false, nullptr, -1, false, nullptr, "en"));
        const KivMessage* idMessage = client->waitFor(KvlCSCom::SVR_CLNT_ID);
        if (idMessage != nullptr)
            client->id = idMessage->getStringValue(KvlCSCom::KIV_SVR_CLNT_ID_STR);
        return client;
    }
};

TEST_F(ConnectionCutIntegration, AFrozenConnectionIsDroppedAndEverythingFreedWhileTheSenderIsBlocked)
{
    FreezingProxy proxy(wss.port());
    const int savedReceive = Server::m_ctrlReceiveTimeout.load();
    const int savedSend = Server::m_ctrlSendTimeout.load();
    Server::m_ctrlReceiveTimeout.store(1000);
    Server::m_ctrlSendTimeout.store(2000);
    auto client = connectThrough(proxy);
    Server::m_ctrlReceiveTimeout.store(savedReceive);
    Server::m_ctrlSendTimeout.store(savedSend);
    ASSERT_FALSE(client->id.empty());
    ASSERT_GT(proxy.toClient(), 0u);

    // The client keeps talking all along: a heartbeat every 250 ms.
    std::atomic<bool> talking{true};
    std::thread heartbeat([&] {
        const KivMessage beat(KvlCSCom::CLNT_HEARTBEAT);
        while (talking.load())
        {
            try
            {
                client->send(beat);
            }
            catch (const Poco::Exception&)
            {
                return;
            }
            std::this_thread::sleep_for(250ms);
        }
    });
    // While bytes flow, more than four receive time-outs pass without a drop.
    std::this_thread::sleep_for(5500ms);
    EXPECT_TRUE(listed(client->id));
    EXPECT_FALSE(capture.channel().contains(client->id + " (Rcv): Received internal timeout no 4 on socket"));

    proxy.freeze();
    // More than the socket buffers hold: the control sender ends up blocked
    // in a send that nobody reads.
    ClientProxy* cut = Server::lookupClientProxy(client->id);
    ASSERT_NE(cut, nullptr);
    const std::string bulk = "{\"type\":190,\"pad\":\"" + std::string(60000, 'x') + "\"}";
    int queued = 0;
    for (int i = 0; i < 200; ++i)
        if (cut->sendControlMessage(bulk, "bulk", false))
            ++queued;
    cut = nullptr; // the hub deletes it once it is gone
    EXPECT_GT(queued, 0);

    // Four receive time-outs of one second, plus the blocked send's time-out.
    EXPECT_TRUE(tessel_test::waitUntil([] { return ClientProxy::s_liveCount.load() == 0; }, 20000ms))
        << "proxies left: " << ClientProxy::s_liveCount.load();
    EXPECT_EQ(Server::clientListSize(), 0u);
    EXPECT_FALSE(listed(client->id));
    EXPECT_TRUE(capture.channel().contains(client->id + " (Rcv): Received internal timeout no 4 on socket"));
    // Both of the client's threads ended before its proxy was deleted.
    EXPECT_TRUE(capture.channel().contains(client->id + " (Rcv): Terminated"));
    EXPECT_TRUE(capture.channel().contains(client->id + " (CtrlSend): Exiting"));
    EXPECT_TRUE(capture.channel().contains(client->id + ": Cleaning data structures"));
    talking.store(false);
    heartbeat.join();
}
