#include "FrontSocketImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace kiv {

FrontSocketImpl::FrontSocketImpl(poco_socket_t fd, SSL_CTX* tls) : Poco::Net::StreamSocketImpl(fd)
{
    if (tls == nullptr)
    {
        m_handshaken = true;
        return;
    }
    m_ssl = SSL_new(tls);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, fd) != 1)
    {
        ERR_clear_error();
        if (m_ssl != nullptr)
            SSL_free(m_ssl);
        m_ssl = nullptr;
        throw Poco::Net::SSLException("Can't set up a TLS session");
    }
    SSL_set_accept_state(m_ssl);
}

FrontSocketImpl::~FrontSocketImpl()
{
    if (m_ssl != nullptr)
        SSL_free(m_ssl);
}

FrontSocketImpl::Step FrontSocketImpl::tlsStep(int rc)
{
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
    if (m_handshaken)
        return Step::Done;
    const int rc = SSL_do_handshake(m_ssl);
    if (rc == 1)
    {
        m_handshaken = true;
        return Step::Done;
    }
    return tlsStep(rc);
}

FrontSocketImpl::Step FrontSocketImpl::readAvailable(std::string& into, std::size_t limit)
{
    char buffer[4096];
    while (into.size() < limit)
    {
        const int wanted = static_cast<int>(std::min(sizeof(buffer), limit - into.size()));
        if (m_ssl != nullptr)
        {
            const int rc = SSL_read(m_ssl, buffer, wanted);
            if (rc <= 0)
                return tlsStep(rc);
            into.append(buffer, static_cast<std::size_t>(rc));
        }
        else
        {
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
    bytes.swap(m_readAhead);
    return bytes;
}

int FrontSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (!m_readAhead.empty() && length > 0)
    {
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
    const Poco::Net::StreamSocket self(this);
    ScopedSocketDeadline deadline(self, left);
    const int received = receiveFromConnection(buffer, length, flags);
    if (deadline.release())
        throw Poco::TimeoutException("Request body too slow");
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
    for (;;)
    {
        const int rc = (flags & MSG_PEEK) != 0 ? SSL_peek(m_ssl, buffer, length) : SSL_read(m_ssl, buffer, length);
        if (rc > 0)
            return rc;
        const int error = SSL_get_error(m_ssl, rc);
        const int savedErrno = errno;
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0))
            return 0;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            // A blocking read comes back without data only when the
            // receive time-out has passed.
            if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || !getBlocking())
                throw Poco::TimeoutException();
            continue;
        }
        if (error == SSL_ERROR_SYSCALL && savedErrno == EINTR)
            continue;
        throw Poco::Net::ConnectionResetException("TLS read failed");
    }
}

int FrontSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    if (m_ssl == nullptr)
        return Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
    if (length <= 0)
        return 0;
    for (;;)
    {
        const int rc = SSL_write(m_ssl, buffer, length);
        if (rc > 0)
            return rc;
        const int error = SSL_get_error(m_ssl, rc);
        const int savedErrno = errno;
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        {
            if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || !getBlocking())
                throw Poco::TimeoutException();
            continue;
        }
        if (error == SSL_ERROR_SYSCALL && savedErrno == EINTR)
            continue;
        throw Poco::Net::ConnectionResetException("TLS write failed");
    }
}

int FrontSocketImpl::available()
{
    int count = static_cast<int>(m_readAhead.size());
    if (m_ssl != nullptr)
        count += SSL_pending(m_ssl);
    else
        count += Poco::Net::StreamSocketImpl::available();
    return count;
}

bool FrontSocketImpl::poll(const Poco::Timespan& timeout, int mode)
{
    if ((mode & SELECT_READ) != 0 && (!m_readAhead.empty() || (m_ssl != nullptr && SSL_pending(m_ssl) > 0)))
        return true;
    return Poco::Net::StreamSocketImpl::poll(timeout, mode);
}

void FrontSocketImpl::sendCloseNotify()
{
    // Once only: a second SSL_shutdown would wait for the peer's reply.
    if (m_ssl != nullptr && m_handshaken && !m_closeNotifySent && sockfd() != POCO_INVALID_SOCKET)
    {
        m_closeNotifySent = true;
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
}

void FrontSocketImpl::close()
{
    sendCloseNotify();
    Poco::Net::StreamSocketImpl::close();
}

void FrontSocketImpl::shutdownReceive()
{
    Poco::Net::StreamSocketImpl::shutdownReceive();
}

void FrontSocketImpl::shutdownSend()
{
    sendCloseNotify();
    Poco::Net::StreamSocketImpl::shutdownSend();
}

void FrontSocketImpl::shutdown()
{
    sendCloseNotify();
    Poco::Net::StreamSocketImpl::shutdown();
}

bool FrontSocketImpl::secure() const
{
    return m_ssl != nullptr;
}

} // namespace kiv
