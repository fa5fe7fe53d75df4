// A web front whose server ends: what its clients sent before the end is
// answered (by the handlers, 503 once access is off), a client that comes
// later is refused before it has sent anything, connections that wait for a
// request are closed, and requests in progress are waited for up to the
// bound. Real listeners on 127.0.0.1, clients that send without a pause.

#include "TestDeadline.h"
#include "TestSupport.h"
#include "WebFrontServer.h"
#include "WebFrontTestSupport.h"
#include "WebSocketServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using web_front_test::Clock;

namespace {

/// What became of one request on a connection of its own: "200", "503",
/// "refused" (before a byte was sent), or a fault that names what happened.
std::string oneRequest(Poco::UInt16 port, const std::string& request, bool retryAfterWith503)
{
    Poco::Net::StreamSocket socket;
    try
    {
        // A connection the ending server no longer takes waits for the
        // system's next try, which finds the listener closed.
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port),
                       Poco::Timespan(tessel_test::scaled(std::chrono::seconds(30)).count() * 1000));
    }
    catch (const Poco::Net::ConnectionRefusedException&)
    {
        return "refused";
    }
    catch (const Poco::Exception& e)
    {
        return "fault: connecting: " + e.displayText();
    }
    std::string reply;
    try
    {
        socket.setReceiveTimeout(Poco::Timespan(tessel_test::scaled(std::chrono::seconds(30)).count() * 1000));
        std::size_t sent = 0;
        while (sent < request.size())
            sent += static_cast<std::size_t>(
                socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent)));
        char buffer[4096];
        for (int n; (n = socket.receiveBytes(buffer, sizeof(buffer))) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception& e)
    {
        return "fault: after sending, with " + std::to_string(reply.size()) + " bytes of reply: " + e.displayText();
    }
    if (reply.empty())
        return "fault: an empty reply after sending";
    const int status = reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
    if (status == 503 && retryAfterWith503 && reply.find("\r\nRetry-After: 2\r\n") == std::string::npos)
        return "fault: 503 without Retry-After: " + reply.substr(0, reply.find("\r\n\r\n"));
    if (status != 200 && status != 503)
        return "fault: " + reply.substr(0, reply.find("\r\n"));
    return std::to_string(status);
}

/// Clients that each send one request after the other, each on a new
/// connection, without a pause, and count what became of them.
class UnpausedClients
{
public:
    UnpausedClients(Poco::UInt16 port, int count, const std::string& request, bool retryAfterWith503)
    {
        for (int i = 0; i < count; ++i)
        {
            m_refusedBy.push_back(0);
            m_threads.emplace_back([this, i, port, request, retryAfterWith503] {
                while (!m_stop)
                {
                    const std::string outcome = oneRequest(port, request, retryAfterWith503);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_counts[outcome.compare(0, 6, "fault:") == 0 ? "fault" : outcome];
                    if (outcome.compare(0, 6, "fault:") == 0 && m_faults.size() < 20)
                        m_faults.push_back(outcome);
                    if (outcome == "refused")
                    {
                        ++m_refusedBy[static_cast<std::size_t>(i)];
                        // Nothing listens: no need to knock at full speed.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
            });
        }
    }
    ~UnpausedClients() { stop(); }

    void stop()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
        {
            if (thread.joinable())
                thread.join();
        }
    }

    int count(const std::string& outcome)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts[outcome];
    }

    bool everyOneRefused()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const int refused : m_refusedBy)
        {
            if (refused == 0)
                return false;
        }
        return true;
    }

    std::string summary()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const auto& entry : m_counts)
            text += entry.first + ": " + std::to_string(entry.second) + "; ";
        for (const std::string& fault : m_faults)
            text += "\n  " + fault;
        return text;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<std::string, int> m_counts;
    std::vector<std::string> m_faults;
    std::vector<int> m_refusedBy;
    std::vector<std::thread> m_threads;
};

std::string getRequest(const std::string& target, bool keepAlive = false)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

} // namespace

TEST(WebFrontEndingIntegration, RequestsSentWithoutAPauseThroughTheEndAreAnsweredOrRefusedBeforeSending)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    UnpausedClients clients(front.port, 6, getRequest("/signin.html"), true);
    EXPECT_TRUE(tessel_test::waitUntil([&] { return clients.count("200") >= 50; }, std::chrono::seconds(30)))
        << clients.summary();

    // As a restart asked for does at its reply.
    WebSocketServer::disableAccess();
    EXPECT_TRUE(tessel_test::waitUntil([&] { return clients.count("503") >= 50; }, std::chrono::seconds(30)))
        << clients.summary();

    // The server's end, as the process ends it; the listener closes after.
    const Clock::time_point endStart = Clock::now();
    front.server.shutdown();
    const auto ending = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endStart);
    std::cout << "the end took " << ending.count() << " ms (bound " << WebSocketServer::kEndingBound.count() << " ms)"
              << std::endl;
    EXPECT_LT(ending, WebSocketServer::kEndingBound + tessel_test::scaled(std::chrono::seconds(5)));

    // Every client meets the closed listener.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return clients.everyOneRefused(); }, std::chrono::seconds(60)))
        << clients.summary();
    clients.stop();
    EXPECT_EQ(clients.count("fault"), 0) << clients.summary();
    EXPECT_GT(clients.count("refused"), 0) << clients.summary();
}

namespace {

std::atomic<bool> g_ending{false};
std::atomic<int> g_slowStarted{0};
std::atomic<bool> g_releaseSlow{false};

/// "/slow?ms=N" answers 200 after N ms, "/held" 401 held back for a minute;
/// anything else 200 at once, or 503 once the test says the server ends.
class EndingTestFactory : public Poco::Net::HTTPRequestHandlerFactory
{
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            const Poco::URI uri(request.getURI());
            if (uri.getPath() == "/slow")
            {
                ++g_slowStarted;
                const Clock::time_point until =
                    Clock::now() + std::chrono::milliseconds(std::atoi(uri.getQuery().c_str() + 3));
                while (Clock::now() < until && !g_releaseSlow)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            else if (uri.getPath() == "/held")
            {
                // As a refused sign-in: its reply waits a minute on the front.
                WebFrontServer::delayReply(Poco::Timespan(60, 0));
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
                response.setKeepAlive(false);
            }
            else if (g_ending)
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
                response.setKeepAlive(false);
            }
            response.setContentLength(4);
            response.send() << "done";
        }
    };

public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler;
    }
};

/// Reads until the server closes: the status line of what came, or how it
/// ended without one.
std::string readUntilClosed(Poco::Net::StreamSocket& socket)
{
    std::string problem;
    const std::string reply = web_front_test::readUntilClosed(socket, problem);
    if (!problem.empty())
        return reply.substr(0, reply.find("\r\n")) + " then " + problem;
    return reply.empty() ? "closed" : reply.substr(0, reply.find("\r\n"));
}

void sendText(Poco::Net::StreamSocket& socket, const std::string& text)
{
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
}

} // namespace

TEST(WebFrontEndingIntegration, WhatTheFrontHoldsWhenItEndsIsAnsweredAndTheEndKeepsItsBound)
{
    WebFrontLimits limits;
    limits.threads = 4;
    limits.maxHandlersPerAddress = 4;
    const std::chrono::milliseconds bound = tessel_test::scaled(std::chrono::milliseconds(1500));

    struct Row
    {
        const char* name;
        int slowMs;             ///< a request this slow in a handler when the end begins (0: none)
        bool finishedInTime;    ///< finish says nothing was left at the bound
        const char* slowAnswer; ///< what that request gets when done in time
    };
    const std::vector<Row> table = {
        {"everything done within the bound", 500, true, "HTTP/1.1 200 OK"},
        {"a request still in its handler at the bound", 60000, false, nullptr},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        g_ending = false;
        g_slowStarted = 0;
        g_releaseSlow = false;
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        WebFrontServer front(listener, nullptr, new EndingTestFactory, limits);
        front.start();
        const Poco::UInt16 port = listener.address().port();
        const Poco::Net::SocketAddress address("127.0.0.1", port);

        Poco::Net::StreamSocket slow(address);
        sendText(slow, getRequest("/slow?ms=" + std::to_string(row.slowMs)));
        ASSERT_TRUE(tessel_test::waitUntil([] { return g_slowStarted == 1; }, std::chrono::seconds(10)));
        // A kept-alive connection after its first answer.
        Poco::Net::StreamSocket keptAlive(address);
        sendText(keptAlive, getRequest("/", true));
        keptAlive.setReceiveTimeout(Poco::Timespan(10, 0));
        std::string first;
        while (first.find("done") == std::string::npos)
        {
            char buffer[4096];
            const int n = keptAlive.receiveBytes(buffer, sizeof(buffer));
            ASSERT_GT(n, 0) << first;
            first.append(buffer, static_cast<std::size_t>(n));
        }
        // A connection that has sent nothing, and one with half a head.
        Poco::Net::StreamSocket silent(address);
        Poco::Net::StreamSocket halfHead(address);
        sendText(halfHead, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        Poco::Net::StreamSocket held(address);
        sendText(held, getRequest("/held"));
        ASSERT_TRUE(tessel_test::waitUntil([&] { return front.connectionCount() == 5; }, std::chrono::seconds(10)));

        g_ending = true;
        const Clock::time_point endStart = Clock::now();
        bool finished = false;
        std::thread ending([&] { finished = front.finish(bound); });
        // Let the front begin the end: a connection opened now is not taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Poco::Net::StreamSocket late;
        EXPECT_THROW(late.connect(address, Poco::Timespan(0, 300000)), Poco::TimeoutException)
            << "a connection opened after the end began";
        sendText(halfHead, "Connection: close\r\n\r\n");

        EXPECT_EQ(readUntilClosed(halfHead), "HTTP/1.1 503 Service Unavailable") << "its head came during the end";
        EXPECT_EQ(readUntilClosed(held), "HTTP/1.1 401 Unauthorized") << "a reply held back, sent at the end";
        EXPECT_EQ(readUntilClosed(keptAlive), "closed") << "the kept-alive connection, without a reset";
        EXPECT_EQ(readUntilClosed(silent), "closed") << "the connection that sent nothing";
        ending.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endStart);
        EXPECT_EQ(finished, row.finishedInTime) << "after " << took.count() << " ms";
        if (row.finishedInTime)
        {
            EXPECT_EQ(readUntilClosed(slow), row.slowAnswer) << "the request in a handler when the end began";
        }
        EXPECT_LT(took, bound + tessel_test::scaled(std::chrono::seconds(2))) << "the end keeps its bound";
        // The stop cuts what is left at once; a handler that holds on is let go a
        // moment later.
        std::thread release([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            g_releaseSlow = true;
        });
        front.stop(true);
        release.join();
        listener.close();
        if (!row.finishedInTime)
        {
            EXPECT_NE(readUntilClosed(slow).compare(0, 8, "HTTP/1.1"), 0) << "cut off by the stop";
        }
    }
}
