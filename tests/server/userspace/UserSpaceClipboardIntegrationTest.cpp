// Clipboard copy and paste from a client to the console user's X clipboard
// and back through every real part: a control WebSocket, the hub's clipboard
// handler, the server's user-space interface, the real FIFOs, the staged
// user-space server program run as the test's user, its X11 pasteboard, and
// another X client of the test on the same display.

#include "UserSpaceLinkFixture.h"

#include "../ServerTestSupport.h"

#include "ClipboardEventHandler.h"
#include "KivServerGlobals.h"
#include "SelectionClient.h"

#include <Poco/Base64Decoder.h>

#include <csignal>
#include <iterator>
#include <map>
#include <sstream>

using namespace kiv;
using namespace userspace_test;

namespace {

/// The hub fixture of the server tests, run inside this fixture.
class HubRunner : public server_test::HubTest
{
public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using HubTest::handshakenClient;
};

std::string decodeBase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    return std::string((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
}

/// Non-ASCII UTF-8 of about bytes bytes.
std::string utf8Text(size_t bytes)
{
    const std::string unit = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
    std::string text;
    while (text.size() + unit.size() <= bytes)
        text += unit;
    return text;
}

class UserSpaceClipboardIntegration : public UserSpaceLinkIntegration
{
protected:
    void SetUp() override
    {
        UserSpaceLinkIntegration::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server_test::setSetting(s_iMaxCopySize, 10485760);
        server_test::setSetting(s_iMaxFragmentSize, 1400);
        server_test::setSetting(s_iMaxCopyBandwith, 1000000);
        m_hub.start();
        m_hubRunning = true;
        startServer();
        ASSERT_TRUE(connect()) << readWholeFile(m_outFile) << log();
        m_holder = m_hub.handshakenClient();
        ASSERT_NE(m_holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL), nullptr);
    }

    void TearDown() override
    {
        if (m_hubRunning)
        {
            ClipboardEventHandler::joinCopyJob();
            m_holder.reset();
            m_hub.stop();
        }
        UserSpaceLinkIntegration::TearDown();
    }

    void send(const std::string& json)
    {
        m_holder->socket->sendFrame(json.data(), static_cast<int>(json.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }

    /// The 206 fragments of the next copy joined in number order; empty when
    /// they did not all arrive.
    std::string joinedCopy()
    {
        std::map<int, std::string> parts;
        int total = -1;
        while (total < 0 || static_cast<int>(parts.size()) < total)
        {
            const KivMessage* part = m_holder->waitFor(KvlCSCom::SVR_COPY_DATA, [&](const KivMessage& m) {
                return parts.count(m.getIntValue("SvrCpyNum")) == 0;
            });
            if (part == nullptr)
                return std::string();
            total = part->getIntValue("SvrCpyTotal");
            parts[part->getIntValue("SvrCpyNum")] = part->getStringValue("SvrCpyData");
        }
        std::string joined;
        for (const auto& part : parts)
            joined += part.second;
        return joined;
    }

    /// The clipboard's text as another X client reads it; empty (and a
    /// failure) when it cannot be read.
    std::string clipboardText()
    {
        tessel_test::SelectionClient reader;
        std::string data;
        std::string type;
        if (!reader.ok() || !reader.read("UTF8_STRING", data, type))
        {
            ADD_FAILURE() << "the clipboard could not be read";
            return std::string();
        }
        return data;
    }

    HubRunner m_hub;
    bool m_hubRunning = false;
    std::unique_ptr<server_test::TestClient> m_holder;
};

} // namespace

TEST_F(UserSpaceClipboardIntegration, ACopyRequestBringsAnotherXClientsTextToTheClient)
{
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.ok());
    const std::string text = utf8Text(5000);
    ASSERT_TRUE(owner.own({{"UTF8_STRING", text}}));
    send("{\"type\":106}");
    const std::string joined = joinedCopy();
    ASSERT_FALSE(joined.empty()) << log();
    EXPECT_TRUE(decodeBase64(joined) == text) << "the X client's text, through the user-space server's COPY";
}

TEST_F(UserSpaceClipboardIntegration, TextOfExactlyMaxSizeIsCopiedAndOneByteMoreRefusedWith207)
{
    server_test::setSetting(s_iMaxCopySize, 2048);
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.own({{"UTF8_STRING", std::string(2048, 'x')}}));
    send("{\"type\":106}");
    EXPECT_EQ(decodeBase64(joinedCopy()), std::string(2048, 'x'));
    tessel_test::SelectionClient larger;
    ASSERT_TRUE(larger.own({{"UTF8_STRING", std::string(2047, 'y') + "\xC3\xA9"}}));
    send("{\"type\":106}");
    const KivMessage* refused = m_holder->waitFor(KvlCSCom::SVR_COPY_ERROR);
    ASSERT_NE(refused, nullptr);
    const std::string why = refused->getStringValue("SvrCpyErrorText");
    EXPECT_EQ(why.rfind("Server is not configured to copy ", 0), 0u) << why;
}

TEST_F(UserSpaceClipboardIntegration, APasteIsWhatAnotherXClientReadsAndIsAcknowledged)
{
    const std::string text = "pasted \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 text";
    send("{\"type\":105,\"PasteVal\":\"" + text + "\"}");
    ASSERT_NE(m_holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr) << logTail();
    tessel_test::SelectionClient reader;
    ASSERT_TRUE(reader.ok());
    std::string data;
    std::string type;
    ASSERT_TRUE(reader.read("UTF8_STRING", data, type)) << logTail();
    EXPECT_EQ(data, text) << logTail();
    EXPECT_EQ(type, "UTF8_STRING");

    // A larger paste goes to the X client in INCR chunks; and a copy right
    // after it returns the same text from the user-space server's own
    // selection.
    const std::string large = utf8Text(600 * 1024);
    send("{\"type\":105,\"PasteVal\":\"" + large + "\"}");
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_holder->count(KvlCSCom::SVR_PASTE_ACK, 100ms) >= 2; }, 20s))
        << logTail();
    ASSERT_TRUE(reader.read("UTF8_STRING", data, type)) << logTail();
    EXPECT_EQ(data.size(), large.size()) << logTail();
    EXPECT_TRUE(data == large);
    send("{\"type\":106}");
    EXPECT_TRUE(decodeBase64(joinedCopy()) == large) << logTail();
}

TEST_F(UserSpaceClipboardIntegration, APasteIsAcknowledgedOnlyOnceTheClipboardHoldsIt)
{
    // A user-space server that takes over a second to answer (a busy
    // machine; its first paste also opens its X connection): the client
    // hears of the paste only once another X client can read it.
    ASSERT_EQ(::kill(m_pid, SIGSTOP), 0);
    const std::string text = "slow paste \xE2\x82\xAC";
    send("{\"type\":105,\"PasteVal\":\"" + text + "\"}");
    const int early = m_holder->count(KvlCSCom::SVR_PASTE_ACK, 1500ms);
    ASSERT_EQ(::kill(m_pid, SIGCONT), 0);
    EXPECT_EQ(early, 0) << "acknowledged while the user-space server was stopped";
    ASSERT_NE(m_holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr) << logTail();
    tessel_test::SelectionClient reader;
    ASSERT_TRUE(reader.ok());
    std::string data;
    std::string type;
    ASSERT_TRUE(reader.read("UTF8_STRING", data, type)) << logTail();
    EXPECT_EQ(data, text) << logTail();

    // The pipe stayed in step: the next paste's answer is its own.
    send("{\"type\":105,\"PasteVal\":\"next\"}");
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_holder->count(KvlCSCom::SVR_PASTE_ACK, 100ms) >= 2; }, 20s))
        << logTail();
    ASSERT_TRUE(reader.read("UTF8_STRING", data, type)) << logTail();
    EXPECT_EQ(data, "next") << logTail();
}

TEST_F(UserSpaceClipboardIntegration, WithTheUserSpaceServerGoneAPasteWarns52)
{
    stopServer();
    // The link notices the closed pipes at its next use.
    ASSERT_TRUE(waitUntil(
        [] {
            UserSpaceServerInterface::pingServer();
            return !UserSpaceServerInterface::isConnected();
        },
        20s));
    send("{\"type\":105,\"PasteVal\":\"nowhere\"}");
    const KivMessage* warning = m_holder->waitFor(
        KvlCSCom::SVR_WARNING, [](const KivMessage& m) { return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == 52; });
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(m_holder->count(KvlCSCom::SVR_PASTE_ACK), 0);
}

TEST_F(UserSpaceClipboardIntegration, AfterTheUserSpaceServerIsKilledANewOneCarriesPasteAndCopy)
{
    send("{\"type\":105,\"PasteVal\":\"before\"}");
    ASSERT_NE(m_holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr) << logTail();

    // Killed without a word; the link finds it gone at its next use, and a
    // new one is found by the same pings the server makes.
    stopServer();
    ASSERT_TRUE(waitUntil(
        [] {
            UserSpaceServerInterface::pingServer();
            return !UserSpaceServerInterface::isConnected();
        },
        20s));
    startServer();
    ASSERT_TRUE(connect()) << logTail();

    const std::string text = "after the restart \xE2\x82\xAC";
    send("{\"type\":105,\"PasteVal\":\"" + text + "\"}");
    ASSERT_TRUE(tessel_test::waitUntil([&] { return m_holder->count(KvlCSCom::SVR_PASTE_ACK, 100ms) >= 2; }, 20s))
        << logTail();
    EXPECT_EQ(clipboardText(), text) << logTail();

    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.own({{"UTF8_STRING", "copied after the restart"}}));
    send("{\"type\":106}");
    EXPECT_EQ(decodeBase64(joinedCopy()), "copied after the restart") << logTail();
}

TEST_F(UserSpaceClipboardIntegration, AfterAClipboardFarAboveTheLimitTenPastesAndCopiesAllWork)
{
    // 8 MiB against a limit of 64 KiB: refused with 207, and its bytes never
    // answer a later request.
    server_test::setSetting(s_iMaxCopySize, 65536);
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.own({{"UTF8_STRING", std::string(8 * 1024 * 1024, 'z')}}));
    send("{\"type\":106}");
    const KivMessage* refused = m_holder->waitFor(KvlCSCom::SVR_COPY_ERROR, nullptr, 30000ms);
    EXPECT_NE(refused, nullptr) << logTail();
    const std::string why = refused != nullptr ? refused->getStringValue("SvrCpyErrorText") : std::string();
    EXPECT_EQ(why, "Server is not configured to copy 8.0M bytes.  Max. 64.0k bytes allowed to be copied.");

    for (int round = 1; round <= 10; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        m_holder->received.clear();
        const std::string text = "round " + std::to_string(round) + " \xE2\x82\xAC";
        send("{\"type\":105,\"PasteVal\":\"" + text + "\"}");
        ASSERT_NE(m_holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr) << logTail();
        EXPECT_EQ(clipboardText(), text) << "acknowledged and applied";
        send("{\"type\":106}");
        EXPECT_EQ(decodeBase64(joinedCopy()), text) << logTail();
        EXPECT_EQ(m_holder->count(KvlCSCom::SVR_COPY_ERROR, 0ms), 0);
    }
}
