// Request bodies at the listener: bodies that never come or come a byte at a
// time, from one address and from many, must not keep other clients' pages
// and sign-ins waiting; framing that two parsers could read differently is
// refused before anything hidden in a body is served.

#include "AuthRequestHandler.h"
#include "AuthTestHelpers.h"
#include "ConfigFilePassword.h"
#include "KivAuth.h"
#include "OSGroupChecks.h"
#include "RestartGuids.h"
#include "TestDeadline.h"
#include "WebFrontTestSupport.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kiv;
using web_front_test::Clock;
using web_front_test::closedByServerWithin;
using web_front_test::loopback;
using web_front_test::rawExchange;

namespace {

const std::string kUser = "bodytester";
const std::string kPassword = "Body-Pass-789";
const std::string kAccepted = "{\"success\":true}";

/// A plain listener on 127.0.0.1 whose sign-in takes the configuration
/// file's user, so that no system account is needed.
class BodyFront
{
public:
    BodyFront()
        : m_config("<config><Server><Auth><Username>" + kUser + "</Username><ShadowPassword>" +
                   ConfigFilePassword().genShadowPassword(kPassword) + "</ShadowPassword></Auth></Server></config>")
    {
        web_front_test::writeWebRoot(m_root);
        KivAuth::configureKivAuthInstance();
        KivAuth::reloadAuthConfig();
        port = tessel_test::unusedLoopbackPort();
        web_front_test::configureLoopback(port, false);
        web_test::setValue(s_osAuthenticationEnabled, false);
        web_test::setValue(s_twoFactorAuthenticationEnabled, false);
        web_test::setValue(s_bSessionMigrationEnabled, false);
    }
    ~BodyFront() { server.shutdown(); }

    bool start() { return WebSocketServer::configureInstance() && server.start(); }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    /// A whole sign-in head with the right origin; fields may add framing.
    std::string signInHead(const std::string& fields) const
    {
        return "POST /auth/signin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin() +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + fields + "\r\n";
    }

    /// The reply's "error" text, or its whole body when there is none.
    std::string signIn(const std::string& source)
    {
        const web_test::Reply reply =
            auth_test::fetchFrom(source, port, "POST", "/auth/signin",
                                 auth_test::form({{"inputUsername", kUser}, {"inputPassword", kPassword}}),
                                 {{"Origin", origin()}});
        const std::size_t at = reply.body.find("\"error\":\"");
        return at == std::string::npos ? reply.body : reply.body.substr(at + 9, reply.body.find('"', at + 9) - at - 9);
    }

    /// A page and a sign-in from an address of their own, each answered
    /// within 2 s.
    void expectOthersServed(const std::string& what)
    {
        Clock::time_point start = Clock::now();
        EXPECT_EQ(auth_test::fetchFrom(loopback(990), port, "GET", "/", "", {}).status, 200) << what;
        EXPECT_LT(Clock::now() - start, tessel_test::scaled(std::chrono::seconds(2))) << what << ": the page";
        start = Clock::now();
        EXPECT_EQ(signIn(loopback(991)), kAccepted) << what;
        EXPECT_LT(Clock::now() - start, tessel_test::scaled(std::chrono::seconds(2))) << what << ": the sign-in";
    }

    Poco::UInt16 port = 0;
    WebSocketServer server;

private:
    auth_test::ConfigFile m_config;
    tessel_test::TempDir m_root;
};

/// Sends one byte to each socket every period until destroyed.
class Trickle
{
public:
    Trickle(std::vector<Poco::Net::StreamSocket>& sockets, std::chrono::milliseconds period)
        : m_thread([this, &sockets, period] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop)
              {
                  for (auto& socket : sockets)
                  {
                      try
                      {
                          socket.sendBytes("a", 1);
                      }
                      catch (const Poco::Exception&)
                      {
                          // Closed by the server.
                      }
                  }
                  m_wake.wait_for(lock, period, [this] { return m_stop; });
              }
          })
    {
    }
    ~Trickle()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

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
    BodyFront front;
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
                                 (c.trickle ? ", a byte a second against 100000" : ", no length and no body");
        const int first = nextAddress;
        nextAddress += c.oneAddress ? 1 : c.count / 2;
        std::vector<Poco::Net::StreamSocket> hostile = openAndSend(
            front.port, c.count, c.oneAddress, first, front.signInHead(c.trickle ? "Content-Length: 100000\r\n" : ""));
        const std::size_t admitted = c.oneAddress ? std::min<std::size_t>(c.count, 32) : c.count;
        if (c.trickle)
        {
            Trickle trickle(hostile, std::chrono::milliseconds(1000));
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
    BodyFront front;
    ASSERT_TRUE(front.start());
    // More than the front gathers, so each goes on to a handler thread and
    // stalls there.
    const std::string text =
        front.signInHead("Content-Length: 1000000\r\n") + "inputUsername=" + std::string(70000, 'a');
    std::vector<Poco::Net::StreamSocket> stalled = openAndSend(front.port, 25, true, 950, text);
    ASSERT_EQ(stalled.size(), 25u);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return front.server.connectionCount() >= 25; }, std::chrono::seconds(10)));
    front.expectOthersServed("25 stalled long bodies from one address");
    // The reads on the handler threads fall behind the pace and end.
    EXPECT_TRUE(closedByServerWithin(stalled[0], tessel_test::scaled(std::chrono::seconds(15))));
    AuthRequestHandler::resetSignInFailures(loopback(950));
}

TEST(WebFrontBodyIntegration, FramingTwoReadersCouldTakeDifferentlyIsRefused)
{
    BodyFront front;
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
    const std::string form = "inputUsername=" + kUser + "&inputPassword=" + kPassword;
    const std::string length = std::to_string(form.size());
    const std::vector<Case> accepted{
        {"equal lengths", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", form, "200"},
        {"a chunked body", "Transfer-Encoding: chunked\r\n",
         Poco::NumberFormatter::formatHex(form.size()) + "\r\n" + form + "\r\n0\r\n\r\n", "200"},
    };
    for (const Case& c : accepted)
    {
        const std::string reply = rawExchange(front.port, front.signInHead("Connection: close\r\n" + c.fields) + c.body);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.what << "\n" << reply.substr(0, 300);
        EXPECT_NE(reply.find(kAccepted), std::string::npos) << c.what << "\n" << reply;
    }
}
