// Requests per second of the web front: a static file (/signin.css) and the
// sign-in page (/signin.html, a page with a fresh CSRF token) at 1, 8, 64 and
// 256 concurrent clients, each with and without keep-alive, and all of it
// again while 200 idle connections (that never send a byte) are held. A real
// listener on 127.0.0.1 over plain HTTP; clients come from loopback addresses
// of their own so that the per-address cap does not apply. Figures only.

#include "ConfigShellPathValue.h"
#include "KivBaseConfig.h"
#include "KivCommonGlobals.h"
#include "KivServerGlobals.h"
#include "Server.h"
#include "ServerConfig.h"
#include "ServerRunConfig.h"
#include "ServerWebHub.h"
#include "WebSocketServer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

using Clock = std::chrono::steady_clock;

/// "127.0.x.y": a loopback source address per client, never 127.0.0.1.
std::string source(int n)
{
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
}

Poco::Net::StreamSocket connectFrom(const std::string& from, Poco::UInt16 port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // Binding before connect() fixes the source address the server sees; port 0 lets the system
    // choose the source port.
    socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    return socket;
}

struct Result
{
    long replies = 0;
    long failures = 0;
    double seconds = 0;
};

/// clients threads, each sending GET uri for the duration, on one kept-alive
/// connection (renewed when the server closes it) or a new one per request.
Result run(Poco::UInt16 port, const std::string& uri, int clients, bool keepAlive, std::chrono::milliseconds duration)
{
    std::atomic<long> replies{0};
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // A plain variable shared with the threads: it is written before go is set and read only after
    // a thread has seen go, and that order is what prevents a race.
    Clock::time_point end;
    for (int c = 0; c < clients; ++c)
    {
        threads.emplace_back([&, c] {
            // Holds the clients back until all threads exist, so that the time to create up to 256
            // of them stays out of the figure.
            while (!go)
                std::this_thread::yield();
            std::unique_ptr<Poco::Net::HTTPClientSession> session;
            while (Clock::now() < end)
            {
                try
                {
                    if (!session || !keepAlive)
                    {
                        session.reset(new Poco::Net::HTTPClientSession(connectFrom(source(1000 + c), port)));
                        session->setTimeout(Poco::Timespan(30, 0));
                        session->setKeepAlive(keepAlive);
                    }
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    request.setHost("127.0.0.1", port);
                    request.setKeepAlive(keepAlive);
                    session->sendRequest(request);
                    Poco::Net::HTTPResponse response;
                    std::istream& body = session->receiveResponse(response);
                    Poco::NullOutputStream sink;
                    // The body is read to its end even though it is thrown away, since a
                    // kept-alive connection can carry the next reply only after this one has been
                    // consumed.
                    Poco::StreamCopier::copyStream(body, sink);
                    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                        ++replies;
                    else if (failures++ == 0 && c == 0)
                        std::fprintf(stderr, "%s: status %d\n", uri.c_str(), static_cast<int>(response.getStatus()));
                    // Dropping the session sends the next round through connectFrom() again, so
                    // that the new connection keeps the client's own source address.
                    if (!response.getKeepAlive())
                        session.reset();
                }
                catch (const Poco::Exception& e)
                {
                    if (failures++ == 0 && c == 0)
                        std::fprintf(stderr, "%s: %s\n", uri.c_str(), e.displayText().c_str());
                    // After an exception the connection may be stuck halfway through a reply, so
                    // it is not used again.
                    session.reset();
                }
            }
        });
    }
    const Clock::time_point start = Clock::now();
    end = start + duration;
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    Result result;
    result.replies = replies;
    result.failures = failures;
    // Measured after the joins, because requests begun before the end may finish after it; their
    // replies count, so their time must too. 3000 replies in 1.6 s make 1875 per second.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

template <typename Entry, typename Value>
void set(Entry& entry, Value value)
{
    entry.get();
    entry.set(value);
}

template <typename Entry>
void setText(Entry& entry, const std::string& text)
{
    entry.get();
    entry.setString(text);
}

} // namespace

int main(int argc, char** argv)
{
    // Milliseconds per figure. There are 2 idle levels, 2 pages, 4 client counts and 2 connection
    // modes, so 32 runs, or about 48 s at the default of 1500.
    const std::chrono::milliseconds duration(argc > 1 ? std::atoi(argv[1]) : 1500);

    // A writable array, because mkdtemp() replaces the six X characters in place.
    char folder[] = "/tmp/webfront-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    const std::string root = std::string(folder) + "/";
    std::ofstream(root + "signin.html") << "<html><body>sign in XXX_CSRF_TOKEN_XXX</body></html>";
    // The style sheet is 2048 spaces and 19 characters of CSS, 2067 bytes in all. Each temporary
    // stream closes at the end of its statement, so the files are complete before the server
    // starts.
    std::ofstream(root + "signin.css") << std::string(2048, ' ') << "body { margin: 0; }";

    Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
    ServerConfig::initInstance(*config);
    ServerWebHub::install();
    ConfigShellPathValue* webPath = ServerRunConfig::m_webPath.load();
    if (webPath == nullptr)
    {
        webPath = new ConfigShellPathValue("Server.Paths.WebPath", root, 1, 0);
        ServerRunConfig::m_webPath.store(webPath);
    }
    webPath->setString(root);

    Poco::UInt16 port = 0;
    {
        // Port 0 makes the system pick a free port. The inner scope closes the probe again, so
        // that the server can listen on that port.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    set(Server::m_useHTTPS, false);
    setText(Server::m_pathPrefix, "");
    setText(Server::m_sameOriginHeadersMode, "enabled");
    set(Server::m_port, port);
    setText(s_sAddress, "127.0.0.1");
    set(s_webAuthenticationEnabled, true);
    set(s_bWebCachingEnabled, false);
    // Idle connections are held for the whole run, not closed at 5 s.
    set(WebSocketServer::s_iRequestHeaderTimeout, 120);
    set(WebSocketServer::s_iKeepAliveTimeout, 120);
    set(WebSocketServer::s_iMaxConnections, 2048);
    s_bConfigurationLoaded = true;
    if (!WebSocketServer::configureInstance())
        return 1;
    WebSocketServer server;
    if (!server.start())
        return 1;

    std::printf("web front, %lld ms per figure, requests per second (failed requests)\n",
                static_cast<long long>(duration.count()));
    std::printf("%-14s %-12s %8s %18s %18s\n", "idle held", "request", "clients", "keep-alive", "new connection");
    for (const int idle : {0, 200})
    {
        std::vector<Poco::Net::StreamSocket> held;
        for (int i = 0; i < idle; ++i)
            held.push_back(connectFrom(source(i / 2), port));
        for (const char* uri : {"/signin.css", "/signin.html"})
        {
            for (const int clients : {1, 8, 64, 256})
            {
                const Result kept = run(port, uri, clients, true, duration);
                const Result fresh = run(port, uri, clients, false, duration);
                std::printf("%-14d %-12s %8d %11.0f (%4ld) %11.0f (%4ld)\n", idle, uri, clients,
                            kept.replies / kept.seconds, kept.failures, fresh.replies / fresh.seconds, fresh.failures);
                // Shows each row as soon as it is measured, even when the output goes to a pipe or
                // a file.
                std::fflush(stdout);
            }
        }
        // Printed while held is still in scope, so idle connections that the server has kept open
        // are part of the count.
        std::printf("connections open at the end: %zu\n", server.connectionCount());
    }
    server.shutdown();
    // The server is shut down before its files go, and the files go before the folder, since
    // rmdir() removes only an empty one.
    std::remove((root + "signin.html").c_str());
    std::remove((root + "signin.css").c_str());
    ::rmdir(folder);
    return 0;
}
