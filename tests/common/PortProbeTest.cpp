/*
 * Runs the two port probes against real servers on the loopback address. testPortAvailable tells
 * whether a port is free, and testServerConnection asks the holder of a port for its server
 * information, returns a result code and fills a kivServerInfo. A test first sets the reply of a
 * ScriptedServer, then calls the probe on its own thread while the server's thread sends that
 * reply, with a mutex guarding the shared text. Other peers stay silent or speak the wrong
 * protocol, to show how the probes treat time-outs and failed handshakes. One test also makes sure
 * that the probes' tolerance of self-signed certificates does not reach the process's default TLS
 * client.
 */
#include "KivPortProbe.h"
#include "KivServerInfo.h"
#include "TestServers.h"
#include "TestSupport.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using tessel_test::LogCapture;
using tessel_test::SelfSignedCertificate;
using tessel_test::SilentTcpListener;
using tessel_test::TestHttpServer;

namespace {

// These are POCO's message priorities, where a smaller number is more severe.
constexpr int CRITICAL = 2;
constexpr int ERROR = 3;

// Has no leading slash because the probe puts the path prefix and a slash in front: an empty
// prefix gives "/svrinfo.html...", and "/kiv" gives "/kiv/svrinfo.html...".
const std::string s_query = "svrinfo.html?type=1201&NetProtVer=4.3&ClntVer=14.0.0";

// Sends a complete reply. An empty location leaves the header out altogether, which is how the
// table below gets a redirect that leads nowhere.
void answer(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
            const std::string& location = "")
{
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    if (!location.empty())
        response.set("Location", location);
    response.setContentType("application/json");
    // The headers go out with send(), so the length has to be set before it. It tells the client
    // where the body ends without waiting for the connection to close.
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

void answerOk(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    answer(response, 200, "ok");
}

/// A record whose fields show whether the test overwrote them.
kivServerInfo prefilled()
{
    kivServerInfo info;
    info.m_version = "old-version";
    info.m_instance = "old-instance";
    info.m_osName = "old-os";
    info.m_startTime = "old-start";
    info.m_processId = "old-pid";
    info.m_configFile = "old-config";
    info.m_logDir = "old-logdir";
    return info;
}

struct Reply
{
    int status;
    std::string body;
    std::string location;
};

/// A server whose answer the test sets before each request.
struct ScriptedServer
{
    // With a certificate the server speaks TLS, without one plain HTTP. The handler is the same in
    // both cases.
    explicit ScriptedServer(const SelfSignedCertificate* certificate = nullptr)
        : server(certificate ? std::make_unique<TestHttpServer>(handler(), *certificate)
                             : std::make_unique<TestHttpServer>(handler()))
    {
    }

    tessel_test::HttpHandler handler()
    {
        // Captures this, so the object has to stay at its address for as long as the server runs.
        // The mutex member already rules out copying and moving.
        return [this](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            // Runs on a server thread. The lock is held until the reply is written, so set()
            // cannot change the text halfway through an answer.
            std::lock_guard<std::mutex> lock(mutex);
            answer(response, reply.status, reply.body, reply.location);
        };
    }

    void set(const Reply& next)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = next;
    }

    // The order of the members matters. The mutex and the reply are built before the server can
    // call the handler, and they are destroyed only after the server is gone.
    std::mutex mutex;
    Reply reply{200, "{}", ""};
    std::unique_ptr<TestHttpServer> server;
};

} // namespace

TEST(PortProbeIntegration, FreePortIsAvailableWithoutAMessage)
{
    LogCapture capture("trace");
    // The port was unused when it was asked for and nothing in this test binds it, so all three
    // probes should find it free.
    const uint16_t port = tessel_test::unusedLoopbackPort();
    EXPECT_TRUE(testPortAvailable(port, "127.0.0.1", false, true));
    EXPECT_TRUE(testPortAvailable(port, "localhost", false, false));
    EXPECT_TRUE(testPortAvailable(port, "localhost", true, true));
    EXPECT_TRUE(capture.channel().lines().empty());
}

TEST(PortProbeIntegration, BusyHttpPortIsReported)
{
    TestHttpServer server(answerOk);
    const std::string message = "Port '" + std::to_string(server.port()) + "' already used by other application.";
    {
        LogCapture capture("trace");
        // The last argument chooses the priority of the message: true gives a critical line, and
        // false in the next block gives an error with the same text.
        EXPECT_FALSE(testPortAvailable(server.port(), "localhost", false, true));
        const auto lines = capture.channel().lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, CRITICAL);
        EXPECT_EQ(lines[0].text, message);
    }
    {
        LogCapture capture("trace");
        EXPECT_FALSE(testPortAvailable(server.port(), "127.0.0.1", false, false));
        const auto lines = capture.channel().lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, ERROR);
        EXPECT_EQ(lines[0].text, message);
    }
    // The probe's request line carries the bare relative name.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    EXPECT_EQ(server.requestURIs()[0], "test-if-port-is-available.html");
}

TEST(PortProbeIntegration, BusyHttpsPortIsReportedWhateverItsCertificate)
{
    // A verifying client would fail the handshake with this server and call
    // the port free; the probe does not verify, so it sees the port taken.
    SelfSignedCertificate certificate;
    TestHttpServer server(answerOk, certificate);
    LogCapture capture("trace");
    EXPECT_FALSE(testPortAvailable(server.port(), "localhost", true, true));
    const auto lines = capture.channel().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, CRITICAL);
    EXPECT_EQ(lines[0].text, "Port '" + std::to_string(server.port()) + "' already used by other application.");
}

TEST(PortProbeIntegration, AnyListenerCountsAsBusyOnceTheRequestIsSent)
{
    // Connections are completed by the system's backlog, so a client can connect and send although
    // no program code answers.
    SilentTcpListener listener;
    const std::string message = "Port '" + std::to_string(listener.port()) + "' already used by other application.";
    {
        // Plain HTTP: the request goes into the listener's backlog.
        LogCapture capture("trace");
        EXPECT_FALSE(testPortAvailable(listener.port(), "127.0.0.1", false, true));
        EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{message});
    }
    {
        // HTTPS: the handshake gets no answer within the time-out; POCO's
        // session reports that as a request that went out, not as an error,
        // so the port counts as taken, as it is.
        LogCapture capture("trace");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(testPortAvailable(listener.port(), "127.0.0.1", true, false));
        // A generous upper bound: it shows that the wait for the handshake ends by itself without
        // fixing the exact time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(capture.channel().texts(), std::vector<std::string>{message});
    }
    {
        // HTTPS against a program that answers in something else than TLS:
        // the handshake fails, so the request is never sent and the port
        // counts as free. The answer must come within the probe's short
        // time-out; on a busy machine the peer thread may miss it, and such
        // an attempt proves nothing, so it is made again.
        bool decided = false;
        for (int attempt = 0; attempt < 5 && !decided; ++attempt)
        {
            // Port 0 lets the system choose a free port, so each attempt gets a fresh listener.
            Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0), 4);
            const auto start = std::chrono::steady_clock::now();
            // Stays at -1 until the peer has sent its reply, so a negative value later means that
            // it did not answer at all.
            std::atomic<long long> answeredAfterMS{-1};
            std::thread peer([&server, &answeredAfterMS, start] {
                try
                {
                    Poco::Net::StreamSocket connection = server.acceptConnection();
                    const std::string reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
                    // The client is waiting for a TLS handshake record, so these plain bytes make
                    // the handshake fail at once and not run into the time-out.
                    connection.sendBytes(reply.data(), static_cast<int>(reply.size()));
                    answeredAfterMS =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count();
                    connection.shutdown();
                    char buffer[512];
                    connection.setReceiveTimeout(Poco::Timespan(5, 0));
                    // Reads until the probe closes. Closing the socket with unread handshake bytes
                    // could reset the connection and throw away the reply before the probe has
                    // seen it. The receive time-out keeps a stuck client from holding this thread.
                    while (connection.receiveBytes(buffer, sizeof(buffer)) > 0)
                    {
                    }
                }
                catch (const Poco::Exception&)
                {
                    // The probe may have closed first; its verdict is what counts.
                }
            });
            LogCapture capture("trace");
            const bool free = testPortAvailable(server.address().port(), "127.0.0.1", true, true);
            // The thread uses server and answeredAfterMS by reference, so it has to end before the
            // value is read and before this attempt's variables go away.
            peer.join();
            const long long answered = answeredAfterMS.load();
            // Only a "taken" verdict with a late answer is repeated. Taken after 250 ms is tried
            // again, taken after 3 ms counts and fails the expectation below, and "free" counts
            // whatever the time.
            if (!free && (answered < 0 || answered > 100))
                continue; // the peer answered too late to count
            decided = true;
            EXPECT_TRUE(free) << "the peer answered after " << answered << " ms";
            EXPECT_TRUE(capture.channel().lines().empty());
        }
        // Five late attempts in a row fail the test, so it cannot pass without having checked
        // anything.
        EXPECT_TRUE(decided) << "the peer thread never answered in time";
    }
}

TEST(PortProbeIntegration, ServerConnectionResults)
{
    ScriptedServer scripted;
    const uint16_t port = scripted.server->port();

    struct Case
    {
        Reply reply;
        int expected;
        std::string instance; // the record's instance afterwards
    };
    // The codes seen here: 1 is a 301 or 307 that leads to signin.html, whatever the folder, query
    // or host. 2 is a reply with status 200 that cannot be read as the expected JSON object. 3 is
    // a reply that is understood but does not identify a server: no usable instance, another
    // status, or a redirect elsewhere.
    const Case cases[] = {
        {{200, "<html><body>not a server of this kind</body></html>", ""}, 2, ""},
        {{200, "[1,2]", ""}, 2, ""},
        {{200, "\"text\"", ""}, 2, ""},
        {{200, "{\"SvrInfoInstance\":\"main\",", ""}, 2, ""},
        {{200, "{\"SvrInfoOS\":\"MacOS\"}", ""}, 3, ""},
        {{200, "{\"SvrInfoInstance\":null}", ""}, 3, ""},
        // The instance is stored before the member that cannot be read.
        {{200, "{\"SvrInfoInstance\":\"main\",\"SvrInfoOS\":null}", ""}, 2, "main"},
        {{301, "", "/signin.html"}, 1, ""},
        {{307, "", "/kiv/signin.html?next=x"}, 1, ""},
        {{307, "", "https://elsewhere.example:8443/signin.html"}, 1, ""},
        {{302, "", "/signin.html"}, 3, ""},
        {{303, "", "/signin.html"}, 3, ""},
        {{301, "", "/index.html"}, 3, ""},
        {{301, "", ""}, 3, ""},
        {{404, "{\"SvrInfoInstance\":\"main\"}", ""}, 3, ""},
        {{500, "", ""}, 3, ""},
    };
    for (const Case& c : cases)
    {
        scripted.set(c.reply);
        // Starts each case from old values, so a field the probe did not touch can be told from
        // one it cleared.
        kivServerInfo info = prefilled();
        EXPECT_EQ(testServerConnection(false, "127.0.0.1", port, "", info), c.expected)
            << c.reply.status << " " << c.reply.body << " " << c.reply.location;
        // The old instance is gone in each case, even on failure, so a caller does not take a
        // leftover name for the answer. The OS name and the version keep their old values.
        EXPECT_EQ(info.m_instance, c.instance) << c.reply.body;
        EXPECT_EQ(info.m_osName, "old-os");
        EXPECT_EQ(info.m_version, "old-version");
    }
    // One request for each case shows that redirects are judged by their Location header and not
    // followed, and that a failure is not tried again.
    EXPECT_EQ(scripted.server->requestURIs().size(), std::size(cases));

    // Nothing listening.
    kivServerInfo info = prefilled();
    // A refused connection gives the same code as an unreadable answer.
    EXPECT_EQ(testServerConnection(false, "127.0.0.1", tessel_test::unusedLoopbackPort(), "", info), 2);
}

TEST(PortProbeIntegration, ServerConnectionFillsTheRecord)
{
    ScriptedServer scripted;
    const uint16_t port = scripted.server->port();

    // The instance alone is enough for success. Members that are absent from the reply leave their
    // fields as they were.
    scripted.set({200, "{\"SvrInfoInstance\":\"main\"}", ""});
    kivServerInfo info = prefilled();
    const std::time_t created = info.m_time;
    EXPECT_EQ(testServerConnection(false, "127.0.0.1", port, "", info), 0);
    EXPECT_EQ(info.m_instance, "main");
    EXPECT_EQ(info.m_version, "old-version");
    EXPECT_EQ(info.m_osName, "old-os");
    EXPECT_EQ(info.m_startTime, "old-start");
    EXPECT_EQ(info.m_processId, "old-pid");
    EXPECT_EQ(info.m_configFile, "old-config");
    EXPECT_EQ(info.m_logDir, "old-logdir");
    EXPECT_EQ(info.m_time, created);

    // The process id comes as a JSON number here and as a string in the next reply. Both must end
    // up as text, so 1234 becomes "1234".
    scripted.set({200, "{\"SvrInfoInstance\":\"main\",\"SvrInfoPID\":1234}", ""});
    // Starts afresh, so values filled in by the previous call cannot hide a field that this one
    // misses.
    info = prefilled();
    EXPECT_EQ(testServerConnection(false, "127.0.0.1", port, "/kiv", info), 0);
    EXPECT_EQ(info.m_processId, "1234");
    EXPECT_EQ(info.m_osName, "old-os");

    scripted.set({200,
                  "{\"SvrInfoConfigFile\":\"/x/tessel-desk.xml\",\"SvrInfoInstance\":\"abc123\","
                  "\"SvrInfoLogDir\":\"/var/log/t/\",\"SvrInfoOS\":\"MacOS\",\"SvrInfoPID\":\"77\","
                  "\"SvrInfoStartTime\":\"Thu Nov 24 18:22:48 2022\\n\",\"SvrInfoVersion\":\"14.0.0\"}",
                  ""});
    info = prefilled();
    EXPECT_EQ(testServerConnection(false, "127.0.0.1", port, "", info), 0);
    EXPECT_EQ(info.m_instance, "abc123");
    EXPECT_EQ(info.m_osName, "MacOS");
    EXPECT_EQ(info.m_version, "14.0.0");
    // The line break at the end of the start time is kept, so whoever displays the field has to
    // allow for it.
    EXPECT_EQ(info.m_startTime, "Thu Nov 24 18:22:48 2022\n");
    EXPECT_EQ(info.m_processId, "77");
    EXPECT_EQ(info.m_configFile, "/x/tessel-desk.xml");
    EXPECT_EQ(info.m_logDir, "/var/log/t/");

    // The question as the other server sees it, behind the path prefix or not.
    const auto uris = scripted.server->requestURIs();
    ASSERT_EQ(uris.size(), 3u);
    EXPECT_EQ(uris[0], "/" + s_query);
    EXPECT_EQ(uris[1], "/kiv/" + s_query);
}

TEST(PortProbeIntegration, ServerConnectionOverHttpsToASelfSignedServer)
{
    SelfSignedCertificate certificate;
    ScriptedServer scripted(&certificate);
    const uint16_t port = scripted.server->port();

    scripted.set({200, "{\"SvrInfoInstance\":\"tls\",\"SvrInfoVersion\":\"14.0.0\"}", ""});
    kivServerInfo info;
    EXPECT_EQ(testServerConnection(true, "127.0.0.1", port, "", info), 0);
    EXPECT_EQ(info.m_instance, "tls");
    EXPECT_EQ(info.m_version, "14.0.0");

    scripted.set({307, "", "/signin.html"});
    EXPECT_EQ(testServerConnection(true, "localhost", port, "", info), 1);
    // The record still held "tls" from the call before. The sign-in redirect carries no instance,
    // so the field is cleared and not left over.
    EXPECT_EQ(info.m_instance, "");

    // Plain HTTP against the TLS server gets no usable answer.
    EXPECT_EQ(testServerConnection(false, "127.0.0.1", port, "", info), 2);
}

// The probes accept unknown certificates, which must stay confined to their own connections. Were
// that setting put into the process-wide default context, the HTTPS clients that rely on it would
// stop verifying without a sign.
TEST(PortProbeIntegration, DefaultClientStillRefusesASelfSignedServerAfterTheProbes)
{
    SelfSignedCertificate certificate;
    ScriptedServer scripted(&certificate);
    const uint16_t port = scripted.server->port();
    scripted.set({200, "{\"SvrInfoInstance\":\"main\"}", ""});

    // Both probes reach the self-signed server...
    {
        LogCapture capture("trace");
        EXPECT_FALSE(testPortAvailable(port, "localhost", true, false));
        kivServerInfo info;
        EXPECT_EQ(testServerConnection(true, "127.0.0.1", port, "", info), 0);
        EXPECT_EQ(info.m_instance, "main");
    }
    // The server has to have answered at least once, or the refusals below could come from a
    // server that is not running.
    ASSERT_TRUE(scripted.server->waitForRequests(1, std::chrono::seconds(10)));

    // ...and afterwards the process's default client context still verifies.
    Poco::Net::Context::Ptr defaultContext = Poco::Net::SSLManager::instance().defaultClientContext();
    ASSERT_FALSE(defaultContext.isNull());
    EXPECT_NE(defaultContext->verificationMode(), Poco::Net::Context::VERIFY_NONE);
    // Tries both names the probes used, because a context or session kept for one of them might
    // not show with the other.
    for (const char* host : {"127.0.0.1", "localhost"})
    {
        Poco::Net::HTTPSClientSession session(host, port);
        // Limits the wait, so a handshake that hangs ends the test with a failure and does not
        // stall it for POCO's default minute.
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/default-client",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // Sending and receiving are both inside the expectation, so it does not matter at which of
        // the two steps the failed handshake comes to light.
        EXPECT_THROW(
            {
                session.sendRequest(request);
                Poco::Net::HTTPResponse response;
                session.receiveResponse(response);
            },
            Poco::Net::SSLException)
            << host;
    }

    // The refusal is about trust: a client that trusts this certificate gets through.
    Poco::Net::Context::Ptr trusting = new Poco::Net::Context(
        Poco::Net::Context::CLIENT_USE, "", "", certificate.certificateFile(), Poco::Net::Context::VERIFY_RELAXED);
    // Same server and certificate, but the certificate file is now given as the trusted authority.
    // Success here rules out a broken server as the cause of the refusals above.
    Poco::Net::HTTPSClientSession session("localhost", port, trusting);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/svrinfo.html", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    // The body has to be read through the stream that receiveResponse returns; only then can it be
    // compared with the scripted reply.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_EQ(body, "{\"SvrInfoInstance\":\"main\"}");
    // The list holds what the server received over completed connections. Finding
    // "/default-client" there would mean that request data went out before the certificate was
    // refused.
    const auto uris = scripted.server->requestURIs();
    EXPECT_EQ(std::count(uris.begin(), uris.end(), "/default-client"), 0)
        << "a refused handshake must not carry a request";
}

TEST(PortProbeIntegration, ServerConnectionGivesUpOnAListenerThatNeverAnswers)
{
    // Start-up asks who holds its port; a holder that never answers must not
    // keep it waiting for POCO's default minute.
    SilentTcpListener listener;
    // The silence strikes at different points: with plain HTTP the request is sent and the
    // response is missing, while with HTTPS the handshake already gets no answer. Both must end
    // with code 2.
    for (const bool https : {false, true})
    {
        kivServerInfo info;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(testServerConnection(https, "127.0.0.1", listener.port(), "", info), 2) << https;
        // Ten seconds is far above the expected wait and far below a minute, so a slow machine
        // passes and a forgotten time-out does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << https;
        EXPECT_TRUE(info.m_instance.empty());
    }
}
