/*
 * Carries a POCO stream socket over a plain connection or, given a TLS context, over an OpenSSL
 * session. The session reads the descriptor through bioRead, but bioWrite only queues output in
 * m_outgoing, which flushLocked sends as far as the kernel takes it. handshakeStep and
 * readAvailable make what progress they can and return a Step saying what to wait for. tlsRead and
 * tlsWrite wait themselves, holding m_tlsMutex for each try and releasing it to poll, so one
 * thread can send while another waits for input. Read-ahead bytes are handed out before the
 * connection is read.
 */
#include "FrontSocketImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <openssl/bio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

/// How long a wait lasts before the waiter looks again at what other
/// threads may have done meanwhile (sent its bytes, taken its input).
constexpr std::chrono::milliseconds kWaitSlice(50);

/// Waits until fd is ready for events, at most one slice and never past the
/// deadline when limited. False when the deadline has passed.
bool waitReady(int fd, short events, bool limited, Clock::time_point deadline)
{
    // An unlimited wait still lasts one slice at most. With 3000 ms left poll gets 50, with 20 ms
    // left it gets 20.
    long long waitMs = kWaitSlice.count();
    if (limited)
    {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast drops fractions, so 0.6 ms left counts as 0 and the deadline has passed. A
        // negative time must not reach poll, which would wait without limit.
        if (left <= 0)
            return false;
        waitMs = std::min(waitMs, left);
    }
    pollfd entry{fd, events, 0};
    // Ready, timed out or interrupted: the caller tries again either way.
    ::poll(&entry, 1, static_cast<int>(waitMs));
    return true;
}

// The session flushes its BIO after a handshake flight and takes 0 as a flush that did not
// succeed. So the flush reports success although the bytes still sit in m_outgoing, for
// flushLocked to send.
long bioControl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio)
{
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

int FrontSocketImpl::bioWrite(BIO* bio, const char* data, int length)
{
    // Runs inside a session call, under m_tlsMutex: never blocks.
    BIO_clear_retry_flags(bio);
    auto* self = static_cast<FrontSocketImpl*>(BIO_get_data(bio));
    if (length <= 0)
        return 0;
    // Takes the whole output, so the session never sees a short write. m_written counts what was
    // queued and m_sent what has left; the difference is the size of m_outgoing.
    self->m_outgoing.append(data, static_cast<std::size_t>(length));
    self->m_written += static_cast<std::uint64_t>(length);
    return length;
}

int FrontSocketImpl::bioRead(BIO* bio, char* data, int length)
{
    BIO_clear_retry_flags(bio);
    auto* self = static_cast<FrontSocketImpl*>(BIO_get_data(bio));
    if (length <= 0)
        return 0;
    const ssize_t n = ::recv(self->sockfd(), data, static_cast<std::size_t>(length), 0);
    if (n >= 0)
        return static_cast<int>(n);
    // The retry flag turns the -1 into SSL_ERROR_WANT_READ; without it, input that has merely not
    // arrived yet would look like a failed connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_read(bio);
    return -1;
}

FrontSocketImpl::FrontSocketImpl(poco_socket_t fd, SSL_CTX* tls) : Poco::Net::StreamSocketImpl(fd)
{
    // A null m_ssl marks a plain connection in the methods below. The descriptor's blocking mode
    // is left as it came.
    if (tls == nullptr)
    {
        m_handshaken = true;
        return;
    }
    // Built by the first TLS connection and shared by later ones; threads that arrive meanwhile
    // wait for it. If it could not be made it stays null, and each TLS connection throws below.
    static BIO_METHOD* const s_method = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "web front socket");
        if (method != nullptr)
        {
            BIO_meth_set_write(method, &FrontSocketImpl::bioWrite);
            BIO_meth_set_read(method, &FrontSocketImpl::bioRead);
            BIO_meth_set_ctrl(method, &bioControl);
            BIO_meth_set_create(method, &bioCreate);
        }
        return method;
    }();
    m_ssl = SSL_new(tls);
    BIO* bio = m_ssl != nullptr && s_method != nullptr ? BIO_new(s_method) : nullptr;
    if (bio == nullptr)
    {
        ERR_clear_error();
        // The destructor does not run for a constructor that throws, so the session is freed here.
        if (m_ssl != nullptr)
            SSL_free(m_ssl);
        m_ssl = nullptr;
        throw Poco::Net::SSLException("Can't set up a TLS session");
    }
    BIO_set_data(bio, this);
    // One BIO serves both directions and now belongs to the session: SSL_free in the destructor
    // frees it too.
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    // Without renegotiation a write never has to wait for input.
    SSL_set_options(m_ssl, SSL_OP_NO_RENEGOTIATION);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

FrontSocketImpl::~FrontSocketImpl()
{
    // The last holder may be another thread than the last user, ordered only
    // by POCO's reference count: taking the lock orders every locked use of
    // the session before it goes, in a way that ThreadSanitizer sees too.
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    if (m_ssl != nullptr)
        SSL_free(m_ssl);
}

int FrontSocketImpl::descriptorLocked()
{
    // close takes the same lock, so the descriptor can't be closed by it until the caller lets the
    // lock go.
    const int fd = sockfd();
    if (fd == POCO_INVALID_SOCKET)
        throw Poco::Net::InvalidSocketException();
    return fd;
}

bool FrontSocketImpl::flushLocked()
{
    // With 5000 bytes queued and room for 3000, the first send leaves 2000 in m_outgoing and adds
    // 3000 to m_sent; the next meets EAGAIN and ends the loop. That still returns true: only a
    // failed connection gives false, and m_sendFailed then stops later flushes as well.
    while (!m_outgoing.empty() && !m_sendFailed)
    {
        const ssize_t n = ::send(sockfd(), m_outgoing.data(), m_outgoing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            m_outgoing.erase(0, static_cast<std::size_t>(n));
            m_sent += static_cast<std::uint64_t>(n);
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            m_sendFailed = true;
    }
    return !m_sendFailed;
}

FrontSocketImpl::Step FrontSocketImpl::tlsStepLocked(int rc)
{
    // SSL_get_error looks at the thread's error queue as well as at rc, so it must directly follow
    // the failed call. Emptying the queue keeps an old entry from being blamed on the thread's
    // next session call, perhaps for another connection.
    const int error = SSL_get_error(m_ssl, rc);
    ERR_clear_error();
    switch (error)
    {
    case SSL_ERROR_WANT_READ:
        return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Step::WantWrite;
    default:
        return Step::Closed;
    }
}

FrontSocketImpl::Step FrontSocketImpl::handshakeStep()
{
    if (m_ssl == nullptr)
        return Step::Done;
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    Step step = Step::Done;
    // Once the handshake is done, a further call just flushes what is left to send.
    if (!m_handshaken)
    {
        const int rc = SSL_do_handshake(m_ssl);
        if (rc == 1)
            m_handshaken = true;
        else
            step = tlsStepLocked(rc);
    }
    // Done only once the handshake's last flight has left.
    if (!flushLocked())
        return Step::Closed;
    // The peer can't answer a flight it has not received, so unsent output goes before waiting for
    // input.
    if (!m_outgoing.empty() && step != Step::Closed)
        return Step::WantWrite;
    return step;
}

FrontSocketImpl::Step FrontSocketImpl::readAvailable(std::string& into, std::size_t limit)
{
    char buffer[4096];
    // The limit includes what into already holds: with 1000 bytes there and a limit of 6000, full
    // reads ask for 4096 and then 904. Bytes appended before WantRead or Closed stay in into, so
    // the caller must look at it whatever the Step.
    while (into.size() < limit)
    {
        const int wanted = static_cast<int>(std::min(sizeof(buffer), limit - into.size()));
        if (m_ssl != nullptr)
        {
            std::lock_guard<std::mutex> lock(m_tlsMutex);
            const int rc = SSL_read(m_ssl, buffer, wanted);
            if (rc <= 0)
            {
                const Step step = tlsStepLocked(rc);
                if (!flushLocked())
                    return Step::Closed;
                return step == Step::WantRead && !m_outgoing.empty() ? Step::WantWrite : step;
            }
            into.append(buffer, static_cast<std::size_t>(rc));
        }
        else
        {
            // No flag keeps this call from waiting, so the caller must have made a plain
            // descriptor non-blocking.
            const ssize_t rc = ::recv(sockfd(), buffer, static_cast<std::size_t>(wanted), 0);
            if (rc > 0)
                into.append(buffer, static_cast<std::size_t>(rc));
            else if (rc == 0)
                return Step::Closed;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Step::WantRead;
            else if (errno != EINTR)
                return Step::Closed;
        }
    }
    return Step::Done;
}

void FrontSocketImpl::setReadAhead(std::string bytes)
{
    m_readAhead = std::move(bytes);
}

std::string FrontSocketImpl::takeReadAhead()
{
    std::string bytes;
    // The swap leaves m_readAhead empty, so receiveBytes does not hand out the same bytes again.
    bytes.swap(m_readAhead);
    return bytes;
}

int FrontSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (!m_readAhead.empty() && length > 0)
    {
        // May return less than asked without trying the connection: 10 bytes held and a buffer of
        // 4096 give 10. A peek neither removes bytes nor counts them towards the pace.
        const std::size_t count = std::min(m_readAhead.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, m_readAhead.data(), count);
        if ((flags & MSG_PEEK) == 0)
        {
            m_readAhead.erase(0, count);
            m_pace.consumed(count);
        }
        return static_cast<int>(count);
    }
    if (!m_pace.active() || !getBlocking() || (flags & MSG_PEEK) != 0)
        return receiveFromConnection(buffer, length, flags);
    const Poco::Timespan left = m_pace.left();
    if (left <= 0)
        throw Poco::TimeoutException("Request body too slow");
    // The watchdog cuts off a read that runs past the pace, also one that a
    // TLS record trickling in would keep inside the library.
    duplicate();
    // The wrapper takes over a reference and drops it when it goes. Without the one added above,
    // that would release the reference of the socket this call came through.
    const Poco::Net::StreamSocket self(this);
    ScopedSocketDeadline deadline(self, left);
    int received = 0;
    try
    {
        received = receiveFromConnection(buffer, length, flags);
    }
    catch (const Poco::Exception&)
    {
        // A TLS read may fail instead of ending when the deadline strikes.
        if (!deadline.release())
            throw;
        received = 0;
    }
    // Asked after a normal return too: a read ended by the deadline may return 0, which would pass
    // for the regular end of the data.
    if (deadline.release())
    {
        m_readShut = true;
        throw Poco::TimeoutException("Request body too slow");
    }
    // A negative result counts as 0 bytes; cast directly, it would become a huge count.
    m_pace.consumed(received > 0 ? static_cast<std::size_t>(received) : 0);
    return received;
}

void FrontSocketImpl::paceReads(std::uint64_t budget, std::size_t bytesPerSecond, const Poco::Timespan& pause)
{
    m_pace.start(budget, bytesPerSecond, pause);
}

int FrontSocketImpl::receiveFromConnection(void* buffer, int length, int flags)
{
    if (m_ssl == nullptr)
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    // Over TLS, MSG_PEEK is the one flag that has an effect.
    return tlsRead(buffer, length, (flags & MSG_PEEK) != 0);
}

int FrontSocketImpl::tlsRead(void* buffer, int length, bool peek)
{
    const long long timeoutUs = m_receiveTimeoutUs.load();
    const bool limited = timeoutUs > 0;
    // Fixed once for the whole call, so a record trickling in does not extend it. A time-out of 0
    // means no limit.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    for (;;)
    {
        int error = SSL_ERROR_NONE;
        int savedErrno = 0;
        int fd = POCO_INVALID_SOCKET;
        bool outputLeft = false;
        {
            std::lock_guard<std::mutex> lock(m_tlsMutex);
            fd = descriptorLocked();
            // The code below tells cases of SSL_ERROR_SYSCALL apart by errno, so no value from an
            // earlier call may remain. It is saved before the flush can change it.
            errno = 0;
            const int rc = peek ? SSL_peek(m_ssl, buffer, length) : SSL_read(m_ssl, buffer, length);
            error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, rc);
            savedErrno = errno;
            ERR_clear_error();
            // What the read wrote (a key update's answer, an alert) goes
            // out now as far as it can; the rest with the next wait.
            flushLocked();
            outputLeft = !m_outgoing.empty() && !m_sendFailed;
            if (rc > 0)
                return rc;
        }
        // The peer's close notice and an end that left errno at 0 both read as the end of the
        // data.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0))
            return 0;
        if (error == SSL_ERROR_SYSCALL && savedErrno == EINTR)
            continue;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw Poco::Net::ConnectionResetException("TLS read failed");
        // A blocking read comes back without data only when the receive
        // time-out has passed.
        if (!m_blocking.load())
            throw Poco::TimeoutException();
        // POLLOUT is asked for only while output is left. A socket with room is writable at once,
        // so asking without need would make this loop spin.
        const short events = static_cast<short>(POLLIN | (outputLeft ? POLLOUT : 0));
        if (!waitReady(fd, events, limited, deadline))
            throw Poco::TimeoutException();
    }
}

std::string FrontSocketImpl::takeHeld()
{
    // Ends the holding: the next sendBytes goes to the connection, and sending the returned bytes
    // is up to the caller.
    m_holding = false;
    std::string bytes;
    bytes.swap(m_held);
    return bytes;
}

int FrontSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    // Held bytes are reported as sent in full, so the writer above carries on as usual; nothing
    // reaches the connection or the session.
    if (m_holding)
    {
        if (length > 0)
            m_held.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
        return std::max(length, 0);
    }
    if (m_ssl == nullptr)
        return Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
    if (length <= 0)
        return 0;
    return tlsWrite(buffer, length);
}

int FrontSocketImpl::tlsWrite(const void* buffer, int length)
{
    const long long timeoutUs = m_sendTimeoutUs.load();
    const bool limited = timeoutUs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    int written = 0;
    std::uint64_t until = 0;
    for (;;)
    {
        int fd = POCO_INVALID_SOCKET;
        short events = POLLOUT;
        {
            std::lock_guard<std::mutex> lock(m_tlsMutex);
            fd = descriptorLocked();
            // The session must take the data just once. Until it does, each round repeats
            // SSL_write with the same buffer and length, as OpenSSL requires of a retry;
            // afterwards the rounds only flush.
            if (written == 0)
            {
                const int rc = SSL_write(m_ssl, buffer, length);
                if (rc > 0)
                {
                    written = rc;
                    // Marks where this write ends in the session's output. If m_written is now
                    // 10000 and m_sent 7000, the call waits for 3000 more bytes to leave,
                    // whichever thread sends them. Output queued later by others does not prolong
                    // the wait, as waiting for an empty m_outgoing would.
                    until = m_written;
                }
                else
                {
                    const int error = SSL_get_error(m_ssl, rc);
                    const int savedErrno = errno;
                    ERR_clear_error();
                    if (error == SSL_ERROR_WANT_READ)
                        events = POLLIN;
                    else if (error != SSL_ERROR_WANT_WRITE &&
                             !(error == SSL_ERROR_SYSCALL && savedErrno == EINTR))
                        throw Poco::Net::ConnectionResetException("TLS write failed");
                }
            }
            if (!flushLocked())
                throw Poco::Net::ConnectionResetException("TLS write failed");
            // The bytes are the session's once written: a non-blocking
            // socket leaves the rest to later sends.
            if (written > 0 && (m_sent >= until || !m_blocking.load()))
                return written;
        }
        if (!m_blocking.load())
            throw Poco::TimeoutException();
        // A time-out can strike after the session took the data. The rest then stays in m_outgoing
        // for later flushes, so sending the same data again would deliver it twice.
        if (!waitReady(fd, events, limited, deadline))
            throw Poco::TimeoutException();
    }
}

int FrontSocketImpl::available()
{
    // Over TLS this counts only bytes already decrypted. Records still in the kernel are left out,
    // so 0 does not mean that no input has arrived.
    int count = static_cast<int>(m_readAhead.size());
    if (m_ssl != nullptr)
    {
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        count += SSL_pending(m_ssl);
    }
    else
        count += Poco::Net::StreamSocketImpl::available();
    return count;
}

bool FrontSocketImpl::poll(const Poco::Timespan& timeout, int mode)
{
    // Bytes already taken off the descriptor no longer make it readable, so the read-ahead here
    // and the session's pending bytes below are looked at first. Otherwise a caller could wait for
    // input it already has.
    if ((mode & SELECT_READ) != 0 && !m_readAhead.empty())
        return true;
    if ((mode & SELECT_READ) != 0 && m_ssl != nullptr)
    {
        std::lock_guard<std::mutex> lock(m_tlsMutex);
        if (SSL_pending(m_ssl) > 0)
            return true;
    }
    return Poco::Net::StreamSocketImpl::poll(timeout, mode);
}

void FrontSocketImpl::setBlocking(bool flag)
{
    // Over TLS the descriptor stays non-blocking: the waits happen in
    // tlsRead and tlsWrite, outside the session's lock.
    if (m_ssl == nullptr)
        Poco::Net::StreamSocketImpl::setBlocking(flag);
    m_blocking.store(flag);
}

bool FrontSocketImpl::getBlocking() const
{
    // Over TLS the descriptor itself would always say non-blocking, so the mode the caller asked
    // for is returned. receiveBytes relies on it to decide whether a read is paced.
    return m_ssl == nullptr ? Poco::Net::StreamSocketImpl::getBlocking() : m_blocking.load();
}

void FrontSocketImpl::setSendTimeout(const Poco::Timespan& timeout)
{
    Poco::Net::StreamSocketImpl::setSendTimeout(timeout);
    // The socket option has no effect on a non-blocking descriptor, so tlsWrite works from this
    // copy. A write already running keeps the deadline it started with.
    m_sendTimeoutUs.store(timeout.totalMicroseconds());
}

void FrontSocketImpl::setReceiveTimeout(const Poco::Timespan& timeout)
{
    Poco::Net::StreamSocketImpl::setReceiveTimeout(timeout);
    m_receiveTimeoutUs.store(timeout.totalMicroseconds());
}

// Skipped before the handshake is done, when the session can't send the notice yet. The flush does
// not wait, so whatever the kernel won't take is lost if the descriptor closes next.
void FrontSocketImpl::sendCloseNotifyLocked()
{
    // Once only: a second SSL_shutdown would wait for the peer's reply.
    if (m_ssl != nullptr && m_handshaken && !m_closeNotifySent && sockfd() != POCO_INVALID_SOCKET)
    {
        m_closeNotifySent = true;
        SSL_shutdown(m_ssl);
        ERR_clear_error();
        flushLocked();
    }
}

void FrontSocketImpl::close()
{
    // Under the lock, so that no session call uses the descriptor as it closes.
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    // The notice needs the descriptor, so it goes before the close. A tlsRead or tlsWrite waiting
    // in another thread finds the descriptor invalid on its next round and throws.
    sendCloseNotifyLocked();
    Poco::Net::StreamSocketImpl::close();
}

void FrontSocketImpl::shutdownReceive()
{
    // Sends no notice and leaves the session alone, so it needs no lock and can go ahead while
    // another thread holds it.
    Poco::Net::StreamSocketImpl::shutdownReceive();
}

void FrontSocketImpl::shutdownSend()
{
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    // Must come first: after the shutdown the connection takes no more output, and the peer would
    // see an end without a notice.
    sendCloseNotifyLocked();
    Poco::Net::StreamSocketImpl::shutdownSend();
}

void FrontSocketImpl::shutdown()
{
    std::lock_guard<std::mutex> lock(m_tlsMutex);
    sendCloseNotifyLocked();
    Poco::Net::StreamSocketImpl::shutdown();
}

bool FrontSocketImpl::secure() const
{
    return m_ssl != nullptr;
}

} // namespace kiv
