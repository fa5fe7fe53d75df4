// Start-up and orderly shutdown of the hub with the real web server, and the
// shutdown timer. Each runs in a fresh child: the network settings settle
// once per process and the timer ends the process.

#include "ServerTestSupport.h"

#include "KvlServerWorkThread.h"
#include "webserver/WebSocketServer.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/XMLConfiguration.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

using namespace kiv;
using namespace server_test;

namespace {

void useSettings(const std::vector<std::pair<std::string, std::string>>& values)
{
    Poco::AutoPtr<Poco::Util::XMLConfiguration> layer(new Poco::Util::XMLConfiguration);
    std::istringstream empty("<config/>");
    layer->load(empty);
    for (const auto& value : values)
        layer->setString(value.first, value.second);
    configuration().add(layer.cast<Poco::Util::AbstractConfiguration>(), -100, true);
}

/// Child log lines go to standard error, where the death test reads them.
void logToStandardError()
{
    static tessel_test::LogCapture capture("debug");
    Poco::Logger::get("KIV").setChannel(new Poco::ConsoleChannel(std::cerr));
}

// Plain HTTP on a port that was free a moment ago, network and server
// variables configured; the hub itself is not started. Gives the port.
uint16_t configurePlainHubOnFreePort()
{
    uint16_t free = 0;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        free = probe.address().port();
    }
    useSettings({{"Server.Secure", "false"}, {"Server.Port", std::to_string(free)}});
    Server::configureNetInstanceBase();
    Server::configureServerVariables();
    return free;
}

} // namespace

TEST(ServerStartupDeathTest, PortInUseShutsDownWith117AndStartsNoHubThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logToStandardError();
            // Held without address or port reuse on both families, so the
            // web server's dual-stack bind must fail.
            Poco::Net::ServerSocket holder;
            holder.bind6(Poco::Net::SocketAddress("::", 0), false, false, false);
            holder.listen();
            const std::string port = std::to_string(holder.address().port());
            useSettings({{"Server.Secure", "false"}, {"Server.Port", port}});
            Server::configureNetInstanceBase();
            Server::configureServerVariables();
            Server* hub = Server::getServer();
            // The worker starts first; with no hub to carry out the shutdown
            // it must not be left running into the process's end.
            Server::m_worker.store(new KvlServerWorkThread());
            const bool started = Server::initialize();
            std::cerr << "port " << port << std::endl;
            std::_Exit(!started && !hub->started() && Server::m_worker.load() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Failed to initialize WebSocketServer on port [0-9]+.*Starting server shutdown.*Terminating worker thread");
}

TEST(ServerStartupDeathTest, StartAndOrderlyShutdownWithoutStoppingTheApplication)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logToStandardError();
            configurePlainHubOnFreePort();
            Server* hub = Server::getServer();
            if (!Server::initialize() || !hub->started() || Server::m_webSocketServer.load() == nullptr)
                std::_Exit(1);
            // Plain HTTP: no redirect server is started.
            if (Server::m_redirectServer.load() != nullptr || !Server::startRedirectServer())
                std::_Exit(2);
            Server::shutdown(111, false);
            for (int i = 0; i < 400 && !hub->m_workDone.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const bool down = hub->m_workDone.load() && Server::m_webSocketServer.load() == nullptr &&
                              Server::m_worker.load() == nullptr;
            std::_Exit(down ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), ">>> Server is shutting down.*Server: Terminating worker thread");
}

TEST(ServerStartupDeathTest, ShutdownTimerKeepsItsFirstDeadline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logToStandardError();
            Server::setShutdownTimer(1);
            Server::setShutdownTimer(30);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "Server: Shutdown timer fired");
}

TEST(ServerStartupDeathTest, WebServerStopJoinsItsHandlerThreadsWithoutTheClientListLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint16_t port = configurePlainHubOnFreePort();
            Server::getServer();
            if (!Server::initialize())
                std::_Exit(1);
            // A kept-alive connection holds its handler thread, so the stop
            // has a thread to wait for until the connection closes.
            Poco::Net::HTTPClientSession session("127.0.0.1", port);
            session.setKeepAlive(true);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/signin.html",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& body = session.receiveResponse(response);
            body.ignore(std::numeric_limits<std::streamsize>::max());

            std::atomic<bool> stopped{false};
            std::thread stopper([&stopped] {
                Server::shutdownWebServer();
                stopped = true;
            });
            if (!tessel_test::waitUntil([] { return Server::m_webSocketServer.load() == nullptr; },
                                        std::chrono::seconds(10)))
                std::_Exit(2);
            // Meanwhile the hub and the other threads can take the list.
            const bool taken = Server::m_clientListMutex.tryLock(3000);
            const bool stillStopping = !stopped.load();
            if (taken)
                Server::m_clientListMutex.unlock();
            session.reset();
            stopper.join();
            std::_Exit(!taken ? 4 : (!stillStopping ? 5 : 0));
        },
        ::testing::ExitedWithCode(0), "");
}
