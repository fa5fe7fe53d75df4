// Request bodies at the listener: bodies that never come or come a byte at a
// time, from one address and from many, must not keep other clients' pages
// and sign-ins waiting; framing that two parsers could read differently is
// refused before anything hidden in a body is served; the rest of a refused
// body is drained off the handler threads, within bounds.

#include "AuthRequestHandler.h"
#include "AuthTestHelpers.h"
#include "TestDeadline.h"
#include "WebFrontServer.h"
#include "WebFrontTestSupport.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace kiv;
using web_front_test::Clock;
using web_front_test::closedByServerWithin;
using web_front_test::loopback;
using web_front_test::rawExchange;

namespace {

/// Opens count connections (from one address, or two each from many) and
/// sends text on each; connections the server refused at once are dropped.
std::vector<Poco::Net::StreamSocket> openAndSend(Poco::UInt16 port, int count, bool oneAddress, int firstAddress,
                                                 const std::string& text)
{
    std::vector<Poco::Net::StreamSocket> sockets;
    for (int i = 0; i < count; ++i)
    {
        try
        {
            Poco::Net::StreamSocket socket =
                auth_test::connectFrom(loopback(oneAddress ? firstAddress : firstAddress + i / 2), port);
            socket.sendBytes(text.data(), static_cast<int>(text.size()));
            sockets.push_back(socket);
        }
        catch (const Poco::Exception&)
        {
            // Over the per-address cap: refused.
        }
    }
    return sockets;
}

} // namespace

TEST(WebFrontBodyIntegration, BodiesThatNeverComeOrTrickleLeaveOthersServed)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    struct Case
    {
        int count;
        bool oneAddress;
        bool trickle; ///< else no body and no Content-Length at all
    };
    int nextAddress = 100;
    for (const Case& c : std::vector<Case>{{25, true, false},
                                           {200, true, false},
                                           {25, false, false},
                                           {200, false, false},
                                           {25, true, true},
                                           {200, true, true},
                                           {25, false, true},
                                           {200, false, true}})
    {
        const std::string what = std::to_string(c.count) + (c.oneAddress ? " from one address" : " from many") +
                                 (c.trickle ? ", a byte a second against 60000" : ", no length and no body");
        const int first = nextAddress;
        nextAddress += c.oneAddress ? 1 : c.count / 2;
        std::vector<Poco::Net::StreamSocket> hostile = openAndSend(
            front.port, c.count, c.oneAddress, first, front.signInHead(c.trickle ? "Content-Length: 60000\r\n" : ""));
        const std::size_t admitted = c.oneAddress ? std::min<std::size_t>(c.count, 32) : c.count;
        if (c.trickle)
        {
            web_front_test::Trickle trickle(hostile, std::chrono::milliseconds(1000));
            ASSERT_TRUE(tessel_test::waitUntil([&] { return front.server.connectionCount() >= admitted; },
                                               std::chrono::seconds(20)))
                << what;
            front.expectOthersServed(what);
            // However they trickle, their bodies fall behind the lowest rate.
            for (auto& socket : hostile)
                EXPECT_TRUE(closedByServerWithin(socket, tessel_test::scaled(std::chrono::seconds(15)))) << what;
        }
        else
        {
            front.expectOthersServed(what);
            // A request without a length has an empty body: each is answered
            // at once instead of being read up to its connection's close.
            std::size_t answered = 0;
            for (auto& socket : hostile)
            {
                socket.setReceiveTimeout(tessel_test::scaled(std::chrono::seconds(10)).count() * 1000);
                char reply[16] = {};
                try
                {
                    if (socket.receiveBytes(reply, 9) == 9 && std::string(reply, 9) == "HTTP/1.1 ")
                        ++answered;
                }
                catch (const Poco::Exception&)
                {
                }
            }
            EXPECT_GE(answered, admitted) << what;
        }
        for (int n = first; n < nextAddress; ++n)
            AuthRequestHandler::resetSignInFailures(loopback(n));
    }
}

TEST(WebFrontBodyIntegration, ALongBodyThatStallsIsCutOffAndItsAddressHoldsOnlyItsShare)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    const web_test::Reply signedIn = auth_test::fetchFrom(
        loopback(949), front.port, "POST", "/auth/signin",
        auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
        {{"Origin", front.origin()}});
    const std::string session = auth_test::cookiesOf(signedIn).value("httpSID");
    ASSERT_FALSE(session.empty()) << signedIn.body;
    // Uploads of a signed-in user, longer than the front gathers, so each
    // goes on to a handler thread and stalls there.
    std::string text = "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front.port) +
                       "\r\nOrigin: " + front.origin() + "\r\nCookie: httpSID=" + session +
                       "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 1000000\r\n\r\n";
    while (text.size() < 70000)
        text += std::string(62, 'b') + "\r\n";
    std::vector<Poco::Net::StreamSocket> stalled = openAndSend(front.port, 25, true, 950, text);
    ASSERT_EQ(stalled.size(), 25u);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return front.server.connectionCount() >= 25; }, std::chrono::seconds(10)));
    front.expectOthersServed("25 stalled uploads from one address");
    // The reads on the handler threads fall behind the pace and end. Only
    // the address's share of the threads reads at once, and which of the
    // connections got there first is up to the scheduler: the first of them
    // to be cut, whichever it is, ends that first round.
    const auto end = std::chrono::steady_clock::now() + tessel_test::scaled(std::chrono::seconds(15));
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() < end)
        for (auto& socket : stalled)
            if (!cut && closedByServerWithin(socket, std::chrono::milliseconds(10)))
                cut = true;
    EXPECT_TRUE(cut) << "no stalled body was cut off";
    AuthRequestHandler::resetSignInFailures(loopback(950));
    AuthRequestHandler::resetSignInFailures(loopback(949));
}

TEST(WebFrontBodyIntegration, FramingTwoReadersCouldTakeDifferentlyIsRefused)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    const std::string hidden = "GET /signin.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string hiddenLength = std::to_string(hidden.size());
    struct Case
    {
        const char* what;
        std::string fields;
        std::string body;
        const char* status;
    };
    const std::vector<Case> cases{
        {"two different lengths", "Content-Length: 0\r\nContent-Length: " + hiddenLength + "\r\n", hidden, "400"},
        {"a list of different lengths", "Content-Length: 0, " + hiddenLength + "\r\n", hidden, "400"},
        {"a length that is no number", "Content-Length: 0x10\r\n", hidden, "400"},
        {"a length and chunked", "Content-Length: " + hiddenLength + "\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n" + hidden, "400"},
        {"a blank before the colon", "Content-Length : " + hiddenLength + "\r\n", hidden, "400"},
        {"a folded length", "X-Pad: a\r\n Content-Length: 0\r\n", hidden, "400"},
        {"a coding other than chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + hidden, "501"},
    };
    for (const Case& c : cases)
    {
        const std::string reply = rawExchange(front.port, front.signInHead(c.fields) + c.body);
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << "\n" << reply.substr(0, 200);
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second reply\n" << reply;
    }

    // Repeated equal lengths and a chunked body are read as one request.
    const std::string form = "inputUsername=" + web_front_test::kUser + "&inputPassword=" + web_front_test::kPassword;
    const std::string length = std::to_string(form.size());
    const std::vector<Case> accepted{
        {"equal lengths", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", form, "200"},
        {"a chunked body", "Transfer-Encoding: chunked\r\n",
         Poco::NumberFormatter::formatHex(form.size()) + "\r\n" + form + "\r\n0\r\n\r\n", "200"},
    };
    for (const Case& c : accepted)
    {
        const std::string reply =
            rawExchange(front.port, front.signInHead("Connection: close\r\n" + c.fields) + c.body);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.what << "\n" << reply.substr(0, 300);
        EXPECT_NE(reply.find(web_front_test::kAccepted), std::string::npos) << c.what << "\n" << reply;
    }
}

TEST(WebFrontBodyIntegration, BodiesLongerThanThePreReadAreRefusedUnlessASignedInUserUploads)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    const web_test::Reply signedIn = auth_test::fetchFrom(
        loopback(1190), front.port, "POST", "/auth/signin",
        auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
        {{"Origin", front.origin()}});
    const std::string session = auth_test::cookiesOf(signedIn).value("httpSID");
    ASSERT_FALSE(session.empty()) << signedIn.body;

    const std::string form = "inputUsername=" + web_front_test::kUser + "&inputPassword=" + web_front_test::kPassword;
    const std::string fullForm = form + "&pad=" + std::string(64 * 1024 - form.size() - 5, 'a');
    auto chunked = [](const std::string& body) {
        return Poco::NumberFormatter::formatHex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    auto upload = [&](const std::string& cookie) {
        return "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front.port) +
               "\r\nOrigin: " + front.origin() + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" + cookie +
               "Content-Length: 1048576\r\n\r\n";
    };
    std::string lines;
    while (lines.size() < 1048576)
        lines += std::string(62, 'b') + "\r\n";
    lines.resize(1048576);
    struct Case
    {
        const char* what;
        std::string text; ///< sent whole; the server's reply is read to its close
        const char* status;
    };
    const std::vector<Case> cases{
        {"a sign-in one byte over the pre-read, before its body", front.signInHead("Content-Length: 65537\r\n"), "413"},
        {"a 2 MiB sign-in, before its body", front.signInHead("Content-Length: 2097152\r\n"), "413"},
        {"a sign-in that fills the pre-read",
         front.signInHead("Connection: close\r\nContent-Length: " + std::to_string(fullForm.size()) + "\r\n") +
             fullForm,
         "200"},
        {"a chunked sign-in past the pre-read",
         front.signInHead("Transfer-Encoding: chunked\r\n") + chunked(form + "&pad=" + std::string(70000, 'a')), "413"},
        {"a short chunked sign-in",
         front.signInHead("Connection: close\r\nTransfer-Encoding: chunked\r\n") + chunked(form), "200"},
        {"a page request with a long body", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
         "413"},
        {"an upload without a session", upload(""), "413"},
        {"an upload with an unknown session", upload("Cookie: httpSID=no-such-session\r\n"), "413"},
        // Read by the upload handler, which finds no part in it: its own
        // refusal of a malformed form, not the front's.
        {"an upload of a signed-in user", upload("Connection: close\r\nCookie: httpSID=" + session + "\r\n") + lines,
         "400"},
    };
    for (const Case& c : cases)
    {
        const std::string reply = rawExchange(front.port, c.text);
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << "\n" << reply.substr(0, 300);
    }
    AuthRequestHandler::resetSignInFailures(loopback(1190));
}

namespace {

/// Clients that send request bodies just above the front's lowest rate
/// (9 KiB/s against 8): from each of the given addresses a number of
/// connections, each sending a head, at once a first part of its body, then
/// the rest at that rate; a connection the server answers or ends is opened
/// again. One thread drives them all until destroyed.
class FloorAttack
{
public:
    struct Sender
    {
        std::string head;
        std::size_t burst = 0; ///< body bytes sent with the head
    };

    FloorAttack(Poco::UInt16 port, std::vector<std::string> addresses, std::vector<Sender> senders)
        : m_thread([this, port, addresses, senders] {
              // Lines of a form value or of a multipart body, which handlers
              // read on until the end. 922 bytes each 100 ms: 9 KiB/s.
              std::string filler;
              while (filler.size() < 64 * 1024)
                  filler += std::string(62, 'a') + "\r\n";
              const std::string chunk = filler.substr(0, 922);
              std::vector<std::unique_ptr<Poco::Net::StreamSocket>> sockets(addresses.size() * senders.size());
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop)
              {
                  for (std::size_t i = 0; i < sockets.size(); ++i)
                  {
                      const Sender& sender = senders[i % senders.size()];
                      std::unique_ptr<Poco::Net::StreamSocket>& socket = sockets[i];
                      try
                      {
                          if (!socket)
                          {
                              socket = std::make_unique<Poco::Net::StreamSocket>(
                                  auth_test::connectFrom(addresses[i / senders.size()], port));
                              socket->setSendTimeout(Poco::Timespan(0, 200000));
                              const std::string text = sender.head + filler.substr(0, sender.burst);
                              socket->sendBytes(text.data(), static_cast<int>(text.size()));
                              ++m_opened;
                              continue;
                          }
                          if (socket->poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
                          {
                              // Answered or ended: the next round opens it again.
                              socket.reset();
                              continue;
                          }
                          socket->sendBytes(chunk.data(), static_cast<int>(chunk.size()));
                      }
                      catch (const Poco::Exception&)
                      {
                          socket.reset();
                      }
                  }
                  m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
              }
          })
    {
    }
    ~FloorAttack()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    int opened() const { return m_opened; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<int> m_opened{0};
    std::thread m_thread;
};

} // namespace

TEST(WebFrontStormIntegration, BodiesJustAboveTheLowestRateLeaveOthersServed)
{
    web_front_test::ConfigUserFront front;
    ASSERT_TRUE(front.start());
    const web_test::Reply signedIn = auth_test::fetchFrom(
        loopback(1191), front.port, "POST", "/auth/signin",
        auth_test::form({{"inputUsername", web_front_test::kUser}, {"inputPassword", web_front_test::kPassword}}),
        {{"Origin", front.origin()}});
    const std::string session = auth_test::cookiesOf(signedIn).value("httpSID");
    ASSERT_FALSE(session.empty()) << signedIn.body;

    // Six of the eight senders of each address declare a long sign-in body
    // and send most of the pre-read at once; two declare one that just
    // fits it. Uploads of a signed-in user may be long, but not all at once.
    const FloorAttack::Sender longSignIn{front.signInHead("Content-Length: 1000000\r\n") + "inputUsername=", 60 * 1024};
    const FloorAttack::Sender fittingSignIn{front.signInHead("Content-Length: 65536\r\n") + "inputUsername=",
                                            30 * 1024};
    const FloorAttack::Sender upload{
        "POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front.port) +
            "\r\nOrigin: " + front.origin() + "\r\nCookie: httpSID=" + session +
            "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
            "Content-Length: 10000000\r\n\r\n",
        60 * 1024};
    struct Case
    {
        const char* what;
        int addresses;
        std::vector<FloorAttack::Sender> senders;
    };
    const std::vector<Case> cases{
        {"sign-ins from 4 addresses",
         4,
         {longSignIn, longSignIn, longSignIn, longSignIn, longSignIn, longSignIn, fittingSignIn, fittingSignIn}},
        {"sign-ins from 30 addresses",
         30,
         {longSignIn, longSignIn, longSignIn, longSignIn, longSignIn, longSignIn, fittingSignIn, fittingSignIn}},
        {"a signed-in user's uploads from 4 addresses", 4, {upload, upload, upload, upload, upload, upload}},
    };
    int nextAddress = 1200;
    for (const Case& c : cases)
    {
        std::vector<std::string> addresses;
        for (int i = 0; i < c.addresses; ++i)
            addresses.push_back(loopback(nextAddress++));
        FloorAttack attack(front.port, addresses, c.senders);
        const auto limit = tessel_test::scaled(std::chrono::seconds(10));
        const Clock::time_point end = Clock::now() + std::chrono::seconds(12);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int rounds = 0;
        while (Clock::now() < end)
        {
            Clock::time_point start = Clock::now();
            int status = 0;
            try
            {
                status = auth_test::fetchFrom(loopback(990), front.port, "GET", "/", "", {}).status;
            }
            catch (const Poco::Exception& e)
            {
                ADD_FAILURE() << c.what << ": the page: " << e.displayText();
            }
            EXPECT_EQ(status, 200) << c.what;
            EXPECT_LT(Clock::now() - start, limit) << c.what << ": the page";
            start = Clock::now();
            std::string answer;
            try
            {
                answer = front.signIn(loopback(991));
            }
            catch (const Poco::Exception& e)
            {
                answer = e.displayText();
            }
            EXPECT_EQ(answer, web_front_test::kAccepted) << c.what;
            EXPECT_LT(Clock::now() - start, limit) << c.what << ": the sign-in";
            ++rounds;
            if (HasFailure())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_GT(rounds, 0) << c.what;
        EXPECT_GE(attack.opened(), c.addresses * static_cast<int>(c.senders.size())) << c.what << ": not all sent";
    }
    for (int n = 1191; n < nextAddress; ++n)
        AuthRequestHandler::resetSignInFailures(loopback(n));
    AuthRequestHandler::resetSignInFailures(loopback(991));
}

namespace {

/// Refuses every request at once, its body unread, and closes.
class RefuseUnreadFactory : public Poco::Net::HTTPRequestHandlerFactory
{
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE);
            response.setKeepAlive(false);
            response.setContentLength(0);
            response.send();
        }
    };

public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler;
    }
};

std::string uploadHead(std::uint64_t length)
{
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

/// Reads until the server closes; the status of what came, 0 for none.
int statusUntilClosed(Poco::Net::StreamSocket& socket)
{
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    std::string reply;
    char buffer[4096];
    try
    {
        for (int n; (n = socket.receiveBytes(buffer, sizeof(buffer))) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    catch (const Poco::Exception&)
    {
    }
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

} // namespace

TEST(WebFrontDrainIntegration, ARefusedBodyIsDrainedOffTheHandlerThreadsWithinBounds)
{
    // One handler thread: a drain that held it would keep the next request waiting.
    WebFrontLimits limits;
    limits.threads = 1;
    limits.bodyPause = Poco::Timespan(1, 0);
    // Long enough for 40 MiB over loopback on a loaded machine under the
    // sanitizers, short enough that the steady row reaches it.
    limits.drainTime = Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(
                                          tessel_test::scaled(std::chrono::seconds(10)))
                                          .count());
    limits.maxDrained = 64 * 1048576;
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    WebFrontServer front(listener, nullptr, new RefuseUnreadFactory, limits);
    front.setLongBodyCheck([](const Poco::Net::HTTPRequest&) { return true; });
    front.start();
    const Poco::UInt16 port = listener.address().port();
    const std::string filler(1048576, 'f');

    constexpr std::uint64_t MiB = 1048576;
    struct Row
    {
        const char* name;
        std::uint64_t announced; ///< the body's length in the head
        std::uint64_t burst;     ///< body bytes sent with the head
        std::size_t perTick;     ///< then this many each 100 ms, until cut or 30 s
        bool cut;                ///< else the whole body is sent and the reply read
        bool checksThreads = false;
    };
    const std::vector<Row> table = {
        {"the whole body, more than the sockets hold, then the reply", 40 * MiB, 40 * MiB, 0, false},
        {"a client that stops sending", 40 * MiB, 65536, 0, true},
        {"a trickle below the lowest rate", 40 * MiB, 65536, 10, true},
        {"a steady body above the lowest rate, past the drain's time", 40 * MiB, 65536, 4096, true, true},
        {"a fast body past the drain's amount and the sockets' buffers", 400 * MiB, 400 * MiB, 0, true},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.setSendTimeout(Poco::Timespan(30, 0));
        const std::string head = uploadHead(row.announced);
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        bool sendFailed = false;
        std::uint64_t sent = 0;
        const auto send = [&](std::uint64_t bytes) {
            try
            {
                while (bytes > 0 && !sendFailed)
                {
                    const int n = socket.sendBytes(
                        filler.data(), static_cast<int>(std::min<std::uint64_t>(bytes, filler.size())));
                    bytes -= static_cast<std::uint64_t>(n);
                    sent += static_cast<std::uint64_t>(n);
                }
            }
            catch (const Poco::Exception&)
            {
                sendFailed = true;
            }
        };
        send(row.burst);
        if (!row.cut)
        {
            EXPECT_FALSE(sendFailed) << "sent " << sent;
            EXPECT_EQ(statusUntilClosed(socket), 413);
            EXPECT_TRUE(tessel_test::waitUntil([&] { return front.connectionCount() == 0; }, std::chrono::seconds(5)))
                << "closed once the body has come";
            continue;
        }
        if (row.checksThreads)
        {
            // Another request gets its answer while this one is drained, and
            // this one goes on being read afterwards: the drain holds no
            // handler thread (held, it would have been cut first).
            Poco::Net::StreamSocket other(Poco::Net::SocketAddress("127.0.0.1", port));
            const std::string small = uploadHead(1) + "x";
            other.sendBytes(small.data(), static_cast<int>(small.size()));
            EXPECT_EQ(statusUntilClosed(other), 413);
            for (int tick = 0; tick < 5 && !sendFailed; ++tick)
            {
                send(row.perTick);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_FALSE(sendFailed) << "still drained after the other request's answer";
        }
        const Clock::time_point end = Clock::now() + tessel_test::scaled(std::chrono::seconds(30));
        while (!sendFailed && front.connectionCount() > 0 && Clock::now() < end)
        {
            if (row.perTick != 0)
                send(row.perTick);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(tessel_test::waitUntil([&] { return front.connectionCount() == 0; }, std::chrono::seconds(5)))
            << "cut, after " << sent << " bytes";
        EXPECT_LT(sent, row.announced) << "before the body ended";
    }
    front.stop(true);
}

namespace {

/// Answers every request with a short 200, kept alive.
class ServeFactory : public Poco::Net::HTTPRequestHandlerFactory
{
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
        {
            response.setContentLength(6);
            response.send() << "served";
        }
    };

public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler;
    }
};

/// Clients whose requests announce a body far over what the front takes
/// and who go on sending it well above the lowest rate, reading while they
/// send: each keeps what the server answered and notes the moment sending
/// failed (the server closed the connection). One thread drives them all.
class RefusedSenders
{
public:
    struct State
    {
        std::string reply; ///< all the server sent
        int cutOrder = 0;  ///< 1 for the first one whose sending failed, and so on; 0 while it goes on
    };

    explicit RefusedSenders(Poco::UInt16 port) : m_port(port), m_thread([this] { run(); }) {}
    ~RefusedSenders()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    /// Opens one more from the address and sends its head and a first part
    /// of its body; its index.
    std::size_t open(const std::string& from)
    {
        auto socket = std::make_unique<Poco::Net::StreamSocket>(auth_test::connectFrom(from, m_port));
        socket->setBlocking(false);
        const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n";
        socket->sendBytes(head.data(), static_cast<int>(head.size()));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(std::move(socket));
        m_states.emplace_back();
        return m_states.size() - 1;
    }

    State state(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states[index];
    }

private:
    void run()
    {
        // 2 KiB each 100 ms: 20 KiB/s against the lowest rate's 8.
        const std::string piece(2048, 'p');
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            for (std::size_t i = 0; i < m_sockets.size(); ++i)
            {
                State& state = m_states[i];
                if (state.cutOrder != 0)
                    continue;
                Poco::Net::StreamSocket& socket = *m_sockets[i];
                bool failed = false;
                try
                {
                    char buffer[4096];
                    int n = 0;
                    // The answer, then the end of what the server sends (it
                    // goes on reading): nothing more to read either way.
                    while (socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ) &&
                           (n = socket.receiveBytes(buffer, sizeof(buffer))) > 0)
                        state.reply.append(buffer, static_cast<std::size_t>(n));
                    socket.sendBytes(piece.data(), static_cast<int>(piece.size()));
                }
                catch (const Poco::TimeoutException&)
                {
                    // A full send buffer: the server reads slower than this sends.
                }
                catch (const Poco::Exception&)
                {
                    failed = true;
                }
                if (failed)
                    state.cutOrder = ++m_cuts;
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
        }
    }

    Poco::UInt16 m_port;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    int m_cuts = 0;
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> m_sockets;
    std::vector<State> m_states;
    std::thread m_thread;
};

/// Sends a page request from the address on a connection it keeps open, and
/// reads its answer; the reply, or what went wrong.
std::string requestKeptOpen(Poco::Net::StreamSocket& socket, const std::string& from, Poco::UInt16 port)
{
    std::string reply;
    try
    {
        socket = auth_test::connectFrom(from, port);
        socket.setReceiveTimeout(Poco::Timespan(
            std::chrono::duration_cast<std::chrono::microseconds>(tessel_test::scaled(std::chrono::seconds(10)))
                .count()));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        char buffer[4096];
        while (reply.find("served") == std::string::npos)
        {
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                return reply + " (closed)";
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    catch (const Poco::Exception& e)
    {
        reply += " (" + e.displayText() + ")";
    }
    return reply;
}

} // namespace

TEST(WebFrontDrainIntegration, RefusedBodiesGiveWayToNewClientsLongestDrainingFirst)
{
    struct Row
    {
        const char* name;
        std::size_t total;
        std::size_t perAddress;
        std::vector<int> senders;     ///< the address of each, opened in this order
        int newcomer;                 ///< the new clients' address
        std::vector<std::size_t> cut; ///< the senders cut for the two new clients, in order
    };
    const std::vector<Row> table = {
        {"the total limit", 8, 32, {1300, 1301, 1302, 1303, 1304, 1305, 1306, 1307}, 1310, {0, 1}},
        // The other address drains longest, but only the new client's own
        // address gives way at its limit.
        {"the per-address limit", 16, 4, {1320, 1321, 1321, 1321, 1321}, 1321, {1, 2}},
    };
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        WebFrontLimits limits;
        limits.threads = 2;
        limits.maxConnections = row.total;
        limits.maxConnectionsPerAddress = row.perAddress;
        // So long that only making room can end a drain within the test.
        limits.refusedDrainTime = Poco::Timespan(3600, 0);
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        WebFrontServer front(listener, nullptr, new ServeFactory, limits);
        front.start();
        const Poco::UInt16 port = listener.address().port();
        {
            RefusedSenders senders(port);
            for (const int address : row.senders)
            {
                // One at a time, so that which drains longest is known.
                const std::size_t index = senders.open(loopback(address));
                ASSERT_TRUE(tessel_test::waitUntil(
                    [&] { return senders.state(index).reply.rfind("HTTP/1.1 413", 0) == 0; }, std::chrono::seconds(10)))
                    << "sender " << index << " answered: " << senders.state(index).reply;
            }
            // Still draining, every one: the budget is full of them.
            ASSERT_EQ(front.connectionCount(), std::min(row.senders.size(), row.total));

            std::vector<Poco::Net::StreamSocket> newcomers(row.cut.size());
            for (std::size_t n = 0; n < row.cut.size(); ++n)
            {
                const std::string reply = requestKeptOpen(newcomers[n], loopback(row.newcomer), port);
                EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "new client " << n << ": " << reply;
                const std::size_t victim = row.cut[n];
                EXPECT_TRUE(tessel_test::waitUntil([&] { return senders.state(victim).cutOrder != 0; },
                                                   std::chrono::seconds(10)))
                    << "sender " << victim << " still sends after new client " << n;
                const RefusedSenders::State state = senders.state(victim);
                EXPECT_EQ(state.cutOrder, static_cast<int>(n + 1)) << "sender " << victim << " cut out of turn";
                EXPECT_EQ(state.reply.rfind("HTTP/1.1 413", 0), 0u)
                    << "sender " << victim << " read before its cut: " << state.reply;
            }
            // The others go on draining: nothing else gave way. The new
            // clients' kept-alive connections, idle, do not either.
            for (std::size_t i = 0; i < row.senders.size(); ++i)
            {
                if (std::find(row.cut.begin(), row.cut.end(), i) == row.cut.end())
                {
                    EXPECT_EQ(senders.state(i).cutOrder, 0) << "sender " << i << " was cut";
                }
            }
        }
        front.stop(true);
    }
}
