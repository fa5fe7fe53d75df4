#pragma once
// A connection of the web front: plain TCP or TLS over one descriptor, with
// the bytes that the front already read served first.

#include "SocketDeadlines.h"

#include <Poco/Net/StreamSocketImpl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace kiv {

/// The socket of one client connection. The front's poll thread drives the
/// TLS handshake and reads request heads without blocking; a handler thread
/// then uses it as a blocking POCO stream socket whose reads return the
/// bytes read ahead first. Over TLS one thread may read while others write
/// (a WebSocket's receive and send threads): every use of the TLS session
/// holds one lock, and no thread waits for the network while holding it.
/// The session's output goes to a buffer of ours that is sent without
/// blocking, so the session never has a write in progress that a read (a
/// key update answered) would trip over. Otherwise one thread at a time
/// uses it.
class FrontSocketImpl : public Poco::Net::StreamSocketImpl
{
public:
    enum class Step
    {
        Done,      ///< finished (handshake complete; read limit reached)
        WantRead,  ///< wait until the socket is readable
        WantWrite, ///< wait until the socket is writable
        Closed,    ///< the peer went away or the connection failed
    };

    /// Takes fd (a connected, accepted socket); with tls a server-side TLS
    /// session is set up over it.
    FrontSocketImpl(poco_socket_t fd, SSL_CTX* tls);

    /// One non-blocking step of the TLS handshake (Done at once without TLS).
    Step handshakeStep();
    /// Appends what can be read without blocking to into, at most up to
    /// limit bytes in total: WantRead when nothing more is there now.
    Step readAvailable(std::string& into, std::size_t limit);
    /// Bytes that reads hand out before the connection's own.
    void setReadAhead(std::string bytes);
    std::string takeReadAhead();
    /// Paces the next budget bytes that blocking reads return (a request
    /// body on a handler thread); a read that falls behind the pace is cut
    /// off with a TimeoutException. budget 0 turns pacing off.
    void paceReads(std::uint64_t budget, std::size_t bytesPerSecond, const Poco::Timespan& pause);
    /// The bytes of the paced budget that no read has returned yet, and of
    /// those the ones already read ahead (not left in the connection).
    std::uint64_t paceLeft() const { return m_pace.budget(); }
    std::size_t readAheadSize() const { return m_readAhead.size(); }
    /// True once a paced read was cut off by shutting the reading side:
    /// reads then return 0 whenever nothing is waiting, as for a close.
    bool readShut() const { return m_readShut; }
    /// From now on what is sent is kept instead of sent (a reply the front
    /// holds back); takeHeld gives it and sends again.
    void holdSends() { m_holding = true; }
    std::string takeHeld();

    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int available() override;
    bool poll(const Poco::Timespan& timeout, int mode) override;
    void setBlocking(bool flag) override;
    bool getBlocking() const override;
    void setSendTimeout(const Poco::Timespan& timeout) override;
    void setReceiveTimeout(const Poco::Timespan& timeout) override;
    void close() override;
    void shutdownReceive() override;
    void shutdownSend() override;
    void shutdown() override;
    bool secure() const override;

protected:
    ~FrontSocketImpl() override;

private:
    /// Caller holds m_tlsMutex.
    Step tlsStepLocked(int rc);
    /// Caller holds m_tlsMutex.
    void sendCloseNotifyLocked();
    /// Sends what the session wrote, as far as the socket takes it now;
    /// false after a send failed. Caller holds m_tlsMutex.
    bool flushLocked();
    /// The descriptor; throws once closed. Caller holds m_tlsMutex.
    int descriptorLocked();
    int tlsRead(void* buffer, int length, bool peek);
    int tlsWrite(const void* buffer, int length);

    static int bioWrite(BIO* bio, const char* data, int length);
    static int bioRead(BIO* bio, char* data, int length);
    int receiveFromConnection(void* buffer, int length, int flags);

    SSL* m_ssl = nullptr;
    /// Guards the session, its output buffer and the counts below; never
    /// held across a wait.
    std::mutex m_tlsMutex;
    std::string m_outgoing;
    std::uint64_t m_written = 0; ///< bytes the session wrote so far
    std::uint64_t m_sent = 0;    ///< of those, the bytes the socket took
    bool m_sendFailed = false;
    /// With TLS the descriptor is always non-blocking; this is the mode the
    /// socket's users asked for.
    std::atomic<bool> m_blocking{true};
    std::atomic<long long> m_receiveTimeoutUs{0};
    std::atomic<long long> m_sendTimeoutUs{0};
    bool m_handshaken = false;
    bool m_closeNotifySent = false;
    std::string m_readAhead;
    bool m_holding = false;
    std::string m_held;
    ReadPace m_pace;
    bool m_readShut = false;
};

} // namespace kiv
