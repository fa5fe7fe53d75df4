#pragma once
// Real servers on loopback for client tests: a self-signed certificate made
// with the openssl program, POCO HTTP and HTTPS servers on free ports that
// answer with a handler the test supplies, and a TCP listener that never speaks.

#include "TestSupport.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel_test {

/// A self-signed certificate (CN and subjectAltName localhost and 127.0.0.1)
/// with its unencrypted private key, made by `openssl req -x509` in a folder
/// of its own that goes away with the object. Throws when openssl fails.
class SelfSignedCertificate
{
public:
    explicit SelfSignedCertificate(const std::string& commonName = "localhost");
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    const std::string& certificateFile() const { return m_certificateFile; }
    const std::string& privateKeyFile() const { return m_privateKeyFile; }

private:
    TempDir m_dir;
    std::string m_certificateFile;
    std::string m_privateKeyFile;
};

/// Answers one request; runs on one of the server's threads.
using HttpHandler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

/// A POCO HTTP server, or an HTTPS server with a given certificate, listening
/// on 127.0.0.1 at a port the system chose, answering every request with the
/// handler. It records each request's URI; the destructor stops it and aborts
/// open connections.
class TestHttpServer
{
public:
    explicit TestHttpServer(HttpHandler handler);
    TestHttpServer(HttpHandler handler, const SelfSignedCertificate& certificate);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const { return m_port; }
    bool secure() const { return m_secure; }

    /// URIs of the requests that reached the handler, in arrival order.
    std::vector<std::string> requestURIs() const;
    /// Waits until at least count requests reached the handler.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const;

    struct State;

private:
    void start(Poco::Net::ServerSocket socket);

    std::shared_ptr<State> m_state;
    // Declared before the server: the pool must outlive the server on it.
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    uint16_t m_port;
    bool m_secure;
};

/// A TCP socket listening on 127.0.0.1 that never accepts: the kernel
/// completes connections into its backlog and buffers what they send, but
/// nothing ever answers.
class SilentTcpListener
{
public:
    SilentTcpListener();
    uint16_t port() const { return m_port; }

private:
    Poco::Net::ServerSocket m_socket;
    uint16_t m_port;
};

/// A loopback port that nothing listened on a moment ago (bound, read, closed).
uint16_t unusedLoopbackPort();

} // namespace tessel_test
