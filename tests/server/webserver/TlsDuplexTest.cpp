// One TLS WebSocket of the web front read and written at full rate both ways
// at once: the handler's thread reads while a second thread writes, as the
// client connection's receive and send threads do. The client asks for TLS
// key updates as it goes, so the reading side has to write too. Every byte
// is checked at both ends. TESSEL_TLS_DUPLEX_SECONDS sets how long the
// traffic runs (10 s unless set).

#include "KivWebSocket.h"
#include "TestDeadline.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "WebFrontServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

using Clock = std::chrono::steady_clock;

// The seeds must not be zero, since ByteStream's shifts and xors would keep a zero state at zero.
// Each end sends from its own seed and checks against the other's, so data echoed back by mistake
// would not match.
constexpr std::uint64_t kClientSeed = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kServerSeed = 0xd1b54a32d192ed03ULL;
// Upper bound of the data in one frame. With the tag byte a payload reaches at most 16385 bytes,
// which sets the receive buffer in DuplexHandler::receive and lets appendFrame do without the
// 64-bit length form.
constexpr std::size_t kMaxData = 16 * 1024;

/// A reproducible byte sequence: each end generates the one it expects.
class ByteStream
{
public:
    explicit ByteStream(std::uint64_t seed) : m_state(seed) {}
    unsigned char next()
    {
        // The whole state carries over from call to call, so both ends stay in step only if they
        // draw exactly one byte per data byte, in order.
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<unsigned char>(m_state >> 24);
    }
    /// A frame's data size, 1 to kMaxData.
    std::size_t size() { return 1 + (static_cast<std::size_t>(next()) << 8 | next()) % kMaxData; }

private:
    std::uint64_t m_state;
};

std::chrono::seconds trafficDuration()
{
    // An unset variable, text that atoi reads as 0, and zero or negative numbers all give 10 s;
    // "30" gives 30 s.
    const char* text = std::getenv("TESSEL_TLS_DUPLEX_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

/// What the server's end saw; filled once its handler is done.
struct ServerOutcome
{
    // Guards the fields below: the handler fills them on a server thread while the test polls done
    // from its own.
    std::mutex mutex;
    bool done = false;
    std::string failure;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

/// Frames carry a tag byte: 'd' and data from the sender's stream, or 'e'
/// and the sender's total of data bytes in decimal.
class DuplexHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit DuplexHandler(ServerOutcome& outcome) : m_outcome(outcome) {}

    // Upgrades the request, then reads on this thread while a second one writes to the same
    // socket. The server goes on sending until the client's end frame has come in or reading has
    // failed, so the two directions overlap for the whole run.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // These three live outside the try block so that the outcome can still be published after
        // an exception.
        std::string failure;
        std::uint64_t received = 0;
        std::atomic<std::uint64_t> sent{0};
        try
        {
            KivWebSocket socket(new Poco::Net::WebSocket(request, response), false, false, "duplex");
            // The same limit serves both directions, so a stalled peer ends in a reported failure
            // and not in a test that hangs.
            const int freezeMs = static_cast<int>(tessel_test::scaled(std::chrono::seconds(60)).count());
            socket.setReceiveTimeout(freezeMs);
            socket.setSendTimeout(freezeMs);
            std::atomic<bool> stop{false};
            // Written by the sender thread only and read after join(), so it needs no lock.
            std::string sendFailure;
            // The lambda holds references to this block's locals, so the thread has to be joined
            // before the block ends.
            std::thread sender([&] {
                try
                {
                    ByteStream data(kServerSeed);
                    // Frame sizes come from a stream of their own. Drawn from data, they would use
                    // up bytes that the client expects to find in the frames.
                    ByteStream sizes(~kServerSeed);
                    std::vector<char> frame;
                    while (!stop.load())
                    {
                        // n counts data only: n = 100 makes a 101-byte frame but adds 100 to sent,
                        // which is the figure the client compares.
                        const std::size_t n = sizes.size();
                        frame.resize(n + 1);
                        frame[0] = 'd';
                        for (std::size_t i = 1; i <= n; ++i)
                            frame[i] = static_cast<char>(data.next());
                        if (socket.sendBinaryFrame(frame.data(), frame.size()) < 0)
                            throw Poco::IOException("socket shut down while sending");
                        sent += n;
                    }
                    // Sent by the same thread after its last data frame, so the total covers
                    // everything ahead of it on the wire.
                    const std::string end = "e" + std::to_string(sent.load());
                    if (socket.sendBinaryFrame(end.data(), end.size()) < 0)
                        throw Poco::IOException("socket shut down before the end frame");
                }
                catch (const Poco::Exception& e)
                {
                    // An exception that left the thread function would end the whole process, so
                    // it is turned into text for the handler.
                    sendFailure = "server send: " + e.displayText();
                }
            });
            failure = receive(socket, received);
            // The order matters: the sender leaves its loop only once stop is set, and join() then
            // waits for its end frame to go out.
            stop = true;
            sender.join();
            // A read failure comes first, as a send failure is often just its consequence.
            if (failure.empty())
                failure = sendFailure;
            if (failure.empty())
            {
                // The client closes after the end frames; its close is awaited
                // so that nothing it still reads is cut off by a reset.
                std::vector<char> buffer(64);
                bool timedOut = false;
                while (receiveFrameOrTimeout(socket, buffer.data(), static_cast<int>(buffer.size()), timedOut) >= 0 &&
                       !timedOut)
                {
                }
            }
            socket.close(false);
        }
        catch (const Poco::Exception& e)
        {
            // Appended, so a failure already found by receive() is kept when the closing steps
            // throw as well.
            failure += " server: " + e.displayText();
        }
        // Counts, failure and done are published under one lock, so whoever sees done also sees
        // the final values.
        std::lock_guard<std::mutex> lock(m_outcome.mutex);
        m_outcome.failure = failure;
        m_outcome.received = received;
        m_outcome.sent = sent.load();
        m_outcome.done = true;
    }

private:
    /// Reads and checks the client's frames up to its end frame; the failure, or empty.
    static std::string receive(KivWebSocket& socket, std::uint64_t& received)
    {
        // Same seed as the client's m_data. The position in the stream carries over from frame to
        // frame, so a lost, repeated or reordered frame shows up as a wrong byte.
        ByteStream expected(kClientSeed);
        std::vector<char> buffer(kMaxData + 64);
        try
        {
            for (;;)
            {
                bool timedOut = false;
                const int n = receiveFrameOrTimeout(socket, buffer.data(), static_cast<int>(buffer.size()), timedOut);
                if (timedOut)
                    return "server read timed out after " + std::to_string(received) + " bytes";
                // An empty result has no tag; buffer[0] would still hold the byte of an earlier
                // frame.
                if (n == 0)
                    continue;
                if (n < 0)
                    return "client went away after " + std::to_string(received) + " bytes";
                if (buffer[0] == 'e')
                {
                    // The total catches what the byte check can't: data missing just before the
                    // end frame leaves no wrong byte behind.
                    const std::string total(buffer.data() + 1, static_cast<std::size_t>(n - 1));
                    if (total != std::to_string(received))
                        return "client sent " + total + " bytes, server received " + std::to_string(received);
                    return "";
                }
                if (buffer[0] != 'd')
                    return "unknown frame tag after " + std::to_string(received) + " bytes";
                for (int i = 1; i < n; ++i)
                {
                    // The reported offset counts data bytes from zero over the whole connection:
                    // with 500 received so far, i = 3 names byte 502.
                    if (static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]) != expected.next())
                        return "client byte " + std::to_string(received + static_cast<std::uint64_t>(i) - 1) +
                               " arrived changed";
                }
                received += static_cast<std::uint64_t>(n - 1);
            }
        }
        catch (Poco::TimeoutException* e)
        {
            // This timeout is thrown as a pointer, which the clause for Poco::Exception references
            // below would not catch, and the catcher has to free it.
            delete e;
            return "server read timed out";
        }
        catch (const Poco::Exception& e)
        {
            return "server read: " + e.displayText();
        }
    }

    ServerOutcome& m_outcome;
};

// Gives each request a new handler that reports into the one shared outcome. The outcome is held
// by reference and must outlive the server; a second request would overwrite the first one's
// result.
class DuplexFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit DuplexFactory(ServerOutcome& outcome) : m_outcome(outcome) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new DuplexHandler(m_outcome);
    }

private:
    ServerOutcome& m_outcome;
};

// Empties the calling thread's OpenSSL error queue, oldest entry first, each with a leading space.
// An empty queue gives an empty string.
std::string sslErrors()
{
    std::string text;
    char line[256];
    while (const unsigned long code = ERR_get_error())
    {
        ERR_error_string_n(code, line, sizeof(line));
        text += std::string(" ") + line;
    }
    return text;
}

/// A WebSocket client over TLS 1.3 on one thread with a non-blocking
/// socket, so that its own reads and writes never overlap.
class DuplexClient
{
public:
    // Connect, handshake and upgrade run on a blocking socket, so each step can simply wait for
    // its result. The socket turns non-blocking last, because run() must never be stuck in a read
    // while it has something to write, or the reverse.
    explicit DuplexClient(std::uint16_t port)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        // Key updates exist only from TLS 1.3 on, so an older protocol must not be negotiated.
        SSL_CTX_set_min_proto_version(m_context, TLS1_3_VERSION);
        // The test's certificate is self-signed and would fail verification.
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw Poco::IOException("can't connect");
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        // A write that has to be retried may find m_out grown and moved in memory, because run()
        // appends frames in between. Without the moving-buffer mode OpenSSL rejects a retry from
        // another address.
        SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_connect(m_ssl) != 1)
            throw Poco::IOException("TLS handshake failed:" + sslErrors());
        upgrade(port);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~DuplexClient()
    {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it.
        SSL_free(m_ssl);
        ::close(m_fd);
        SSL_CTX_free(m_context);
    }

    /// Sends and receives for duration, then exchanges the end frames and
    /// closes; the failure, or empty.
    std::string run(std::chrono::seconds duration)
    {
        // Each pass of the loop tops up the queue, writes until the socket is full or the queue
        // empty, reads and checks a batch, then polls. The closing order is fixed: own end frame,
        // the server's end frame, own close frame, the server's close.
        const Clock::time_point stopSending = Clock::now() + duration;
        // A fixed deadline for the whole run, not one that moves with each byte.
        const Clock::time_point freeze = stopSending + tessel_test::scaled(std::chrono::seconds(120));
        bool sending = true;
        bool closeSent = false;
        bool serverEnded = false;
        // Counts successful SSL_write calls. Every 16th asks for a key update, unless one is still
        // pending; with full 16384-byte writes that is about once per 256 KiB.
        int writes = 0;
        while (!(closeSent && m_out.empty() && m_peerClosed))
        {
            if (Clock::now() > freeze)
                return "no progress: " + std::to_string(sent) + " bytes sent, " + std::to_string(received) +
                       " received";
            if (sending && Clock::now() >= stopSending)
            {
                // Cleared before the fill loop below, so no data frame can be queued behind the
                // end frame.
                sending = false;
                appendFrame("e" + std::to_string(sent));
            }
            // The last frame may overshoot the mark: from 65535 queued bytes, one of 16385 payload
            // bytes and 8 header bytes brings the queue to 81928.
            while (sending && m_out.size() < 64 * 1024)
            {
                // The string is filled with 'd', which leaves the tag at index 0; the loop then
                // overwrites the rest with data.
                const std::size_t n = m_sizes.size();
                std::string payload(n + 1, 'd');
                for (std::size_t i = 1; i <= n; ++i)
                    payload[i] = static_cast<char>(m_data.next());
                appendFrame(payload);
                sent += n;
            }
            bool wantWrite = false;
            while (!m_out.empty())
            {
                // 16384 bytes is the most plaintext one TLS record holds.
                const int rc = SSL_write(m_ssl, m_out.data(), static_cast<int>(std::min<std::size_t>(m_out.size(), 16384)));
                if (rc <= 0)
                {
                    const int error = SSL_get_error(m_ssl, rc);
                    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                    {
                        // Only a full socket asks poll for POLLOUT. If TLS needs input first,
                        // readAvailable() below supplies it and the write is tried again on the
                        // next pass.
                        wantWrite = error == SSL_ERROR_WANT_WRITE;
                        break;
                    }
                    return "client write failed: " + std::to_string(error) + " " + std::to_string(errno) + sslErrors();
                }
                // rc can be less than was offered; the remainder stays at the front of the queue
                // for the next write.
                m_out.erase(0, static_cast<std::size_t>(rc));
                // Now and then the server must answer a key update: its
                // reading side then writes while its sender writes.
                if (++writes % 16 == 0 && SSL_get_key_update_type(m_ssl) == SSL_KEY_UPDATE_NONE)
                    SSL_key_update(m_ssl, SSL_KEY_UPDATE_REQUESTED);
            }
            const std::string failure = readAvailable(serverEnded);
            if (!failure.empty())
                return failure;
            // Closing waits for both end frames, so neither total is lost to an early close.
            if (serverEnded && !sending && !closeSent)
            {
                // The payload is status code 1000, normal closure, high byte first: 0x03e8.
                appendFrame(std::string("\x03\xe8", 2), 0x8);
                closeSent = true;
            }
            // Checked after the step above, so a server close that arrives together with its end
            // frame still counts as orderly.
            if (m_peerClosed && !closeSent)
                return "server closed after " + std::to_string(received) + " bytes";
            // POLLOUT is requested only when a write was refused, as a writable socket would
            // otherwise end each wait at once. The 100 ms limit lets the loop notice stopSending
            // and the deadline on a quiet connection; queued data that did not wait for the socket
            // gets no wait.
            pollfd entry{m_fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
            ::poll(&entry, 1, m_out.empty() || wantWrite ? 100 : 0);
        }
        return "";
    }

    // Data bytes queued, without tags. The end frame quotes this number and follows all of them in
    // the queue, so it holds by the time the server reads it.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t serverTotal = 0;

private:
    void upgrade(std::uint16_t port)
    {
        const std::string request = "GET /ws/duplex HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
            throw Poco::IOException("can't send the upgrade:" + sslErrors());
        std::string head;
        char buffer[4096];
        // The reply may arrive in pieces, so reading goes on until the blank line that ends the
        // header.
        while (head.find("\r\n\r\n") == std::string::npos)
        {
            const int n = SSL_read(m_ssl, buffer, sizeof(buffer));
            if (n <= 0)
                throw Poco::IOException("no upgrade reply:" + sslErrors());
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            throw Poco::IOException("upgrade refused: " + head);
        // The server starts sending right after its reply, so the last read may already hold the
        // first frames. Dropping them would put m_expected out of step.
        m_in = head.substr(head.find("\r\n\r\n") + 4);
    }

    /// Queues one masked final frame.
    void appendFrame(const std::string& payload, int opcode = 0x2)
    {
        // The top bit marks a final frame: 0x82 for binary data, 0x88 for a close.
        m_out += static_cast<char>(0x80 | opcode);
        const std::size_t n = payload.size();
        if (n < 126)
            m_out += static_cast<char>(0x80 | n);
        else
        {
            // 126 announces a 16-bit length, high byte first: n = 300 is sent as 0x01 0x2c.
            m_out += static_cast<char>(0x80 | 126);
            m_out += static_cast<char>(n >> 8);
            m_out += static_cast<char>(n & 0xff);
        }
        // The protocol requires client frames to be masked. Xoring with the same four bytes in
        // turn restores the payload at the other end.
        const unsigned char mask[4] = {m_mask.next(), m_mask.next(), m_mask.next(), m_mask.next()};
        m_out.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < n; ++i)
            m_out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
    }

    std::string readAvailable(bool& serverEnded)
    {
        char buffer[16384];
        // A bounded batch, so that the writes get their turn.
        for (int batch = 0; batch < 64; ++batch)
        {
            // 64 reads of at most 16384 bytes limit a pass to 1 MiB.
            const int n = SSL_read(m_ssl, buffer, sizeof(buffer));
            if (n > 0)
            {
                m_in.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                break;
            // After the server's end frame a connection dropped without a TLS close notice is
            // accepted as a close; before it, that is a failure.
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && serverEnded))
            {
                m_peerClosed = true;
                break;
            }
            return "client read failed after " + std::to_string(received) + " bytes:" + sslErrors();
        }
        // Also reached when the peer has closed, so frames that arrived ahead of the close are
        // still checked.
        return parseFrames(serverEnded);
    }

    // Takes every complete frame from the front of m_in and leaves a partial one for the next
    // read. Returns a failure text, or an empty string when all is well so far.
    std::string parseFrames(bool& serverEnded)
    {
        std::size_t at = 0;
        for (;;)
        {
            if (m_in.size() - at < 2)
                break;
            const unsigned char b0 = static_cast<unsigned char>(m_in[at]);
            const unsigned char b1 = static_cast<unsigned char>(m_in[at + 1]);
            if ((b1 & 0x80) != 0)
                return "the server masked a frame";
            std::size_t header = 2;
            std::uint64_t length = b1 & 0x7f;
            // 126 and 127 are markers, with the real length in the next 2 or 8 bytes, high byte
            // first: 0x01 0x2c gives 1 << 8 | 0x2c = 300 and a 4-byte header.
            if (length == 126 || length == 127)
            {
                const std::size_t bytes = length == 126 ? 2 : 8;
                if (m_in.size() - at < 2 + bytes)
                    break;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i)
                    length = length << 8 | static_cast<unsigned char>(m_in[at + 2 + i]);
                header += bytes;
            }
            // Nothing is consumed until the whole payload is there, so m_expected never advances
            // over half a frame.
            if (m_in.size() - at < header + length)
                break;
            const char* payload = m_in.data() + at + header;
            const int opcode = b0 & 0x0f;
            if (opcode == 0x8)
                m_peerClosed = true;
            else if (opcode == 0x2 && length > 0 && payload[0] == 'd')
            {
                for (std::uint64_t i = 1; i < length; ++i)
                {
                    if (static_cast<unsigned char>(payload[i]) != m_expected.next())
                        return "server byte " + std::to_string(received + i - 1) + " arrived changed";
                }
                received += length - 1;
            }
            else if (opcode == 0x2 && length > 0 && payload[0] == 'e')
            {
                const std::string total(payload + 1, static_cast<std::size_t>(length - 1));
                if (total != std::to_string(received))
                    return "server sent " + total + " bytes, client received " + std::to_string(received);
                serverEnded = true;
            }
            else
                return "unexpected frame, opcode " + std::to_string(opcode);
            at += header + static_cast<std::size_t>(length);
        }
        // One erase for the batch; removing each frame separately would move the remaining bytes
        // every time.
        m_in.erase(0, at);
        return "";
    }

    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    // Encoded frames, masked and with headers, that SSL_write has not yet taken.
    std::string m_out;
    // Decrypted bytes not yet parsed, possibly ending in the middle of a frame.
    std::string m_in;
    bool m_peerClosed = false;
    // Must start from the seed that DuplexHandler::receive expects, just as m_expected must match
    // the server's sender.
    ByteStream m_data{kClientSeed};
    ByteStream m_sizes{~kClientSeed};
    ByteStream m_expected{kServerSeed};
    ByteStream m_mask{42};
};

} // namespace

// Runs one client against a real WebFrontServer, then compares the two ends' counts crosswise:
// what one sent is what the other received. Both ends have checked the bytes themselves by then.
TEST(WebFrontTlsIntegration, AWebSocketReadAndWrittenAtFullRateBothWaysKeepsEveryByte)
{
    tessel_test::SelfSignedCertificate certificate;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificate.privateKeyFile(),
                               certificate.certificateFile(), "", Poco::Net::Context::VERIFY_NONE);
    // Port 0 lets the system pick a free port, which the client then reads from the listener.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    // Declared before the server, so it is destroyed after it; the factory and its handlers keep
    // references to it.
    ServerOutcome outcome;
    WebFrontServer front(listener, context->sslContext(), new DuplexFactory(outcome), WebFrontLimits());
    front.start();

    const std::chrono::seconds duration = trafficDuration();
    std::string clientFailure;
    std::uint64_t clientSent = 0;
    std::uint64_t clientReceived = 0;
    try
    {
        // The client lives only in this block. Its destructor closes the socket, so after a client
        // failure the handler sees the connection end and can still report.
        DuplexClient client(listener.address().port());
        clientFailure = client.run(duration);
        clientSent = client.sent;
        clientReceived = client.received;
    }
    catch (const Poco::Exception& e)
    {
        clientFailure = e.displayText();
    }
    // Only an expectation, so that the server's account of a failure is printed too.
    EXPECT_EQ(clientFailure, "");
    // Fatal, because the outcome's fields mean nothing until the handler is done.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(outcome.mutex);
            return outcome.done;
        },
        std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.received, clientSent);
    EXPECT_EQ(outcome.sent, clientReceived);
    // Both directions carried real traffic, not a trickle.
    EXPECT_GT(clientSent, 1024u * 1024u);
    EXPECT_GT(clientReceived, 1024u * 1024u);
    std::printf("TLS duplex: %llu bytes in, %llu bytes out in %lld s\n",
                static_cast<unsigned long long>(clientSent), static_cast<unsigned long long>(clientReceived),
                static_cast<long long>(duration.count()));
    front.stop(true);
}
