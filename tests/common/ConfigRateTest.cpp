/*
 * Pins down how the time, bit-rate and frame-rate configuration entries turn text into numbers and
 * what they log on the way. Scalar entries are fed through setString or an XML layer, and accepted
 * as well as refused values are compared with the exact log text. The map entries parse
 * "WIDTHxHEIGHT=rate" lists into a table keyed by pixel count, and lookups between or beyond the
 * listed points follow a straight line. A table has to be filled by a load, parse or setter before
 * a lookup gives a rate. The last tests cover lookups during table changes and pixel counts above
 * 32 bits.
 */
#include "ConfigBitRateMap.h"
#include "ConfigBitRateValue.h"
#include "ConfigFrameRateMap.h"
#include "ConfigTestHelpers.h"
#include "ConfigTimeValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <thread>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

namespace {

// Counts texts, not occurrences: a text that holds the part twice still adds one.
int countContaining(const std::vector<std::string>& texts, const std::string& part)
{
    int count = 0;
    for (const std::string& text : texts)
        count += text.find(part) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

TEST(ConfigTimeValue, SecondsWithPointMillisecondsWithout)
{
    struct Case
    {
        const char* text;
        int ms;
    };
    // A point switches the unit to seconds: "1.5" becomes 1500 ms, while "1500" is already
    // milliseconds. "0.0004" is 0.4 ms and ends as 0, and the comma in "1,000" is accepted as a
    // thousands separator.
    const Case cases[] = {{"1.5", 1500}, {"1500", 1500}, {"2", 2}, {"0.25", 250}, {"0.0004", 0}, {"1,000", 1000}};
    for (const Case& c : cases)
    {
        // Starts at -1 so that the expected 0 for "0.0004" proves the parser wrote the result.
        int ms = -1;
        EXPECT_TRUE(ConfigTimeValue::parseMilliseconds(c.text, ms)) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    int ms = 0;
    EXPECT_FALSE(ConfigTimeValue::parseMilliseconds("fast", ms));
    EXPECT_FALSE(ConfigTimeValue::parseMilliseconds("-5", ms)) << "a negative whole number is refused";
    // 3000000.5 s would be 3000000500 ms, above the int limit of 2147483647.
    EXPECT_FALSE(ConfigTimeValue::parseMilliseconds("3000000.5", ms)) << "seconds beyond an int";
}

TEST(ConfigTimeValue, PollIntervalCases)
{
    LogCapture capture("trace");
    ConfigTimeValue poll("Server.Video.PollScreenSizeInterval", 6, KIV_COMP_VS, 2000, 1000, 36000);
    // The flag is set by hand because this entry has not been loaded; the calls below are then
    // handled as changes to a live entry.
    poll.m_loaded = true;
    EXPECT_FALSE(poll.setString("500"));
    // The whole list is compared, so both the order and the absence of further lines matter: first
    // the reason for the refusal, then the general message with the value that is kept.
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"PollScreenSizeInterval value '500' is set too low.",
                                        "Illegal value '500' for config setting Server.Video.PollScreenSizeInterval."
                                        "  Keeping value '2000'"}));
    EXPECT_EQ(poll.get(), 2000);
    // A refused text leaves the old number in place but marks the entry as invalid.
    EXPECT_TRUE(poll.m_invalid);

    // Clearing between steps lets each comparison see just the lines of the call before it.
    capture.channel().clear();
    EXPECT_TRUE(poll.setString("2.5"));
    EXPECT_EQ(poll.get(), 2500);
    // The change line shows the parsed milliseconds, not the text "2.5".
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"Dynamic value 'Server.Video.PollScreenSizeInterval' => '2500'"}));

    capture.channel().clear();
    EXPECT_FALSE(poll.setString("fast"));
    // A syntax error gives a single line, unlike the range error above, which gives two.
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"Illegal number syntax in value 'fast' for config setting "
                                        "Server.Video.PollScreenSizeInterval.  Keeping value '2500'"}));

    capture.channel().clear();
    // Reset by hand to show that setString marks the entry as configured even when the number
    // stays at 2500 and nothing is logged.
    poll.m_inConfig = false;
    EXPECT_TRUE(poll.setString("2500"));
    EXPECT_TRUE(capture.channel().lines().empty());
    EXPECT_TRUE(poll.m_inConfig);
    EXPECT_FALSE(poll.m_isDefault);
    // Setting the declared default, 2000, turns the default mark on again although the value came
    // through a setter.
    EXPECT_TRUE(poll.set(2000));
    EXPECT_TRUE(poll.m_isDefault);

    EXPECT_TRUE(poll.setAndMakeDefault(3000));
    EXPECT_EQ(poll.defaultValueStr(), "2000") << "the declared default stays";
    EXPECT_FALSE(poll.m_isDefault);
    // The bounds of a time entry are not reported as a range, although 500 was refused above for
    // being too low.
    EXPECT_FALSE(poll.hasRange());
    EXPECT_EQ(poll.configVarType(), 1);
}

TEST(ConfigTimeValue, FileValues)
{
    struct Case
    {
        const char* text;
        int expected;
    };
    // The last two fall back to the default of 1000: "fast" is no number, and 100 lies below the
    // lower bound of 250.
    const Case cases[] = {{"1.5", 1500}, {"1500", 1500}, {"fast", 1000}, {"100", 1000}};
    int n = 0;
    for (const Case& c : cases)
    {
        // Each case gets its own section, and with it its own key, so no case can pick up the
        // value of another.
        const std::string section = "TimeFile" + std::to_string(++n);
        Layer layer = Layer::xml("<config><Server><" + section + "><Interval>" + c.text + "</Interval></" + section +
                                 "></Server></config>");
        ConfigTimeValue entry("Server." + section + ".Interval", 2, 0, 1000, 250, 30000);
        EXPECT_EQ(entry.get(), c.expected) << c.text;
    }
}

TEST(ConfigBitRateValue, SuffixesAndChangeLine)
{
    LogCapture capture("trace");
    ConfigBitRateValue rate("Server.Rate.Max", "2M", 2, 0);
    // Suffixes count in steps of 1024, so "2M" is 2097152; the default is shown again as text with
    // one decimal.
    EXPECT_EQ(rate.m_default.load(), 2 * 1024 * 1024);
    EXPECT_EQ(rate.defaultValueStr(), "2.0M");
    rate.m_loaded = true;
    EXPECT_TRUE(rate.setString("2.5k"));
    // 2.5 * 1024 = 2560. The entry keeps both forms: value() gives the number and configValue()
    // the text as it was written.
    EXPECT_EQ(rate.get(), 2560);
    EXPECT_EQ(rate.value(), "2560");
    EXPECT_EQ(rate.configValue(), "2.5k");
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"Dynamic value 'Server.Rate.Max' => '2.5k',  '2560'"}));
    EXPECT_FALSE(rate.setString("lots"));
    EXPECT_EQ(rate.get(), 2560);
    EXPECT_EQ(rate.configVarType(), 0);
    EXPECT_FALSE(rate.hasRange());
}

TEST(ConfigBitRateValue, FileValueThatIsNoRateGivesTheDefault)
{
    Layer layer = Layer::xml("<config><Server><RateFile><Max>lots</Max><Ok>3M</Ok></RateFile></Server></config>");
    LogCapture capture("trace");
    ConfigBitRateValue bad("Server.RateFile.Max", "1M", 2, 0);
    // "lots" does not parse, so the entry takes its default, 1M = 1048576, and logs the refused
    // text.
    EXPECT_EQ(bad.get(), 1048576);
    EXPECT_TRUE(capture.channel().contains("Illegal value 'lots' for config setting Server.RateFile.Max."));
    ConfigBitRateValue good("Server.RateFile.Ok", "1M", 2, 0);
    EXPECT_EQ(good.get(), 3 * 1048576);
    // Without a suffix the default is taken as it stands, so "1000" is 1000 and not 1024 times
    // that.
    ConfigBitRateValue missing("Server.RateFile.Missing", "1000", 2, 0);
    EXPECT_EQ(missing.get(), 1000);
}

TEST(ConfigBitRateMap, InterpolatesOverThePixelCount)
{
    config_test::layered();
    ConfigBitRateMap avg("Server.Video.Encoding.H264.AvgBitRate", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    EXPECT_EQ(avg.getRate(1280, 720), -1) << "empty until loaded";
    // Called for its side effect: get() loads the entry and so fills the table that getRate reads.
    avg.get();
    struct Case
    {
        unsigned long long w, h;
        long long rate;
    };
    // The two points are 921600 pixels at 3072000 and 2073600 pixels at 6144000, a slope of 8/3
    // and a start value of 614400. For 1600x900 that gives 1440000 * 8/3 + 614400 = 4454400. Sizes
    // outside the two points stay on the same line, so 0x0 gives the start value itself.
    const Case cases[] = {
        {1280, 720, 3072000},   {1920, 1080, 6144000}, {1600, 900, 4454400},
        {3840, 2160, 22732800}, {640, 480, 1433600},   {0, 0, 614400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(avg.getRate(c.w, c.h), c.rate) << c.w << "x" << c.h;
}

TEST(ConfigBitRateMap, LookupLogsEachSizeOnce)
{
    LogCapture capture("debug");
    ConfigBitRateMap map("Server.Rate.Map", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    map.loadConfig();
    map.getRate(1600, 900);
    map.getRate(1600, 900);
    map.getRate(1280, 720);
    const auto texts = capture.channel().texts();
    // Three lookups leave one such line: the second 1600x900 does not log it again, and neither
    // does 1280x720, which is a listed point.
    EXPECT_EQ(countContaining(texts, "Server.Rate.Map: Pixels = "), 1);
    EXPECT_EQ(countContaining(texts, "Server.Rate.Map: Interpolated bit rate value[1440000] = 4454400.000000"), 1);
    EXPECT_EQ(countContaining(texts, "Interpolated bit rate value[921600]"), 1);
}

TEST(ConfigBitRateMap, SingleEntryIsFlat)
{
    LogCapture capture("trace");
    ConfigBitRateMap map("Server.Rate.Single", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    map.m_loaded = true;
    EXPECT_TRUE(map.setString("1920x1080=4M"));
    // One point gives no slope, so 4M = 4194304 holds from 640x480 up to 3840x2160.
    EXPECT_TRUE(
        capture.channel().contains("Bit-rate table only has one value.  Using that bit-rate for all resolutions."));
    for (auto size :
         {std::make_pair(640ull, 480ull), std::make_pair(1920ull, 1080ull), std::make_pair(3840ull, 2160ull)})
        EXPECT_EQ(map.getRate(size.first, size.second), 4194304);
    EXPECT_TRUE(capture.channel().contains("Server.Rate.Single: BitRate[2073600] = 4194304"));
}

TEST(ConfigBitRateMap, CapitalXKeepsTheDefaultTable)
{
    LogCapture capture("trace");
    ConfigBitRateMap map("Server.Rate.Capital", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    map.m_loaded = true;
    // The call succeeds although its one entry is refused. The text is stored and reported by
    // value(), while the rates come from the default table, so 1920x1080 still gives 6000k =
    // 6144000.
    EXPECT_TRUE(map.setString("1920X1080=4M"));
    EXPECT_EQ(map.value(), "1920X1080=4M");
    EXPECT_EQ(countContaining(capture.channel().texts(), "Ignoring bit rate setting: '1920X1080=4M'"), 2);
    EXPECT_EQ(map.getRate(1920, 1080), 6144000);
    EXPECT_EQ(map.rates().size(), 2u);
}

TEST(ConfigBitRateMap, RefusedEntries)
{
    LogCapture capture("trace");
    ConfigBitRateMap map("Server.Rate.Refused", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    // The result is the number of accepted entries. Just "1920 x 1080 = 2M" passes: blanks and
    // line ends around its parts are dropped, and the empty pieces after the last commas are
    // skipped.
    EXPECT_EQ(map.parse("1280x720=0, 0x720=5k, 1x1=1k=2, axb=3k, 1280x720=zz, \n 1920 x 1080 = 2M \r\n,,"), 1);
    const auto texts = capture.channel().texts();
    EXPECT_EQ(countContaining(texts, "Ignoring bit rate setting: '1280x720=0'.  Bit rate must be greater than 0."), 1);
    EXPECT_EQ(countContaining(texts, "Ignoring bit rate setting: '0x720=5k'.  Width * Height must be greater than 0."),
              1);
    EXPECT_EQ(countContaining(texts, "Ignoring bit rate setting: '1x1=1k=2'"), 1);
    EXPECT_EQ(countContaining(texts, "Ignoring bit rate setting: 'axb=3k'"), 1);
    EXPECT_EQ(countContaining(texts, "Ignoring bit rate setting: '1280x720=zz'"), 1);
    EXPECT_EQ(map.rates().at(2073600), 2097152);

    // The third argument decides whether a rate of 0 is accepted; with false the same "1280x720=0"
    // was refused above.
    ConfigBitRateMap zeros("Server.Rate.Zero", "", true, 2, 0);
    EXPECT_EQ(zeros.parse("1280x720=0"), 1);
    // Both entries are counted although they share the key 921600, so the result can exceed the
    // size of the table.
    EXPECT_EQ(zeros.parse("1280x720=1k,1280x720=2k"), 2);
    EXPECT_EQ(zeros.rates().at(921600), 2048) << "the last of a repeated size wins";
}

TEST(ConfigBitRateMap, SetStoresOnlyTheText)
{
    LogCapture capture("trace");
    ConfigBitRateMap map("Server.Rate.Set", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
    map.loadConfig();
    map.m_loaded = true;
    capture.channel().clear();
    // Unlike setString, set() does not parse the text again, so the lookup below still gives the
    // 3000k of the loaded table.
    EXPECT_TRUE(map.set("1280x720=1k,1920x1080=2k"));
    EXPECT_EQ(map.getRate(1280, 720), 3072000);
    EXPECT_TRUE(capture.channel().contains(
        "Dynamic value 'Server.Rate.Set' => '1280x720=1k,1920x1080=2k',  '1280x720=1k,1920x1080=2k'"));
}

TEST(ConfigFrameRateMap, InterpolatesAndStores)
{
    ConfigFrameRateMap map("Server.Rate.Frames", "1280x720=0,1920x1080=0", 6, 0);
    map.loadConfig();
    EXPECT_EQ(map.getFrameRate(1600, 900), 0u) << "the shipped default of zeros";
    EXPECT_EQ(map.getFrameRate(1280, 720), 0u);
    EXPECT_TRUE(map.setString("1280x720=60,1920x1080=30"));
    EXPECT_EQ(map.getFrameRate(1280, 720), 60u);
    EXPECT_EQ(map.getFrameRate(1920, 1080), 30u);
    // The line falls from 60 at 921600 pixels to 30 at 2073600. At 1440000 pixels it gives 60 -
    // 13.5 = 46.5, rounded to 47. The same size was looked up as 0 before the change, so an
    // earlier result must not outlive its table.
    EXPECT_EQ(map.getFrameRate(1600, 900), 47u);
    // 7680x4320 lies 28 point distances past the first point: 60 - 28 * 30 = -780, which is
    // returned as 0.
    EXPECT_EQ(map.getFrameRate(7680, 4320), 0u) << "a line below zero gives no rate";
    // The result tells whether the table changed: 60 is already stored, while 50 and the new
    // 640x480 point are changes.
    EXPECT_FALSE(map.setFrameRate(1280, 720, 60));
    EXPECT_TRUE(map.setFrameRate(1280, 720, 50));
    EXPECT_TRUE(map.setFrameRate(640, 480, 90));
    EXPECT_EQ(map.getFrameRate(640, 480), 90u);
    // setFrameRate changes the table alone; the stored text keeps the last setString value.
    EXPECT_EQ(map.value(), "1280x720=60,1920x1080=30");
}

TEST(ConfigBitRateMap, LookupsWhileTheTableChanges)
{
    ConfigBitRateMap map("Server.Rate.Race", "1280x720=3000k,1920x1080=6000k", false, ConfigEntry::FLAG_QUIET, 0);
    map.loadConfig();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&]() {
        while (!stop)
        {
            const long long rate = map.getRate(1280, 720);
            // Each table gives one legal answer for this size, 3000k = 3072000 or 1k = 1024. Any
            // other number, such as the -1 of an empty table, would mean that a lookup saw a
            // half-replaced table.
            if (rate != 3072000 && rate != 1024)
                ++bad;
        }
    });
    for (int i = 0; i < 2000; ++i)
        map.setString(i % 2 ? "1280x720=3000k,1920x1080=6000k" : "1280x720=1k,1920x1080=2k");
    // Must come before join, because the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ConfigRateMaps, PixelCountsBeyondThirtyTwoBitsKeepTheirOwnPoints)
{
    // 65536 x 65536 is 2^32 pixels: as a 32-bit key it would land on 0.
    const long long huge = 65536LL * 65536LL;
    ConfigBitRateMap bits("Server.Rate.Huge", "", false, 2, 0);
    // The keys are 1, 4294967296 and 4900000000. Cut to 32 bits, the last would become 605032704,
    // so a lookup by the full key would miss it.
    EXPECT_EQ(bits.parse("1x1=1k, 65536x65536=4M, 70000x70000=8M"), 3);
    EXPECT_EQ(bits.rates().size(), 3u);
    EXPECT_EQ(bits.rates().at(huge), 4194304);
    EXPECT_EQ(bits.rates().at(70000LL * 70000LL), 8388608);
    EXPECT_EQ(bits.getRate(65536, 65536), 4194304);

    ConfigFrameRateMap frames("Server.Rate.HugeFrames", "1280x720=0,1920x1080=0", 6, 0);
    // The points go in without a load, so this covers the setter's own key calculation, apart from
    // that of the parser.
    EXPECT_TRUE(frames.setFrameRate(65536, 65536, 12));
    EXPECT_TRUE(frames.setFrameRate(70000, 70000, 9));
    EXPECT_EQ(frames.rates().at(huge), 12u);
    EXPECT_EQ(frames.getFrameRate(65536, 65536), 12u);
    EXPECT_EQ(frames.getFrameRate(70000, 70000), 9u);
    EXPECT_EQ(frames.rates().count(0), 0u);
}
