#pragma once
// A connection of the web front: plain TCP or TLS over one descriptor, with
// the bytes that the front already read served first.

#include "SocketDeadlines.h"

#include <Poco/Net/StreamSocketImpl.h>

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kiv {

/// The socket of one client connection. The front's poll thread drives the
/// TLS handshake and reads request heads without blocking; a handler thread
/// then uses it as a blocking POCO stream socket whose reads return the
/// bytes read ahead first. One thread at a time uses it.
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

    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int available() override;
    bool poll(const Poco::Timespan& timeout, int mode) override;
    void close() override;
    void shutdownReceive() override;
    void shutdownSend() override;
    void shutdown() override;
    bool secure() const override;

protected:
    ~FrontSocketImpl() override;

private:
    Step tlsStep(int rc);
    int receiveFromConnection(void* buffer, int length, int flags);
    void sendCloseNotify();

    SSL* m_ssl = nullptr;
    bool m_handshaken = false;
    bool m_closeNotifySent = false;
    std::string m_readAhead;
    ReadPace m_pace;
};

} // namespace kiv
