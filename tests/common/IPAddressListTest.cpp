/*
 * Exercises address lists that decide whether a client address falls into one of their networks.
 * Text is split into entries, each IPv4 entry is followed by an IPv4-mapped IPv6 twin, and
 * matches() compares a client with them, logs the decision once and then answers from bounded
 * caches. Those caches outlive an added entry, so clean() is needed before an earlier answer can
 * change. Most checks compare the captured log lines as well as the results, because a missing
 * line is the visible sign of a cached answer. The last two tests run readers against refills,
 * once with clean() and fromString(), once with replaceWith().
 */
#include "KivCompToken.h"
#include "KivIPNetAddressList.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using Poco::Net::IPAddress;
using tessel_test::LogCapture;

namespace {

// These follow the numbering of Poco::Message priorities, where a lower number is more severe.
constexpr int CRITICAL = 2;
constexpr int WARNING = 4;
constexpr int NOTICE = 5;
constexpr int INFORMATION = 6;

struct Line
{
    int priority;
    std::string text;
    bool operator==(const Line& other) const { return priority == other.priority && text == other.text; }
};

// Lets GoogleTest print a readable line when a vector comparison fails. It is found through the
// namespace of Line, so the two must stay in the same one.
std::ostream& operator<<(std::ostream& out, const Line& line)
{
    return out << "[" << line.priority << "] " << line.text;
}

// Copies the captured lines and then empties the channel, so that the next call returns only what
// was logged in between.
std::vector<Line> takeLines(LogCapture& capture)
{
    std::vector<Line> result;
    for (const auto& line : capture.channel().lines())
        result.push_back({line.priority, line.text});
    capture.channel().clear();
    return result;
}

IPAddress ip(const std::string& text)
{
    return IPAddress(text);
}

std::string v4(unsigned n)
{
    return "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
           std::to_string(n & 0xff);
}

} // namespace

TEST(IPNetAddress, ParsesNetworks)
{
    struct Case
    {
        const char* text;
        const char* expected;
        unsigned prefix;
        std::vector<const char*> inside;
        std::vector<const char*> outside;
    };
    const Case cases[] = {
        // Host bits stay as written and do not stop a match.
        {"192.168.1.5/24", "192.168.1.5/24", 24, {"192.168.1.77", "192.168.1.0"}, {"192.168.2.5"}},
        {"192.168.1.5", "192.168.1.5/32", 32, {"192.168.1.5"}, {"192.168.1.6"}},
        // Prefix 0 is the full width, never "any address".
        {"10.0.0.0/0", "10.0.0.0/32", 32, {"10.0.0.0"}, {"10.0.0.1", "1.2.3.4"}},
        // A prefix that is no number also means the full width.
        {"10.0.0.0/abc", "10.0.0.0/32", 32, {"10.0.0.0"}, {"10.0.0.1"}},
        {"10.0.0.0/", "10.0.0.0/32", 32, {"10.0.0.0"}, {"10.0.0.1"}},
        {"10.0.0.0/1", "10.0.0.0/1", 1, {"127.255.255.255"}, {"128.0.0.0"}},
        {"2001:db8::/32", "2001:db8::/32", 32, {"2001:db8:ffff::1", "2001:db8::"}, {"2001:db9::", "10.0.0.1"}},
        {"::1", "::1/128", 128, {"::1"}, {"::2", "127.0.0.1"}},
        {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", 104, {"::ffff:10.1.2.3"}, {"::ffff:11.0.0.1", "10.1.2.3"}},
        // The IPv4 family never matches an IPv6 entry and the reverse.
        {"0.0.0.0/1", "0.0.0.0/1", 1, {"0.0.0.1"}, {"::1", "::ffff:0.0.0.1"}},
    };
    for (const Case& c : cases)
    {
        const KivIPNetAddress entry(c.text);
        EXPECT_EQ(entry.toString(), c.expected);
        EXPECT_EQ(entry.prefix(), c.prefix) << c.text;
        for (const char* address : c.inside)
            EXPECT_TRUE(entry.matches(ip(address))) << c.text << " should hold " << address;
        for (const char* address : c.outside)
            EXPECT_FALSE(entry.matches(ip(address))) << c.text << " should not hold " << address;
    }
}

TEST(IPNetAddress, RefusesWhatIsNoNetwork)
{
    // A numeric prefix beyond the family's width (33 over 32, 129 over 128) is refused, unlike the
    // prefix "abc" above, which is read as the full width. "/8" fails because no address stands
    // before the slash.
    for (const char* text : {"10.0.0.0/33", "2001:db8::/129", "nonsense", "", "/8", "10.0.0.256"})
        EXPECT_THROW(KivIPNetAddress{text}, Poco::InvalidArgumentException) << "'" << text << "'";
}

TEST(IPAddressList, FillsEntriesWithTheirIPv6Twins)
{
    LogCapture capture("trace");
    KivIPNetAddressList list;
    EXPECT_TRUE(list.fromString("10.0.0.0/8, 192.168.1.5 ,2001:db8::/32", "IP-Allow-List"));
    // The twin's prefix is the IPv4 prefix plus the 96 fixed bits of the mapped form: 8 gives 104
    // and 32 gives 128. The IPv6 entry gets no twin, and the blanks around the second token are
    // gone.
    EXPECT_EQ(list.toString(), "10.0.0.0/8,::ffff:10.0.0.0/104,192.168.1.5/32,::ffff:192.168.1.5/128,2001:db8::/32");
    EXPECT_EQ(list.name(), "IP-Allow-List");
    EXPECT_EQ(takeLines(capture), (std::vector<Line>{
                                      {NOTICE, "IP-Allow-List added 10.0.0.0/8"},
                                      {NOTICE, "IP-Allow-List added converted IPv6 address ::ffff:10.0.0.0/104"},
                                      {NOTICE, "IP-Allow-List added 192.168.1.5/32"},
                                      {NOTICE, "IP-Allow-List added converted IPv6 address ::ffff:192.168.1.5/128"},
                                      {NOTICE, "IP-Allow-List added 2001:db8::/32"},
                                  }));

    // Appends to what is there; duplicates are kept.
    EXPECT_TRUE(list.fromString("10.0.0.0/8", "IP-Allow-List"));
    EXPECT_EQ(list.toString(), "10.0.0.0/8,::ffff:10.0.0.0/104,192.168.1.5/32,::ffff:192.168.1.5/128,"
                               "2001:db8::/32,10.0.0.0/8,::ffff:10.0.0.0/104");

    KivIPNetAddressList blank;
    // Tokens that are empty after trimming are skipped and are no error, so the result is true and
    // the name is set although nothing was added.
    EXPECT_TRUE(blank.fromString(" , ,, ", "IP-Deny-List"));
    EXPECT_EQ(blank.toString(), "");
    EXPECT_EQ(blank.name(), "IP-Deny-List");
    EXPECT_FALSE(blank.matches(ip("10.0.0.1")));
}

TEST(IPAddressList, ABadEntryStandsAsTheWildcardHostAndTheRestIsRead)
{
    struct Case
    {
        const char* text;
        const char* bad;
    };
    // A deny list with a typo in the middle must still block what follows it.
    for (const Case& c : {Case{"10.0.0.0/8, 10.0.0.0/33, 192.168.1.5", "10.0.0.0/33"},
                          Case{"10.0.0.0/8, nonsense, 192.168.1.5", "nonsense"},
                          Case{"10.0.0.0/8,10.0.0.300,192.168.1.5", "10.0.0.300"}})
    {
        LogCapture capture("trace");
        KivIPNetAddressList list;
        EXPECT_FALSE(list.fromString(c.text, "IP-Deny-List")) << c.text;
        EXPECT_EQ(list.toString(), "10.0.0.0/8,::ffff:10.0.0.0/104,0.0.0.0/32,::ffff:/128,"
                                   "192.168.1.5/32,::ffff:192.168.1.5/128")
            << c.text;
        const auto lines = takeLines(capture);
        ASSERT_EQ(lines.size(), 7u) << c.text;
        EXPECT_EQ(lines[2], (Line{CRITICAL, std::string("IP-Deny-List failed to parse ") + c.bad}));
        EXPECT_EQ(lines[3], (Line{NOTICE, "IP-Deny-List added 0.0.0.0/32"}));
        EXPECT_EQ(lines[5], (Line{NOTICE, "IP-Deny-List added 192.168.1.5/32"}));
        EXPECT_TRUE(list.matches(ip("192.168.1.5"))) << "tokens after the bad one are read";
        EXPECT_TRUE(list.matches(ip("::ffff:192.168.1.5")));
        EXPECT_FALSE(list.matches(ip("192.168.1.6")));
    }
}

TEST(IPAddressList, MatchesOnceWithAMessageThenFromTheCache)
{
    LogCapture capture("trace");
    KivIPNetAddressList list;
    ASSERT_TRUE(list.fromString("10.0.0.0/8, 2001:db8::/32", "IP-Allow-List"));
    // Drops the lines about added entries, so that the first case below sees only its own message.
    capture.channel().clear();

    struct Case
    {
        const char* client;
        bool expected;
        const char* message;
    };
    const Case cases[] = {
        {"10.1.2.3", true, "IP-Allow-List: Address found 10.1.2.3"},
        {"11.0.0.1", false, "IP-Allow-List: Address not found 11.0.0.1"},
        // The IPv4-mapped form of a listed IPv4 client matches the twin, and is cached apart.
        {"::ffff:10.1.2.3", true, "IP-Allow-List: Address (IPv6) found ::ffff:10.1.2.3"},
        {"::ffff:11.0.0.1", false, "IP-Allow-List: Address not found ::ffff:11.0.0.1"},
        {"2001:db8::5", true, "IP-Allow-List: Address (IPv6) found 2001:db8::5"},
        {"2001:db9::1", false, "IP-Allow-List: Address not found 2001:db9::1"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(list.matches(ip(c.client)), c.expected) << c.client;
        EXPECT_EQ(takeLines(capture), (std::vector<Line>{{WARNING, c.message}}));
    }

    // A new entry does not change an answer already given.
    ASSERT_TRUE(list.fromString("11.0.0.0/8", "IP-Allow-List"));
    capture.channel().clear();
    for (const Case& c : cases)
        EXPECT_EQ(list.matches(ip(c.client)), c.expected) << c.client;
    EXPECT_EQ(takeLines(capture), std::vector<Line>{});
    EXPECT_TRUE(list.matches(ip("11.0.0.2")));
}

TEST(IPAddressList, CleanEmptiesEntriesAndCachesButKeepsTheName)
{
    LogCapture capture("trace");
    KivIPNetAddressList list;
    ASSERT_TRUE(list.fromString("10.0.0.0/8", "IP-Deny-List"));
    // One hit and one miss are put into the caches here, so that the checks after clean() cover
    // both kinds of answer.
    EXPECT_TRUE(list.matches(ip("10.1.1.1")));
    EXPECT_FALSE(list.matches(ip("2001:db8::1")));

    list.clean();
    EXPECT_EQ(list.toString(), "");
    EXPECT_EQ(list.name(), "IP-Deny-List");
    capture.channel().clear();
    // Cached answers are gone: both clients are decided again, with a message.
    EXPECT_FALSE(list.matches(ip("10.1.1.1")));
    EXPECT_FALSE(list.matches(ip("2001:db8::1")));
    EXPECT_EQ(takeLines(capture), (std::vector<Line>{{WARNING, "IP-Deny-List: Address not found 10.1.1.1"},
                                                     {WARNING, "IP-Deny-List: Address not found 2001:db8::1"}}));

    // The miss for 2001:db8::1 was cached again just above. Without this second clean() the new
    // network would not change that answer.
    list.clean();
    ASSERT_TRUE(list.fromString("2001:db8::/32", "IP-Deny-List"));
    EXPECT_TRUE(list.matches(ip("2001:db8::1")));
    EXPECT_EQ(list.toString(), "2001:db8::/32");
}

TEST(IPAddressList, WatchedComponentsLiftTheMessagesToInformation)
{
    struct Case
    {
        uint64_t debugMask;
        uint64_t traceMask;
        std::string prefix;
    };
    // The prefix names the watched ones among AUTH and NET, in that order, and takes them from the
    // debug mask alone. KIV_COMP_WM adds no name: AUTH with WM gives just "AUTH:".
    const Case cases[] = {
        {KIV_COMP_NET, 0, "NET:"},
        {KIV_COMP_NET | KIV_COMP_AUTH, 0, "AUTH,NET:"},
        {KIV_COMP_AUTH | KIV_COMP_WM, 0, "AUTH:"},
        // Watched for tracing only: lifted, but the debug prefix names nothing.
        {0, KIV_COMP_AUTH, ":"},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("information");
        KivLogger::m_featureDebug = c.debugMask;
        KivLogger::m_featureTrace = c.traceMask;
        KivIPNetAddressList list;
        EXPECT_FALSE(list.fromString("10.0.0.0/8, bad", "L"));
        EXPECT_TRUE(list.matches(ip("10.0.0.1")));
        EXPECT_FALSE(list.matches(ip("2001:db9::2")));
        // Lines that would otherwise be CRITICAL, NOTICE or WARNING all arrive as INFORMATION. The
        // order and the text after the prefix stay as they are without watching.
        EXPECT_EQ(takeLines(capture),
                  (std::vector<Line>{
                      {INFORMATION, c.prefix + "L added 10.0.0.0/8"},
                      {INFORMATION, c.prefix + "L added converted IPv6 address ::ffff:10.0.0.0/104"},
                      {INFORMATION, c.prefix + "L failed to parse bad"},
                      {INFORMATION, c.prefix + "L added 0.0.0.0/32"},
                      {INFORMATION, c.prefix + "L added converted IPv6 address ::ffff:/128"},
                      {INFORMATION, c.prefix + "L: Address found 10.0.0.1"},
                      {INFORMATION, c.prefix + "L: Address not found 2001:db9::2"},
                  }));
    }

    // Another component watched: the lines keep their own levels.
    LogCapture capture("trace");
    // KIV_COMP_WM alone neither lifts the lines nor puts a prefix in front of them.
    KivLogger::m_featureDebug = KIV_COMP_WM;
    KivIPNetAddressList list;
    EXPECT_FALSE(list.fromString("bad", "L"));
    EXPECT_EQ(takeLines(capture), (std::vector<Line>{
                                      {CRITICAL, "L failed to parse bad"},
                                      {NOTICE, "L added 0.0.0.0/32"},
                                      {NOTICE, "L added converted IPv6 address ::ffff:/128"},
                                  }));
}

TEST(IPAddressList, CachesAreBounded)
{
    // At this level the NOTICE lines about added entries are not captured, so the count after the
    // loop covers the decisions alone.
    LogCapture capture("warning");
    KivIPNetAddressList list;
    ASSERT_TRUE(list.fromString("10.0.0.0/8", "L"));
    const unsigned limit = KivIPNetAddressList::s_cacheLimit;
    ASSERT_GT(limit, 0u);

    // One more distinct client than a cache holds, in each of the four caches.
    for (unsigned n = 0; n <= limit; ++n)
    {
        ASSERT_TRUE(list.matches(ip(v4(n))));
        // substr(3) cuts off "10.", so the same three octets follow 11 and fall outside the listed
        // network.
        ASSERT_FALSE(list.matches(ip("11." + v4(n).substr(3))));
        ASSERT_TRUE(list.matches(ip("::ffff:" + v4(n))));
        // The decimal digits of n are read as one hexadecimal group: 10 becomes ::10, which is
        // still distinct from the others. A group takes at most four digits, so a cache limit
        // above 9999 would need another way to build these addresses.
        ASSERT_FALSE(list.matches(ip("2001:db8::" + std::to_string(n))));
    }
    // Each client is new when it is asked, so there is one message for each of the four checks in
    // every round.
    EXPECT_EQ(capture.channel().lines().size(), 4u * (limit + 1));
    capture.channel().clear();

    // The newest clients are still known...
    EXPECT_TRUE(list.matches(ip(v4(limit))));
    // No message may appear for the newest clients. This has to be checked before the oldest ones
    // are asked, because those do log.
    EXPECT_FALSE(list.matches(ip("2001:db8::" + std::to_string(limit))));
    EXPECT_TRUE(capture.channel().lines().empty());
    // ...the oldest was dropped and is decided again, with the same answer.
    EXPECT_TRUE(list.matches(ip(v4(0))));
    EXPECT_FALSE(list.matches(ip("11.0.0.0")));
    EXPECT_TRUE(list.matches(ip("::ffff:10.0.0.0")));
    EXPECT_FALSE(list.matches(ip("2001:db8::0")));
    // Four messages show that client 0 had left each cache. Its IPv6 address was asked as
    // 2001:db8::0 and is logged in the shortened form 2001:db8::.
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"L: Address found 10.0.0.0", "L: Address not found 11.0.0.0",
                                        "L: Address (IPv6) found ::ffff:10.0.0.0", "L: Address not found 2001:db8::"}));
}

TEST(IPAddressList, MatchesRunsAlongsideRefills)
{
    // Nothing is captured here: the threads ask for new addresses all the time, and each new
    // decision would add a line.
    LogCapture capture("none");
    KivIPNetAddressList list;
    ASSERT_TRUE(list.fromString("10.0.0.0/8", "L"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrongAnswers{0};
    std::atomic<long> checks{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
    {
        readers.emplace_back([&, t] {
            unsigned n = static_cast<unsigned>(t) << 20;
            while (!stop.load())
            {
                ++n;
                // No refill ever lists 11.0.0.0/8.
                if (list.matches(ip("11." + v4(n).substr(3))))
                    ++wrongAnswers;
                // The two answers from here on are ignored, since either is right: the list may be
                // empty at that moment or already refilled. The calls are there to use the hit and
                // miss caches during a refill.
                list.matches(ip(v4(n)));
                // The remainder keeps the last group at four digits or fewer, which an IPv6 group
                // requires.
                list.matches(ip("2001:db8::" + std::to_string(n % 10000)));
                ++checks;
            }
        });
    }
    for (int round = 0; round < 300; ++round)
    {
        // Emptying and refilling are two separate calls, so a reader can meet the empty list
        // between them.
        list.clean();
        ASSERT_TRUE(list.fromString("10.0.0.0/8, 2001:db8::/32", "L"));
    }
    // The refills may finish before the readers have done much, so they get time to reach a useful
    // number of checks; the count is tested again below.
    tessel_test::waitUntil([&] { return checks.load() > 1000; }, std::chrono::seconds(20));
    // The readers loop until this is set, so it must come before join().
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_GT(checks.load(), 1000);
    EXPECT_EQ(list.toString(), "10.0.0.0/8,::ffff:10.0.0.0/104,2001:db8::/32");
}

TEST(IPAddressList, ReplaceNeverShowsAnEmptyList)
{
    LogCapture capture("none");
    KivIPNetAddressList list;
    ASSERT_TRUE(list.fromString("10.0.0.0/8", "IP-Allow-List"));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::atomic<long> checks{0};
    std::thread reader([&] {
        while (!stop.load())
        {
            // Every refill lists 10.0.0.0/8: a miss means the reader saw the
            // list between an emptying and a refill.
            if (!list.matches(ip("10.1.2.3")))
                ++misses;
            ++checks;
        }
    });
    for (int round = 0; round < 300; ++round)
    {
        KivIPNetAddressList fresh;
        ASSERT_TRUE(fresh.fromString("10.0.0.0/8, 192.168.0.0/16", "IP-Allow-List"));
        // The new content is built in a separate list and goes in with a single call. With clean()
        // and fromString() on the shared list, the reader could count misses.
        list.replaceWith(fresh);
    }
    tessel_test::waitUntil([&] { return checks.load() > 1000; }, std::chrono::seconds(20));
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(list.name(), "IP-Allow-List");
    // The reader never asked for this client, so the answer comes from the entries that were put
    // in by replaceWith().
    EXPECT_TRUE(list.matches(ip("192.168.1.1")));

    KivIPNetAddressList empty;
    list.replaceWith(empty);
    EXPECT_EQ(list.toString(), "");
    EXPECT_EQ(list.name(), "IP-Allow-List") << "an unnamed list keeps the old name, as clean() does";
}
