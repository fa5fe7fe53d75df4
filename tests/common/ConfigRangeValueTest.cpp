/*
 * Runs the numeric setting types through shared tables to show where they agree and where they
 * differ in refusing, logging and falling back. withEntry builds a fresh setting of the wanted
 * kind and passes it to setText, for a caller's text, or loadFile, for a file value. Both return
 * an Outcome that holds the result and the log lines of that one call. Refusing a caller's text
 * keeps the current value, whereas refusing a file value gives the declared default.
 */
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigUShortValue.h"
#include "TestSupport.h"

#include <climits>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

namespace {

// Splits the key at the first dot after "Server.", so "Server.Range.Key" gives section Range and
// leaf Key. The prefix is cut off by length without being checked, so the key has to start with
// it.
std::string fileWith(const std::string& key, const std::string& text)
{
    // key is "Server.<section>.<leaf>"
    const std::string rest = key.substr(std::string("Server.").size());
    const std::string section = rest.substr(0, rest.find('.'));
    const std::string leaf = rest.substr(rest.find('.') + 1);
    return "<config><Server><" + section + "><" + leaf + ">" + text + "</" + leaf + "></" + section +
           "></Server></config>";
}

/// What a refused or accepted text did to a setting of any of the numeric kinds.
struct Outcome
{
    bool accepted = false;
    bool invalid = false;
    std::string value;
    std::vector<std::string> lines;
};

// The setting keeps its state between calls, so a second call starts from the value the first one
// left. The capture is new each time, and lines therefore holds the output of this call alone.
template <class Entry>
Outcome setText(Entry& entry, const std::string& text)
{
    LogCapture capture("trace");
    entry.m_loaded = true;
    Outcome outcome;
    outcome.accepted = entry.setString(text);
    outcome.invalid = entry.m_invalid.load();
    outcome.value = entry.value();
    outcome.lines = capture.channel().texts();
    return outcome;
}

// Needs a setting that has not been loaded yet, because the first get does the reading and its log
// lines are the ones wanted. There is no return value to tell success, so accepted is derived from
// m_invalid.
template <class Entry>
Outcome loadFile(Entry& entry, const std::string& fileText)
{
    Layer layer = Layer::xml(fileWith(entry.m_key, fileText));
    LogCapture capture("trace");
    entry.get();
    Outcome outcome;
    outcome.accepted = !entry.m_invalid.load();
    outcome.invalid = entry.m_invalid.load();
    outcome.value = entry.value();
    outcome.lines = capture.channel().texts();
    return outcome;
}

using Lines = std::vector<std::string>;

/// The settings the tables use: Int default 5, bounds 1..10; Port 1500,
/// 1024..2000; Double 1.5, 0.5..2.5; DoubleAtZero 0.0, 0.0..2.5.
enum Kind
{
    Int,
    Port,
    Double,
    DoubleAtZero
};

/// Builds the setting of a kind under key and hands it to run.
template <class Run>
Outcome withEntry(Kind kind, const std::string& key, Run run)
{
    // Each branch has its own entry type, so run must be callable with all three, as the generic
    // lambdas in the tests are. The setting ends with this function; run must not keep a reference
    // to it.
    if (kind == Int)
    {
        ConfigIntValue entry(key, 5, 1, 10, 0, 0);
        return run(entry);
    }
    if (kind == Port)
    {
        ConfigUShortValue entry(key, 1500, 1024, 2000, 0, 0);
        return run(entry);
    }
    // Differs from Double in its default and its lower bound, both 0, so that a refusal at zero
    // can be tested.
    const bool zero = kind == DoubleAtZero;
    ConfigDoubleValue entry(key, zero ? 0.0 : 1.5, zero ? 0.0 : 0.5, 2.5, 0, 0);
    return run(entry);
}

} // namespace

// Which refusals mark a setting invalid differs by kind: the integer after
// both warnings, the 16-bit value only after "Illegal value", the
// floating-point value never (from setString).
TEST(ConfigRangeValue, RefusedTextsWarnAndMarkInvalidByKind)
{
    struct Case
    {
        Kind kind;
        const char* text;
        bool invalid;
        Lines lines;
    };
    const std::string k = "Server.Range.Key";
    const std::string syntax = "Illegal number syntax in value '";
    const std::string illegal = "Illegal value '";
    const std::string keeping = "' for config setting Server.Range.Key.  Keeping value '";
    // The range warning shows the number as read, the refusal shows the text as given: "2.75"
    // appears first as 2.750000. "-1" is a syntax error for the 16-bit value, while the integer
    // reads "-3" as a number and finds it too low. The zero case keeps '0' because value writes an
    // exact zero without decimals.
    const Case cases[] = {
        {Int, "12a", true, {syntax + "12a" + keeping + "5'"}},
        {Int, "-3", true, {"Key value '-3' is set too low.", illegal + "-3" + keeping + "5'"}},
        {Port, "port", false, {syntax + "port" + keeping + "1500'"}},
        {Port, "-1", false, {syntax + "-1" + keeping + "1500'"}},
        {Port, "80", true, {"Key value '80' is set too low.", illegal + "80" + keeping + "1500'"}},
        // Above 65535: refused without the range check.
        {Port, "65536", true, {illegal + "65536" + keeping + "1500'"}},
        {Double, "1.5s", false, {syntax + "1.5s" + keeping + "1.500000'"}},
        {Double, "2.75", false, {"Key value '2.750000' is set too high.", illegal + "2.75" + keeping + "1.500000'"}},
        {DoubleAtZero, "-0.5", false, {"Key value '-0.500000' is set too low.", illegal + "-0.5" + keeping + "0'"}},
    };
    for (const Case& c : cases)
    {
        // A fresh setting for each row keeps an invalid mark from one case out of the next.
        const Outcome outcome = withEntry(c.kind, k, [&](auto& entry) { return setText(entry, c.text); });
        EXPECT_FALSE(outcome.accepted) << c.text;
        EXPECT_EQ(outcome.invalid, c.invalid) << c.text;
        EXPECT_EQ(outcome.lines, c.lines) << c.text;
    }
}

TEST(ConfigRangeValue, AcceptedTextsLogTheNumberInTheKindsForm)
{
    ConfigIntValue number("Server.Range.Int", 5, 1, 2000, 0, 0);
    Outcome outcome = setText(number, "1,500");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.value, "1500");
    EXPECT_EQ(outcome.lines, (Lines{"Dynamic value 'Server.Range.Int' => '1500'"}));
    EXPECT_FALSE(number.m_isDefault);
    // The value is already 1500 from "1,500", so the text is accepted but nothing changes.
    outcome = setText(number, "1500");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.lines.empty()) << "an unchanged value writes no change line";

    ConfigUShortValue port("Server.Range.Port", 80, 0, 65536, 0, 0);
    outcome = setText(port, "65535");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.value, "65535");
    EXPECT_EQ(outcome.lines, (Lines{"Dynamic value 'Server.Range.Port' => '65535'"}));
    // Setting the declared default again raises m_isDefault, although the value came from a
    // caller.
    outcome = setText(port, "80");
    EXPECT_TRUE(port.m_isDefault);

    // Both bounds are -42, which means no range, so 1000.25 passes.
    ConfigDoubleValue ratio("Server.Range.Ratio", 0.5, -42.0, -42.0, 0, 0);
    outcome = setText(ratio, "1,000.25");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.value, "1000.250000");
    EXPECT_EQ(outcome.lines, (Lines{"Dynamic value 'Server.Range.Ratio' => '1000.250000'"}));
    // The two forms of zero differ: value gives "0", the change line gives six decimals.
    outcome = setText(ratio, "0");
    EXPECT_EQ(outcome.value, "0");
    EXPECT_EQ(outcome.lines, (Lines{"Dynamic value 'Server.Range.Ratio' => '0.000000'"}));

    ConfigIntValue quiet("Server.Range.Quiet", 5, 1, 10, ConfigEntry::FLAG_QUIET, 0);
    outcome = setText(quiet, "7");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.lines.empty()) << "a quiet setting writes no change line";
    EXPECT_EQ(quiet.get(), 7);
}

// A refused file value is named by the number read for the integer and the
// floating-point value, by the file's own text for the 16-bit value.
TEST(ConfigRangeValue, FileValuesRefusedFallBackToTheDefault)
{
    const std::string illegal = "Illegal value '";
    const std::string forKey = "' for config setting ";
    const std::string usingDefault = ".  Using default value '";
    struct Row
    {
        Kind kind;
        const char* text;
        // The value as the refusal names it, which can differ from the file's text.
        const char* shown;
        const char* fallback;
        // Null where no range warning is expected, either because the text is no number or because
        // it is beyond 16 bits.
        const char* boundLine;
    };
    // File texts may be hexadecimal: "0x10" is 16, above the integer's 10 and below the port's
    // 1024. A comma separates thousands and is no decimal point, so "2,5" is read as 25 and not as
    // 2.5.
    const Row rows[] = {
        {Int, "0x10", "16", "5", "value '16' is set too high."},
        {Int, "2,000", "2000", "5", "value '2000' is set too high."},
        {Int, "five", "five", "5", nullptr},
        {Port, "0x10", "0x10", "1500", "value '16' is set too low."},
        {Port, "80", "80", "1500", "value '80' is set too low."},
        {Port, "70000", "70000", "1500", nullptr},
        {Port, "port", "port", "1500", nullptr},
        {Port, "-1", "-1", "1500", nullptr},
        {Double, "3", "3.000000", "1.500000", "value '3.000000' is set too high."},
        {Double, "2,5", "25.000000", "1.500000", "value '25.000000' is set too high."},
        {Double, "x", "x", "1.500000", nullptr},
    };
    for (const Row& row : rows)
    {
        // A new key for each row keeps the rows from sharing a file value. Its leaf is Value,
        // which is why the expected range warning starts with that word.
        const std::string key = config_test::uniqueKey("RangeFile", "Value");
        const Outcome outcome = withEntry(row.kind, key, [&](auto& entry) { return loadFile(entry, row.text); });
        Lines expected;
        // The range warning, where there is one, comes before the refusal.
        if (row.boundLine != nullptr)
            expected.push_back(std::string("Value ") + row.boundLine);
        expected.push_back(illegal + row.shown + forKey + key + usingDefault + row.fallback + "'");
        EXPECT_TRUE(outcome.invalid) << row.text;
        EXPECT_EQ(outcome.lines, expected) << row.text;
        EXPECT_EQ(outcome.value, row.kind == Double ? "1.500000" : row.fallback) << row.text;
    }
}

TEST(ConfigRangeValue, FileValuesAcceptedAndAbsentKeys)
{
    LogCapture capture("trace");
    const std::string portKey = config_test::uniqueKey("RangeFile", "Port");
    Layer layer = Layer::xml(fileWith(portKey, "1999"));
    ConfigUShortValue port(portKey, 1500, 1024, 2000, 0, 0);
    // Cleared by hand, so that the check below proves that loading a value found in the file sets
    // it.
    port.m_inConfig = false;
    EXPECT_EQ(port.get(), 1999);
    EXPECT_FALSE(port.m_invalid);
    EXPECT_TRUE(port.m_inConfig);
    EXPECT_FALSE(port.m_isDefault);

    config_test::layered();
    // A lower bound of -42 is open, so only the upper bound of 1.0 applies. With the key absent,
    // the default is used and the entry is not marked invalid.
    ConfigDoubleValue absent(config_test::uniqueKey("RangeFile", "Absent"), 0.0, -42.0, 1.0, 0, 0);
    EXPECT_EQ(absent.get(), 0.0);
    EXPECT_EQ(absent.value(), "0");
    EXPECT_FALSE(absent.m_invalid);
    EXPECT_TRUE(absent.m_isDefault);

    // A declared default outside its own bounds is refused on load like a file value.
    const std::string badKey = config_test::uniqueKey("RangeFile", "Low");
    // 80 is below the minimum of 1024, yet it is also the only fallback there is. The value
    // therefore stays 80 and the entry is marked invalid.
    ConfigUShortValue badDefault(badKey, 80, 1024, 2000, 0, 0);
    EXPECT_EQ(badDefault.get(), 80);
    EXPECT_TRUE(badDefault.m_invalid);
    // "Low" is the leaf of the key here, not a word about the bound.
    EXPECT_TRUE(capture.channel().contains("Low value '80' is set too low."));
    EXPECT_TRUE(
        capture.channel().contains("Illegal value '80' for config setting " + badKey + ".  Using default value '80'"));
}

TEST(ConfigRangeValue, SizeTextDefaults)
{
    struct Case
    {
        const char* text;
        int expected;
    };
    // The letters stand for powers of 1024, and a fraction is allowed: 1.5 * 1024 = 1536. "m"
    // works in both cases, but "K" is ignored, so "3K" is 3. A text without a number gives 0.
    const Case cases[] = {
        {"1k", 1024},       {"1.5k", 1536}, {"2m", 2097152}, {"2M", 2097152},
        {"1g", 1073741824}, {"64", 64},     {"3K", 3},       {"none", 0},
    };
    for (const Case& c : cases)
    {
        ConfigIntValue size("Server.Range.Size", std::string(c.text), -42, -42, 2, 0);
        EXPECT_EQ(size.m_default.load(), c.expected) << c.text;
        EXPECT_EQ(size.value(), std::to_string(c.expected)) << c.text;
        EXPECT_EQ(size.defaultValueStr(), std::to_string(c.expected)) << c.text;
        EXPECT_FALSE(size.hasRange()) << c.text;
    }
}

TEST(ConfigRangeValue, BoundsAndSet)
{
    struct DoubleCase
    {
        double min;
        double max;
        bool hasRange;
        int rangeMin;
        int rangeMax;
    };
    // One bound other than -42 is enough to make a range. For the integer getters the fraction is
    // cut towards zero, so -2.7 gives -2 and 2.9 gives 2, and values beyond int, such as 1e12, are
    // held at its limits.
    const DoubleCase doubles[] = {
        {-42.0, -42.0, false, -42, -42},
        {-42.0, 3.0, true, -42, 3},
        {-2.7, 2.9, true, -2, 2},
        {-1e12, 1e12, true, INT_MIN, INT_MAX},
    };
    for (const DoubleCase& c : doubles)
    {
        ConfigDoubleValue entry("Server.Range.D", 0.0, c.min, c.max, 0, 0);
        EXPECT_EQ(entry.hasRange(), c.hasRange) << c.min;
        EXPECT_EQ(entry.getRangeMin(), c.rangeMin) << c.min;
        EXPECT_EQ(entry.getRangeMax(), c.rangeMax) << c.max;
    }

    // The lower bound is open, so just the 443 limits this port; that is why 0 is accepted further
    // down.
    ConfigUShortValue port("Server.Range.P", 80, -42, 443, 0, 0);
    EXPECT_TRUE(port.hasRange());
    EXPECT_EQ(port.getRangeMin(), -42);
    EXPECT_EQ(port.getRangeMax(), 443);
    port.m_loaded = true;
    port.m_inConfig = false;
    // Unlike setString, a refused set leaves no invalid mark. Value and m_inConfig also stay
    // untouched; only the accepted call raises m_inConfig.
    EXPECT_FALSE(port.set(444));
    EXPECT_EQ(port.get(), 80);
    EXPECT_FALSE(port.m_inConfig);
    EXPECT_FALSE(port.m_invalid) << "set refuses without marking";
    EXPECT_TRUE(port.set(0));
    EXPECT_EQ(port.get(), 0);
    EXPECT_TRUE(port.m_inConfig);

    // Built from a number alone, the setting has no key and no bounds, so set accepts even
    // -100000.
    ConfigIntValue keyless(7);
    EXPECT_EQ(keyless.m_key, "");
    EXPECT_EQ(keyless.m_flags, 1u);
    EXPECT_EQ(keyless.m_componentMask, 0u);
    EXPECT_FALSE(keyless.hasRange());
    EXPECT_EQ(keyless.getRangeMin(), ConfigEntry::NO_BOUND);
    EXPECT_EQ(keyless.configVarType(), 1);
    EXPECT_EQ(keyless.m_default.load(), 7);
    keyless.m_loaded = true;
    EXPECT_TRUE(keyless.set(-100000));
    EXPECT_EQ(static_cast<int>(keyless), -100000);
}
