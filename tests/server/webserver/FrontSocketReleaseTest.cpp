// The last reference to a web front connection dropped on another thread
// than the one that used it last. In the server a WebSocket made on the
// connection hands it to the hub, whose close and release run inside POCO's
// socket classes; the front drops its own reference whenever its handler
// is done. The reference count lives in POCO, so the order of the two is
// kept by a count the ThreadSanitizer build does not see: the connection's
// own lock must carry it. Here the hand-over is a relaxed flag, ordered in
// time but not as a synchronisation, as the uninstrumented count is; under
// ThreadSanitizer a use that the destructor does not order after itself is
// a reported race (and fails the test).

#include "FrontSocketImpl.h"
#include "TestServers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kiv;

namespace {

/// A TLS client on the other end of a socket pair, run on a thread of its
/// own; it reads until the server's close_notify or the end of the socket.
class PairClient
{
public:
    explicit PairClient(int fd) : m_fd(fd)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
    }
    ~PairClient()
    {
        if (m_thread.joinable())
            m_thread.join();
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        ::close(m_fd);
    }
    void start()
    {
        m_thread = std::thread([this] {
            m_handshaken = SSL_connect(m_ssl) == 1;
            char buffer[256];
            while (m_handshaken && SSL_read(m_ssl, buffer, sizeof(buffer)) > 0)
            {
            }
        });
    }
    bool join()
    {
        m_thread.join();
        return m_handshaken;
    }

private:
    int m_fd;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    std::thread m_thread;
    bool m_handshaken = false;
};

/// Drives the server side's handshake to its end; false if it failed.
bool handshake(FrontSocketImpl& socket)
{
    for (;;)
    {
        const FrontSocketImpl::Step step = socket.handshakeStep();
        if (step == FrontSocketImpl::Step::Done)
            return true;
        if (step == FrontSocketImpl::Step::Closed)
            return false;
        pollfd p{socket.sockfd(), static_cast<short>(step == FrontSocketImpl::Step::WantRead ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, -1);
    }
}

} // namespace

TEST(FrontSocketRelease, ClosedAndReleasedByAnotherThreadThenFreedByTheLastHolder)
{
    tessel_test::SelfSignedCertificate certificate;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificate.privateKeyFile(),
                               certificate.certificateFile(), "", Poco::Net::Context::VERIFY_NONE);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PairClient client(fds[1]);
    client.start();

    Poco::AutoPtr<FrontSocketImpl> front(new FrontSocketImpl(fds[0], context->sslContext()));
    ASSERT_TRUE(handshake(*front));

    // The hub's share: its own reference, used and dropped inside POCO.
    FrontSocketImpl* handed = front.get();
    handed->duplicate();
    std::atomic<bool> released{false};
    std::thread hub([handed, &released] {
        {
            Poco::Net::StreamSocket socket(handed);
            const char text[] = "bye";
            socket.sendBytes(text, sizeof(text));
            socket.close();
        }
        released.store(true, std::memory_order_relaxed);
    });
    while (!released.load(std::memory_order_relaxed))
        std::this_thread::yield();
    // The front's reference is the last: the connection goes here.
    front = nullptr;
    hub.join();
    EXPECT_TRUE(client.join());
}
