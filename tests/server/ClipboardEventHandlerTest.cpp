// Clipboard copy and paste through the hub and a control WebSocket, with the
// console user's clipboard being the CLIPBOARD selection of a private Xvfb
// that another X client of the test owns or reads: 106 -> 206 fragments
// that join and decode to the X client's text, the size limit (207), a
// cancelled copy, 105 -> the X client reads the text and 205 comes back, no
// user-space server (52); the fragment and pacing tables.

#include "ServerTestSupport.h"

#include "ClipboardEventHandler.h"
#include "ClipboardHub.h"
#include "KivBaseConfig.h"
#include "KivServerGlobals.h"
#include "Pasteboard.h"
#include "SelectionClient.h"
#include "ServerClipboardHub.h"
#include "XvfbDisplay.h"

#include <Poco/Base64Decoder.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

using namespace kiv;
using namespace server_test;

namespace {

/// The console's clipboard is the X display's: the host reads and sets it
/// through the platform's Pasteboard; the hub side stays the server's own.
class X11ClipboardHub : public ClipboardHub
{
public:
    // Needs the X display to be up, so the fixture creates this hub only after it has checked
    // m_xvfb.
    X11ClipboardHub() : m_pasteboard(Pasteboard::create()) {}

    void postToServer(BaseInternalEvent* event) override { m_server.postToServer(event); }
    void postCopyError(const std::string& clientId, const KivMessage& message) override
    {
        m_server.postCopyError(clientId, message);
    }
    void postPasteAck(const std::string& clientId) override { m_server.postPasteAck(clientId); }
    void sendWarningToControllers(int code) override { m_server.sendWarningToControllers(code); }
    bool hasClient(const std::string& clientId) override { return m_server.hasClient(clientId); }
    // Answers from the test's switch and not from m_server, so a test can take the link away at
    // run time.
    bool isConnected() override { return connected; }
    // Gives out a malloc'd buffer, which must be released with free. It has one byte more than
    // length for the closing zero: a text of 3 bytes takes 4, with length 3. On false neither
    // argument is touched.
    bool getClipboardBuffer(char*& buffer, int& length) override
    {
        std::string text;
        if (!connected || !m_pasteboard->getText(text))
            return false;
        buffer = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        length = static_cast<int>(text.size());
        return true;
    }
    // With refuses set, setText is not called at all, so the X clipboard keeps what it had.
    bool updatePasteBuffer(const std::string& text) override { return !refuses && m_pasteboard->setText(text); }

    std::atomic<bool> connected{true};
    /// Linked, but the user-space server does not take the text (no answer
    /// in time, or its clipboard refused it).
    std::atomic<bool> refuses{false};

private:
    ServerClipboardHub m_server;
    std::unique_ptr<Pasteboard> m_pasteboard;
};

// The stream buffer iterators take each decoded byte as it is; reading with >> would skip blanks
// and line ends and change the text.
std::string decodeBase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    return std::string((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
}

// Repeats a to z up to exactly the given number of bytes, so sample(28) ends in "ab". A shorter
// sample is the beginning of a longer one, and each character is one byte.
std::string sample(std::size_t bytes)
{
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

// Runs the hub with the X display's clipboard as the console's and one handshaken client, holder,
// that sends the requests.
class ClipboardIntegration : public HubTest
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        // The settings are process-wide objects and some tests change them, so each test begins by
        // setting the same three values.
        setSetting(s_iMaxCopySize, 10485760);
        setSetting(s_iMaxFragmentSize, 1400);
        setSetting(s_iMaxCopyBandwith, 1000000);
        HubTest::SetUp();
        m_host = std::make_unique<X11ClipboardHub>();
        // The handler gets a plain pointer; m_host keeps ownership and has to outlive any copy job
        // that uses it.
        ClipboardEventHandler::setHost(m_host.get());
        holder = handshakenClient();
        ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL), nullptr);
    }
    void TearDown() override
    {
        // A skipped SetUp never got as far as HubTest::SetUp, so there is nothing to take down.
        if (!m_xvfb.ok())
            return;
        // The copy job works on its own and may still use the host, so it is joined first; the
        // host is deleted last, after the hub is down.
        ClipboardEventHandler::joinCopyJob();
        HubTest::TearDown();
        m_host.reset();
    }

    void send(const std::string& json)
    {
        holder->socket->sendFrame(json.data(), static_cast<int>(json.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }
    void requestCopy() { send("{\"type\":106}"); }

    /// The 206 fragments of one copy, joined in number order; empty when
    /// they did not all arrive.
    std::string joinedCopy(std::size_t& fragments, std::size_t after = 0)
    {
        // Keyed by fragment number, so the final loop joins in the right order whatever the order
        // of arrival.
        std::map<int, std::string> parts;
        int total = -1;
        for (std::size_t i = after; i < 400; ++i)
        {
            // Takes only fragments not yet held, or the same message could be returned again. The
            // first one taken fixes the total, and from then on fragments with another total are
            // passed over.
            const KivMessage* part = holder->waitFor(KvlCSCom::SVR_COPY_DATA, [&](const KivMessage& m) {
                return m.getIntValue("SvrCpyNum") > 0 && parts.count(m.getIntValue("SvrCpyNum")) == 0 &&
                       (total < 0 || m.getIntValue("SvrCpyTotal") == total);
            });
            // On a timeout the caller's fragments variable is left as it was.
            if (part == nullptr)
                return std::string();
            EXPECT_EQ(part->getIntValue("SvrCpyEnc"), 1);
            const std::string data = part->getStringValue("SvrCpyData");
            // The size counts the Base64 characters of this fragment, not the bytes they decode
            // to.
            EXPECT_EQ(part->getIntValue("SvrCpySize"), static_cast<int>(data.size()));
            total = part->getIntValue("SvrCpyTotal");
            parts[part->getIntValue("SvrCpyNum")] = data;
            if (static_cast<int>(parts.size()) == total)
                break;
        }
        fragments = parts.size();
        std::string joined;
        for (const auto& part : parts)
            joined += part.second;
        return joined;
    }

    // Declared before the host and the client, so it is destroyed after them and the display
    // outlasts its users.
    tessel_test::XvfbDisplay m_xvfb;
    std::unique_ptr<X11ClipboardHub> m_host;
    std::unique_ptr<TestClient> holder;
};

TEST_F(ClipboardIntegration, ACopyRequestSendsTheXClipboardAsFragmentsThatJoinAndDecode)
{
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.ok());
    // 3000 bytes and 7 more make 3007, which is 4012 Base64 characters before line breaks: too
    // many for two fragments of 1400 (2800), and with the breaks still within three (4200).
    const std::string text = sample(3000) + " \xC3\xA4 end";
    ASSERT_TRUE(owner.own({{"UTF8_STRING", text}}));
    requestCopy();
    std::size_t fragments = 0;
    const std::string joined = joinedCopy(fragments);
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(fragments, 3u) << "about 4100 Base64 characters in fragments of at most 1400";
    EXPECT_NE(joined.find("\r\n"), std::string::npos) << "POCO's line breaks travel inside the fragments";
    EXPECT_EQ(decodeBase64(joined), text);
}

TEST_F(ClipboardIntegration, TextOfExactlyMaxSizeIsCopiedAndOneByteMoreRefusedWith207)
{
    // The limit applies to the plain text: 1024 bytes pass although their Base64 form has at least
    // 1368 characters.
    setSetting(s_iMaxCopySize, 1024);
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.own({{"UTF8_STRING", sample(1024)}}));
    requestCopy();
    std::size_t fragments = 0;
    EXPECT_EQ(decodeBase64(joinedCopy(fragments)), sample(1024));
    // Takes the selection over while the first owner still exists; an X selection has one owner at
    // a time, so the next copy reads this text.
    tessel_test::SelectionClient larger;
    ASSERT_TRUE(larger.own({{"UTF8_STRING", sample(1025)}}));
    requestCopy();
    const KivMessage* refused = holder->waitFor(KvlCSCom::SVR_COPY_ERROR);
    ASSERT_NE(refused, nullptr);
    const std::string why = refused->getStringValue("SvrCpyErrorText");
    EXPECT_EQ(why.rfind("Server is not configured to copy ", 0), 0u) << why;
    EXPECT_NE(why.find(" bytes.  Max. "), std::string::npos) << why;
}

/// A run-time change of one copy setting, as the advanced-settings page
/// makes it, and what the next copy must show of it.
struct CopySettingCase
{
    const char* key;
    ConfigIntValue* entry;
    unsigned int flags;
    const char* value;
    std::function<void()> check;
};

// The cases run in table order and build on each other: the fragment size of 1024 set by the first
// still holds in the second, which is why that one also expects five fragments.
TEST_F(ClipboardIntegration, EachCopySettingIsOneObjectAndItsRunTimeChangeTakesEffect)
{
    const std::string text = sample(3000);
    std::string joined;
    // The owner lives only as long as one copy. A failed ASSERT in here leaves the lambda, not the
    // test, and count then keeps the caller's 0.
    const auto copyText = [&](std::size_t& count) {
        tessel_test::SelectionClient owner;
        ASSERT_TRUE(owner.own({{"UTF8_STRING", text}}));
        requestCopy();
        joined = joinedCopy(count);
        EXPECT_EQ(decodeBase64(joined), text);
    };
    const std::vector<CopySettingCase> cases = {
        {"Server.Copy.FragSize", &s_iMaxFragmentSize, 6, "1024",
         [&] {
             // 3000 bytes give 4000 Base64 characters, which alone would fit into four fragments
             // of 1024 (4096); the line breaks push the text over that, so a fifth is needed.
             std::size_t count = 0;
             copyText(count);
             EXPECT_EQ(count, 5u) << "about 4100 Base64 characters in fragments of at most 1024 (3 of 1400)";
         }},
        {"Server.Copy.Bandwidth", &s_iMaxCopyBandwith, 2, "8k",
         [&] {
             std::size_t count = 0;
             copyText(count);
             // Five fragments of s characters at 8192 a second (not at the
             // 1000000 a second set before).
             const std::size_t size = (joined.size() + 4) / 5;
             // Both divisions round up, as the copy's own plan does. With 4110 characters, for
             // example, size is 822 and the delay is 822000 / 8192 = 100.3, so 101 ms.
             const std::size_t delay = (1000 * size + 8191) / 8192;
             EXPECT_TRUE(capture.channel().contains("Copy: Creating 5 fragments, size " + std::to_string(size) +
                                                    ", inter frag delay " + std::to_string(delay)));
         }},
        {"Server.Copy.MaxSize", &s_iMaxCopySize, 2, "2048",
         [&] {
             tessel_test::SelectionClient owner;
             // One byte over the new limit. 2049 and 2048 both print as "2.0k", so the expected
             // text shows the same figure twice.
             ASSERT_TRUE(owner.own({{"UTF8_STRING", sample(2049)}}));
             requestCopy();
             const KivMessage* refused = holder->waitFor(KvlCSCom::SVR_COPY_ERROR);
             ASSERT_NE(refused, nullptr);
             EXPECT_EQ(refused->getStringValue("SvrCpyErrorText"),
                       "Server is not configured to copy 2.0k bytes.  Max. 2.0k bytes allowed to be copied.");
         }},
    };
    for (const CopySettingCase& c : cases)
    {
        SCOPED_TRACE(c.key);
        // Compares addresses, not values: a second entry under the same key with an equal value
        // would fail here.
        EXPECT_EQ(KivBaseConfig::getConfigEntry(c.key), c.entry) << "the registered entry is the one the copy reads";
        EXPECT_EQ(c.entry->m_flags, c.flags);
        std::string message;
        bool restart = false;
        bool newSession = false;
        ASSERT_TRUE(KivBaseConfig::updateConfigValue(c.key, c.value, message, restart, newSession)) << message;
        EXPECT_FALSE(restart);
        // Earlier messages and log lines would otherwise satisfy the waits and searches of this
        // case.
        holder->received.clear();
        capture.channel().clear();
        c.check();
    }
}

TEST_F(ClipboardIntegration, ANewRequestCancelsARunningCopyWhoseClientGets207)
{
    // 1024-character fragments at 1024 characters a second: a second apart.
    setSetting(s_iMaxFragmentSize, 1024);
    setSetting(s_iMaxCopyBandwith, 1024);
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.own({{"UTF8_STRING", sample(4000)}}));
    requestCopy();
    // The first fragment proves that the first copy is running when the second request goes out.
    ASSERT_NE(holder->waitFor(KvlCSCom::SVR_COPY_DATA), nullptr);
    // 4000 bytes make more than 5336 characters, so six fragments nearly a second apart. The 2.5
    // seconds allowed below are well short of that whole copy.
    const auto asked = std::chrono::steady_clock::now();
    requestCopy();
    const KivMessage* cancelled = holder->waitFor(KvlCSCom::SVR_COPY_ERROR, nullptr, 3000ms);
    ASSERT_NE(cancelled, nullptr) << "the first copy ends at its next pacing sleep";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the hub did not wait for the whole first copy";
    // The hub still answers while the second copy runs.
    send("{\"type\":105,\"PasteVal\":\"still here\"}");
    EXPECT_NE(holder->waitFor(KvlCSCom::SVR_PASTE_ACK, nullptr, 3000ms), nullptr);
}

TEST_F(ClipboardIntegration, ACopyEndsSoonAfterItsClientHasGone)
{
    // 1024-character fragments at 1024 characters a second: the whole copy
    // would pace for about 43 seconds.
    setSetting(s_iMaxFragmentSize, 1024);
    setSetting(s_iMaxCopyBandwith, 1024);
    tessel_test::SelectionClient owner;
    ASSERT_TRUE(owner.own({{"UTF8_STRING", sample(32768)}}));
    struct Case
    {
        const char* name;
        // Gets the fixture's pointer by reference, because the first case destroys the client
        // while the second leaves the object alone and ends its proxy from the server side.
        std::function<void(std::unique_ptr<TestClient>&)> leave;
    };
    const Case cases[] = {
        {"the client closes its connection", [](std::unique_ptr<TestClient>& client) { client.reset(); }},
        {"the hub tears the client's proxy down",
         [](std::unique_ptr<TestClient>&) { Server::disconnectAllClients(111); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The first round uses the client from SetUp; each later round finds holder empty and
        // connects a new one.
        if (!holder)
        {
            holder = handshakenClient();
            ASSERT_NE(holder->waitFor(KvlCSCom::MU_SVR_KBM_CTRL), nullptr);
        }
        requestCopy();
        ASSERT_NE(holder->waitFor(KvlCSCom::SVR_COPY_DATA), nullptr);
        // Shows that one job is running before the client leaves, so that the zero awaited below
        // is a real change.
        EXPECT_EQ(ClipboardEventHandler::liveCopyJobs(), 1);
        // Copied, because the client object may be gone once leave returns.
        const std::string id = holder->id;
        c.leave(holder);
        EXPECT_TRUE(tessel_test::waitUntil([&] { return !listed(id); }, 5000ms)) << "the client is still listed";
        EXPECT_TRUE(tessel_test::waitUntil([] { return ClipboardEventHandler::liveCopyJobs() == 0; }, 5000ms))
            << "the copy for a client that left goes on pacing";
        // In the second case the client object is still there although its proxy is gone; dropping
        // it makes a following round start with a fresh connection.
        holder.reset();
    }
}

TEST_F(ClipboardIntegration, APasteReachesTheXClipboardAndIsAcknowledged)
{
    const std::string text = "pasted \xE2\x82\xAC text";
    send("{\"type\":105,\"PasteVal\":\"pasted \xE2\x82\xAC text\"}");
    // The acknowledgement is awaited first, since the clipboard is read right after it without any
    // further wait.
    ASSERT_NE(holder->waitFor(KvlCSCom::SVR_PASTE_ACK), nullptr);
    tessel_test::SelectionClient reader;
    std::string data;
    std::string type;
    // Read by a separate X client and not through the host, which shows that the text reached the
    // selection itself.
    ASSERT_TRUE(reader.read("UTF8_STRING", data, type));
    EXPECT_EQ(data, text);
    EXPECT_FALSE(capture.channel().contains("pasted \xE2\x82\xAC text")) << "the pasted text stays out of the log";
}

TEST_F(ClipboardIntegration, APasteThatNothingDeliversIsNeverAcknowledged)
{
    struct Case
    {
        const char* name;
        bool connected;
        bool refuses;
        int warning;
        bool pasteStaysOn;
    };
    // Without a link the client is told so (52) and may paste again once
    // it is back; a link that does not take the text turns pasting off (50).
    const Case cases[] = {{"no user-space server", false, false, 52, true},
                          {"the user-space server does not take it", true, true, 50, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both switches are set before the paste is sent, since the hub handles it on another
        // thread.
        m_host->connected.store(c.connected);
        m_host->refuses.store(c.refuses);
        holder->received.clear();
        send("{\"type\":105,\"PasteVal\":\"nowhere\"}");
        // Other warnings are passed over; only the code of this case ends the wait.
        const KivMessage* warning = holder->waitFor(KvlCSCom::SVR_WARNING, [&](const KivMessage& m) {
            return m.getIntValue(KvlCSCom::KIV_SVR_WARNING_CODE) == c.warning;
        });
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(holder->count(KvlCSCom::SVR_PASTE_ACK), 0);
        EXPECT_EQ(pasteEnabled(), c.pasteStaysOn);
    }
    // The last case left pasting turned off, and that state is shared, so it is cleared for the
    // tests that follow.
    pasteSetError(false);
}

TEST(ClipboardCopyPlan, FragmentsSplitTheTextEvenly)
{
    struct Case
    {
        int64_t characters;
        int64_t limit;
        int64_t count;
        int64_t size;
    };
    // Both results round up. 1401 characters need two fragments of 701, not one of 1400 and one of
    // 1; 2801 need three of 934, the last one shorter with 933. Without characters the count is 0
    // and the size stays at the limit, so nothing is divided by zero.
    const Case cases[] = {{1400, 1400, 1, 1400}, {1401, 1400, 2, 701}, {2800, 1400, 2, 1400},
                          {0, 1400, 0, 1400},    {2801, 1400, 3, 934}, {1, 1024, 1, 1}};
    for (const Case& c : cases)
    {
        // Starts at -1, a value no row expects, so a result that fragmentPlan failed to write
        // would show.
        int64_t count = -1;
        int64_t size = -1;
        ClipboardEventHandler::fragmentPlan(c.characters, c.limit, count, size);
        EXPECT_EQ(count, c.count) << c.characters << " / " << c.limit;
        EXPECT_EQ(size, c.size) << c.characters << " / " << c.limit;
    }
}

TEST(ClipboardCopyPlan, PacingIsTheCeilingOfFragmentTimeAndNeverDividesByZero)
{
    // 1400 characters at 8192 a second take 170.9 ms, rounded up to 171.
    EXPECT_EQ(ClipboardEventHandler::interFragmentDelay(1400, 8192), 171);
    EXPECT_EQ(ClipboardEventHandler::interFragmentDelay(1024, 1024), 1000);
    // Bandwidth below the fragment size: more than a second, not a crash.
    EXPECT_EQ(ClipboardEventHandler::interFragmentDelay(33554432, 1024), 32768000);
    // Divides without remainder, so nothing may be added by the rounding.
    EXPECT_EQ(ClipboardEventHandler::interFragmentDelay(1401, 1000), 1401);
}

TEST(ClipboardFocus, FocusAlwaysAnswers0)
{
    // The server's own hub is enough here: the test runs without an X display, a client or the
    // fixture.
    ServerClipboardHub host;
    ClipboardEventHandler handler(host);
    EXPECT_EQ(handler.handleFocus(), 0);
}

} // namespace
