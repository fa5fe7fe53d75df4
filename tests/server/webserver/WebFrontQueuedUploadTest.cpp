// Uploads that stop sending, more of them than the handler threads long
// bodies may hold: those that wait in the queue for a thread are answered
// too (408, once a thread has read what they sent and waited out the pause),
// none is left without an answer. A real listener on 127.0.0.1.

#include "TestDeadline.h"
#include "TestSupport.h"
#include "WebFrontServer.h"
#include "WebFrontTestSupport.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;

namespace {

std::atomic<int> g_uploadsInHandlers{0};

/// Reads the whole body as an upload does: 200 when it has come, 408 when
/// it stopped coming.
class UploadFactory : public Poco::Net::HTTPRequestHandlerFactory
{
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            ++g_uploadsInHandlers;
            // A read cut off for falling behind ends the stream early.
            char buffer[65536];
            std::streamsize got = 0;
            while (request.stream().read(buffer, sizeof(buffer)) || request.stream().gcount() > 0)
                got += request.stream().gcount();
            if (got < request.getContentLength())
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT);
            response.setKeepAlive(false);
            response.setContentLength(0);
            response.send();
        }
    };

public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler;
    }
};

} // namespace

TEST(WebFrontQueuedUploadIntegration, StalledUploadsWaitingForAThreadAreAnsweredToo)
{
    g_uploadsInHandlers = 0;
    WebFrontLimits limits;
    limits.threads = 4;
    limits.maxHandlersPerAddress = 4;
    limits.maxLongBodyHandlers = 2;
    limits.bodyPause = Poco::Timespan(1, 0);
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    WebFrontServer front(listener, nullptr, new UploadFactory, limits);
    front.setLongBodyCheck([](const Poco::Net::HTTPRequest&) { return true; });
    front.start();

    // Each announces 50 MB, sends a start above what the front gathers
    // itself, and stops; two get the threads, four wait for them.
    constexpr int kUploads = 6;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n";
    const std::string start(256 * 1024, 'u');
    std::vector<Poco::Net::StreamSocket> uploads;
    for (int i = 0; i < kUploads; ++i)
    {
        uploads.emplace_back(Poco::Net::SocketAddress("127.0.0.1", listener.address().port()));
        const std::string text = head + start;
        std::size_t sent = 0;
        while (sent < text.size())
            sent += static_cast<std::size_t>(
                uploads.back().sendBytes(text.data() + sent, static_cast<int>(text.size() - sent)));
    }

    for (int i = 0; i < kUploads; ++i)
    {
        SCOPED_TRACE("upload " + std::to_string(i));
        Poco::Net::StreamSocket& socket = uploads[static_cast<std::size_t>(i)];
        std::string problem;
        const std::string reply = web_front_test::readUntilClosed(socket, problem);
        EXPECT_EQ(problem, "") << "no answer after " << reply.size() << " bytes";
        EXPECT_EQ(reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0, 408) << reply;
    }
    EXPECT_EQ(g_uploadsInHandlers, kUploads) << "each one had its handler";
    front.stop(true);
}
