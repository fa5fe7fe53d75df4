/*
 * Pins down the helpers that turn numbers, truth values, addresses and host names into text and
 * back, with the weight on limits and odd input. Most tests walk a table of inputs and expected
 * results and stream the input into the check, so a failure names its row. The helpers mostly
 * return their result directly; the exceptions are the log line of strToBool, which is captured,
 * and the global timer flag, which its test switches back off.
 */
#include "KivConversions.h"
#include "TestSupport.h"

#include <cstdlib>
#include <stdexcept>

using namespace kiv;
using tessel_test::LogCapture;

// Units are powers of 1024, and anything below 1024, negative rates included, is printed as a
// plain number. With kiloOnly the unit stays at "k" however large the rate is.
TEST(Conversions, BitrateToString)
{
    struct Case
    {
        long long rate;
        bool kiloOnly;
        const char* text;
    };
    // In the k and M forms the tenth is cut: 2047 / 1024 = 1.999 gives 1.9k. The G form comes out
    // differently: 5000000000 / 2^30 = 4.66 gives 4.7G.
    const Case cases[] = {
        {0, false, "0"},
        {-5, false, "-5"},
        {-5000, false, "-5000"},
        {1000, false, "1000"},
        {1023, false, "1023"},
        {1024, false, "1.0k"},
        {1536, false, "1.5k"},
        {2047, false, "1.9k"},       // the tenth never rounds into the whole part
        {1048575, false, "1023.9k"}, // 2^20 - 1
        {1048576, false, "1.0M"},
        {1500000, false, "1.4M"},
        {1500000, true, "1464.8k"},
        {1073741823, false, "1023.9M"}, // 2^30 - 1
        {1073741824, false, "1.0G"},
        {1073741824, true, "1048576.0k"},
        {5000000000LL, false, "4.7G"},
        {1023, true, "1023"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bitrateToString(c.rate, c.kiloOnly), c.text) << c.rate << " kiloOnly " << c.kiloOnly;
}

TEST(Conversions, StringToBitrate)
{
    struct Case
    {
        const char* text;
        long long rate;
    };
    // Fractions are cut after scaling: 0.3 * 1024 = 307.2 gives 307. In "5mk" the "k" is found
    // first and the text before it is read as 5, so the result is 5 * 1024 = 5120. For the g form,
    // 0.000001 * 2^20 = 1.05 is cut to 1 and then multiplied by 1024. A bare "k" or "xk" gives 0
    // rather than an error.
    const Case cases[] = {
        {"512", 512},
        {"2k", 2048},
        {"1.5k", 1536},
        {"0.3k", 307},
        {"1.5M", 1572864},
        {"2m", 2097152},
        {"1.5g", 1610612736LL},
        {"2G", 2147483648LL},
        {"100K", 100}, // an upper-case K is no suffix
        {"5mk", 5120}, // "k" first, the text cut at it
        {"k", 0},
        {"xk", 0},
        {"2097151k", 2147482624LL},
        {"2047m", 2146435072LL},
        {" 7", 7},
        {"12abc", 12},
        {"1e1k", 10240},
        {"3Mg", 3145728},    // "m"/"M" before "g"
        {"0.000001g", 1024}, // a G value is a whole multiple of 1024
    };
    for (const Case& c : cases)
        EXPECT_EQ(stringToBitrate(c.text), c.rate) << c.text;
}

// Without a suffix, text that doesn't start with a number throws, unlike "xk" above. A number too
// large for 64 bits throws a different type, so callers have to expect both.
TEST(Conversions, StringToBitrateRejectsNoNumber)
{
    EXPECT_THROW(stringToBitrate("abc"), std::invalid_argument);
    EXPECT_THROW(stringToBitrate(""), std::invalid_argument);
    EXPECT_THROW(stringToBitrate(" "), std::invalid_argument);
    EXPECT_THROW(stringToBitrate("99999999999999999999999"), std::out_of_range);
}

TEST(Conversions, StringToBitrateSaturatesBeyondThirtyTwoBits)
{
    // The k and m forms pass through a 32-bit integer; larger amounts stop at
    // its limits instead of wrapping.
    EXPECT_EQ(stringToBitrate("2097152k"), 2147483647LL);
    // 4096m is 2^32, which would wrap to 0 in 32 bits. The g form has no such limit and returns
    // 2^42 exactly.
    EXPECT_EQ(stringToBitrate("4096m"), 2147483647LL);
    EXPECT_EQ(stringToBitrate("-4096m"), -2147483648LL);
    EXPECT_EQ(stringToBitrate("4096g"), 4096LL * 1024 * 1024 * 1024);
}

TEST(Conversions, ByteToStdBoundaries)
{
    struct Case
    {
        unsigned long long bytes;
        const char* text;
    };
    // The unit changes only above a power of 1024: 2^20 bytes are still 1024.0 KB and one byte
    // more is 1.0 MB. There is no unit below KB, so 0 is "0.0 KB".
    const Case cases[] = {
        {0, "0.0 KB"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1024.0 KB"},    // 2^20
        {1048577, "1.0 MB"},       // 2^20 + 1
        {1073741824, "1024.0 MB"}, // 2^30
        {1073741825, "1.0 GB"},    // 2^30 + 1
        {5368709120ULL, "5.0 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BYTETOSTD(c.bytes), c.text) << c.bytes;
}

TEST(Conversions, FixedPrecisionAndMilliseconds)
{
    EXPECT_EQ(DBLTOSTDPrec(2.5, 2), "2.50");
    EXPECT_EQ(DBLTOSTDPrec(1.0 / 3.0, 3), "0.333");
    EXPECT_EQ(DBLTOSTDPrec(-0.5, 1), "-0.5");
    EXPECT_EQ(DBLTOSTDPrec(12.75, 0), "13");

    struct Case
    {
        double seconds;
        int ms;
    };
    // The product is cut toward zero, not rounded: 1.2345 s is 1234.5 ms and gives 1234, and
    // -0.0015 s is -1.5 ms and gives -1. DBLTOSTDPrec above does round, as 12.75 becomes 13.
    const Case cases[] = {
        {1.2345, 1234}, {-1.5, -1500}, {0.9999, 999}, {0.0, 0}, {2.0, 2000}, {-0.0015, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secondsToMilliseconds(c.seconds), c.ms) << c.seconds;
}

TEST(Conversions, StrictBoolean)
{
    struct Case
    {
        const char* text;
        bool value;
    };
    const Case known[] = {
        {"true", true}, {"True", true}, {"TRUE", true},   {"1", true},      {"ON", true},
        {"On", true},   {"on", true},   {"false", false}, {"False", false}, {"FALSE", false},
        {"0", false},   {"OFF", false}, {"Off", false},   {"off", false},
    };
    for (const Case& c : known)
    {
        // Starts with the opposite of the expected value, so a call that returns true without
        // setting the output is noticed.
        bool out = !c.value;
        EXPECT_TRUE(STDTOBOOL(c.text, out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    for (const char* text : {"tRuE", " true", "true ", "yes", "", "oN", "oFF", "2"})
    {
        // Rejected text must leave the output alone. Trying both starting values catches a helper
        // that sets it to a fixed value on failure.
        for (bool before : {false, true})
        {
            bool out = before;
            EXPECT_FALSE(STDTOBOOL(text, out)) << text;
            EXPECT_EQ(out, before) << "output changed for '" << text << "'";
        }
    }
    EXPECT_EQ(BOOLTOSTD(true), "true");
    EXPECT_EQ(BOOLTOSTD(false), "false");
}

TEST(Conversions, LenientBoolean)
{
    struct Case
    {
        const char* text;
        bool defaultValue;
        bool result;
        const char* warning;
    };
    // Any mix of case is accepted here, but blanks aren't trimmed. Empty text takes the default
    // silently; other unknown text takes it with one warning that quotes both the text and the
    // default.
    const Case cases[] = {
        {"ON", false, true, nullptr},
        {"TrUe", false, true, nullptr},
        {"1", false, true, nullptr},
        {"0", true, false, nullptr},
        {"oFf", true, false, nullptr},
        {"FALSE", true, false, nullptr},
        {"", true, true, nullptr},
        {"", false, false, nullptr},
        {"yes", false, false, "Can't parse boolean value 'yes'.  Using default value: 'false'"},
        {"2", true, true, "Can't parse boolean value '2'.  Using default value: 'true'"},
        {" on", false, false, "Can't parse boolean value ' on'.  Using default value: 'false'"},
    };
    for (const Case& c : cases)
    {
        // A new capture for each row, so the lines found belong to this call alone.
        LogCapture capture("trace");
        EXPECT_EQ(strToBool(c.text, c.defaultValue), c.result) << c.text;
        const auto lines = capture.channel().lines();
        if (c.warning == nullptr)
        {
            EXPECT_TRUE(lines.empty()) << c.text;
        }
        else
        {
            ASSERT_EQ(lines.size(), 1u) << c.text;
            EXPECT_EQ(lines[0].priority, 4);
            EXPECT_EQ(lines[0].text, c.warning);
        }
    }
}

TEST(Conversions, HexAndBitPositions)
{
    EXPECT_EQ(HEXTOSTD(255), "0xff");
    EXPECT_EQ(HEXTOSTD(0), "0x0");
    EXPECT_EQ(HEXTOSTD(0xDEADBEEFu), "0xdeadbeef");

    // The second argument is a minimum number of digits: 255 with 4 is padded to 0x00ff, while
    // 0x12345 with 2 isn't shortened.
    EXPECT_EQ(ullToString(255, 4), "0x00ff");
    EXPECT_EQ(ullToString(0x12345, 2), "0x12345");
    EXPECT_EQ(ullToString(0, 0), "0x0");
    EXPECT_EQ(ullToString(~0ULL, 16), "0xffffffffffffffff");
    EXPECT_EQ(ullToString(0xAB, 8), "0x000000ab");

    // Lists the set bits from the lowest up: 0x29 is 101001 in binary, hence 0,3,5. No set bit
    // gives an empty string.
    EXPECT_EQ(ullToBitPosString(0x29), "0,3,5");
    EXPECT_EQ(ullToBitPosString(0), "");
    EXPECT_EQ(ullToBitPosString(1ULL << 63), "63");
    EXPECT_EQ(ullToBitPosString(0x8000000000000001ULL), "0,63");
}

TEST(Conversions, PointerText)
{
    int local = 0;
    const std::string text = ADDRTOSTD(&local);
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.substr(0, 2), "0x");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << text;
    // Parsing the digits after "0x" has to give back the very address, so the number of digits
    // doesn't matter.
    EXPECT_EQ(std::strtoull(text.c_str() + 2, nullptr, 16), reinterpret_cast<unsigned long long>(&local));
}

TEST(Conversions, UpdateParameterDoesNotRescan)
{
    struct Case
    {
        const char* text;
        const char* placeholder;
        const char* replacement;
        const char* result;
    };
    // The search goes on behind the inserted text. Otherwise replacing "{x}" with "{x}{x}" would
    // never end. In "aaa" the first two letters become "b" and the single "a" left is no match,
    // giving "ba". An empty placeholder changes nothing.
    const Case cases[] = {
        {"a{x}b{x}", "{x}", "{x}{x}", "a{x}{x}b{x}{x}"},
        {"-i %in -o %out", "%in", "in.wav", "-i in.wav -o %out"},
        {"aaa", "aa", "b", "ba"},
        {"nothing here", "{x}", "y", "nothing here"},
        {"{x}", "{x}", "", ""},
        {"", "{x}", "y", ""},
        {"abc", "", "y", "abc"},
        {"xxxx", "x", "xx", "xxxxxxxx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updateParameter(c.text, c.placeholder, c.replacement), c.result) << c.text;
}

// Text is left alone only if it begins and ends with a quote, and a single quote character counts
// as both. A quote on one side only is kept and the whole is wrapped again, without escaping.
TEST(Conversions, DoubleQuoteString)
{
    EXPECT_EQ(doubleQuoteString("\""), "\"");
    EXPECT_EQ(doubleQuoteString(""), "\"\"");
    EXPECT_EQ(doubleQuoteString("abc"), "\"abc\"");
    EXPECT_EQ(doubleQuoteString("\"a b\""), "\"a b\"");
    EXPECT_EQ(doubleQuoteString("\"abc"), "\"\"abc\"");
    EXPECT_EQ(doubleQuoteString("abc\""), "\"abc\"\"");
}

TEST(Conversions, NormalizeIPv6Address)
{
    struct Case
    {
        const char* host;
        const char* result;
    };
    // Text starting with "[" passes unchanged, even without a closing bracket. A valid host name
    // or IPv4 address, with or without a port, stays as it is, and everything else non-empty is
    // put in brackets. That includes names with an underscore, an empty label or a hyphen at
    // either end. The non-ASCII literal is split because the "c" after \xbc would be read as
    // another hex digit.
    const Case cases[] = {
        {"", ""},
        {"[::1]:443", "[::1]:443"},
        {"[fe80::1", "[fe80::1"},
        {"::1", "[::1]"},
        {"fe80::1", "[fe80::1]"},
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1:443", "10.0.0.1:443"},
        {"10.0.0.1:0", "[10.0.0.1:0]"}, // a port may not begin with 0
        {"host:080", "[host:080]"},
        {"host:", "[host:]"},
        {":80", "[:80]"},
        {"localhost", "localhost"},
        {"localhost:8443", "localhost:8443"},
        {"a", "a"},
        {"a:1", "a:1"},
        {"my-host.example.com", "my-host.example.com"},
        {"-host", "[-host]"},
        {"host-", "[host-]"},
        {"host_1", "[host_1]"},
        {"a..b", "[a..b]"},
        {"host.", "[host.]"},
        {".host", "[.host]"},
        {"b\xc3\xbc"
         "cher.de",
         "[b\xc3\xbc"
         "cher.de]"},
        {"host:80:1", "[host:80:1]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeIPv6Address(c.host), c.result) << c.host;
}

// The flag is global, so the test first checks that it is off and leaves it off again for code
// that runs later in the same process.
TEST(Conversions, HpcTimerSwitch)
{
    EXPECT_FALSE(g_useHPCTimer.load());
    setUseHPCTimer();
    EXPECT_TRUE(g_useHPCTimer.load());
    unsetUseHPCTimer();
    EXPECT_FALSE(g_useHPCTimer.load());
}
