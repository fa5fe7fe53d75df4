#include "TestServers.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tessel_test {

// Both paths are built from m_dir, so m_dir has to stay declared before them: members are
// initialised in declaration order.
SelfSignedCertificate::SelfSignedCertificate(const std::string& commonName)
    : m_certificateFile(m_dir.file("cert.pem")), m_privateKeyFile(m_dir.file("key.pem"))
{
    // An EC key is made in milliseconds, an RSA key can take a while.
    const std::vector<std::string> args = {"req",
                                           "-x509",
                                           "-newkey",
                                           "ec",
                                           "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1",
                                           "-nodes",
                                           "-keyout",
                                           m_privateKeyFile,
                                           "-out",
                                           m_certificateFile,
                                           "-days",
                                           "2",
                                           "-subj",
                                           "/CN=" + commonName,
                                           "-addext",
                                           "subjectAltName=DNS:localhost,IP:127.0.0.1"};
    // One pipe takes both stdout and stderr, so the exception text holds whatever openssl printed.
    // The pipe is read to its end before wait(): a child blocked on a full pipe would not exit,
    // and wait() would not return.
    Poco::Pipe output;
    Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    const int code = handle.wait();
    if (code != 0)
        throw std::runtime_error("openssl req failed with " + std::to_string(code) + ": " + text);
}

struct TestHttpServer::State
{
    explicit State(HttpHandler h) : handler(std::move(h)) {}

    HttpHandler handler;
    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    std::vector<std::string> uris;
};

namespace {

class RecordingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit RecordingHandler(std::shared_ptr<TestHttpServer::State> state) : m_state(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        {
            // The lock covers only the push, so requests can be answered in parallel and the
            // test's function may itself call requestURIs() without a deadlock. Recording comes
            // before answering: a waiter can wake while the response is still unsent.
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->uris.push_back(request.getURI());
        }
        m_state->cond.notify_all();
        m_state->handler(request, response);
    }

private:
    std::shared_ptr<TestHttpServer::State> m_state;
};

class RecordingFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RecordingFactory(std::shared_ptr<TestHttpServer::State> state) : m_state(std::move(state)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The POCO server takes ownership of the returned handler and deletes it after the
        // request.
        return new RecordingHandler(m_state);
    }

private:
    std::shared_ptr<TestHttpServer::State> m_state;
};

} // namespace

TestHttpServer::TestHttpServer(HttpHandler handler)
    : m_state(std::make_shared<State>(std::move(handler))), m_port(0), m_secure(false)
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    start(socket);
}

TestHttpServer::TestHttpServer(HttpHandler handler, const SelfSignedCertificate& certificate)
    : m_state(std::make_shared<State>(std::move(handler))), m_port(0), m_secure(true)
{
    // The server's own context: the test must not touch the process-wide
    // TLS defaults that the code under test uses.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate.privateKeyFile(),
                               certificate.certificateFile(), "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    // POCO sockets are handles to a shared implementation, so passing this one as a plain
    // ServerSocket keeps its TLS behaviour.
    start(socket);
}

void TestHttpServer::start(Poco::Net::ServerSocket socket)
{
    // The socket was bound to port 0, so the real number is known only from the bound socket.
    m_port = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setTimeout(Poco::Timespan(10, 0));
    // A pool of its own, so servers of different tests never wait for one
    // another's threads.
    m_pool = std::make_unique<Poco::ThreadPool>(2, 8);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new RecordingFactory(m_state), *m_pool, socket, params);
    m_server->start();
}

TestHttpServer::~TestHttpServer()
{
    // Connections are aborted first, then the server goes, and joinAll() waits for handlers still
    // running. Whatever the test's function captured must therefore live until this destructor
    // returns.
    m_server->stopAll(true);
    m_server.reset();
    m_pool->joinAll();
}

std::vector<std::string> TestHttpServer::requestURIs() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->uris;
}

bool TestHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // The condition is checked before waiting, so requests recorded earlier count and a count of 0
    // returns true at once. The deadline is used as given, without the factor of scaled().
    return m_state->cond.wait_for(lock, deadline, [&] { return m_state->uris.size() >= count; });
}

SilentTcpListener::SilentTcpListener()
    : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0), 16), m_port(m_socket.address().port())
{
}

uint16_t unusedLoopbackPort()
{
    // Closing the socket frees the port for other processes too, so the number is a likely free
    // one and not a reservation.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 1);
    const uint16_t port = socket.address().port();
    socket.close();
    return port;
}

} // namespace tessel_test
