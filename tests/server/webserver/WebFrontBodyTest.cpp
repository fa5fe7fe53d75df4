// Request bodies at the listener: bodies that never come or come a byte at a
// time, from one address and from many, must not keep other clients' pages
// and sign-ins waiting; framing that two parsers could read differently is
// refused before anything hidden in a body is served.

#include "AuthRequestHandler.h"
#include "AuthTestHelpers.h"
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
                                 (c.trickle ? ", a byte a second against 100000" : ", no length and no body");
        const int first = nextAddress;
        nextAddress += c.oneAddress ? 1 : c.count / 2;
        std::vector<Poco::Net::StreamSocket> hostile = openAndSend(
            front.port, c.count, c.oneAddress, first, front.signInHead(c.trickle ? "Content-Length: 100000\r\n" : ""));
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
    // More than the front gathers, so each goes on to a handler thread and
    // stalls there.
    const std::string text =
        front.signInHead("Content-Length: 1000000\r\n") + "inputUsername=" + std::string(70000, 'a');
    std::vector<Poco::Net::StreamSocket> stalled = openAndSend(front.port, 25, true, 950, text);
    ASSERT_EQ(stalled.size(), 25u);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return front.server.connectionCount() >= 25; }, std::chrono::seconds(10)));
    front.expectOthersServed("25 stalled long bodies from one address");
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
