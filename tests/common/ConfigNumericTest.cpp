/*
 * Checks how integer, 16-bit, floating-point and boolean settings take text from a caller or from
 * a configuration file, and what they log on refusal. Tests of setString first set m_loaded, so
 * the entry works from its declared default and is not read from the configuration. File tests
 * instead put an XML layer in place and let the first get do the load. A LogCapture has to exist
 * before the call under test, because the expected warnings are compared with what it collected.
 */
#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigUShortValue.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <cmath>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

namespace {

// Nests the text so that it is found under the key Server.<section>.<leaf>. The parts are joined
// without escaping, so a text holding < or & would break the XML.
std::string fileWith(const std::string& section, const std::string& leaf, const std::string& text)
{
    return "<config><Server><" + section + "><" + leaf + ">" + text + "</" + leaf + "></" + section +
           "></Server></config>";
}

} // namespace

TEST(ConfigIntValue, TooHighTextIsRefusedWithBothWarnings)
{
    LogCapture capture("trace");
    ConfigIntValue entry("Server.Num.Limit", 50, 1, 100, 0, 0);
    entry.m_loaded = true;
    EXPECT_FALSE(entry.setString("150"));
    // Comparing the whole list fixes both the order and the number of lines. The range warning
    // names the setting by its last key part, Limit, while the refusal gives the full key and the
    // value that stays.
    EXPECT_EQ(
        capture.channel().texts(),
        (std::vector<std::string>{"Limit value '150' is set too high.",
                                  "Illegal value '150' for config setting Server.Num.Limit.  Keeping value '50'"}));
    EXPECT_EQ(entry.get(), 50);
    EXPECT_TRUE(entry.m_invalid);
}

TEST(ConfigIntValue, TextThatIsNoNumber)
{
    LogCapture capture("trace");
    ConfigIntValue entry("Server.Num.Limit", 50, 1, 100, 0, 0);
    entry.m_loaded = true;
    EXPECT_FALSE(entry.setString("abc"));
    // One line is expected here: without a number there is nothing to compare with the bounds, so
    // no range warning comes first.
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{
                  "Illegal number syntax in value 'abc' for config setting Server.Num.Limit.  Keeping value '50'"}));
    EXPECT_EQ(entry.get(), 50);
}

TEST(ConfigIntValue, ThousandsSeparatorAndBounds)
{
    LogCapture capture("trace");
    ConfigIntValue entry("Server.Num.Limit", 50, 1, 100, 0, 0);
    entry.m_loaded = true;
    // The comma is dropped before reading, so "1,000" becomes 1000 and fails against the upper
    // bound of 100, not as a syntax error.
    EXPECT_FALSE(entry.setString("1,000"));
    EXPECT_TRUE(capture.channel().contains("Limit value '1000' is set too high."));
    EXPECT_FALSE(entry.setString("0"));
    EXPECT_TRUE(capture.channel().contains("Limit value '0' is set too low."));
    // The upper bound itself is allowed.
    EXPECT_TRUE(entry.setString("100"));
    EXPECT_EQ(entry.get(), 100);
    EXPECT_FALSE(entry.m_isDefault);
    // m_isDefault follows the value, not the act of setting: 100 clears it, and going back to 50
    // raises it again.
    EXPECT_TRUE(entry.setString("50"));
    EXPECT_TRUE(entry.m_isDefault);
}

TEST(ConfigIntValue, FileValueOutOfRangeOrNoNumberGivesTheDefault)
{
    struct Case
    {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"0", "Illegal value '0' for config setting Server.NumFile1.Limit.  Using default value '50'"},
        {"abc", "Illegal value 'abc' for config setting Server.NumFile2.Limit.  Using default value '50'"},
        {"", "Illegal value '' for config setting Server.NumFile3.Limit.  Using default value '50'"},
    };
    // The counter makes the section names, and the expected warnings spell them out as NumFile1 to
    // NumFile3. Moving or inserting a row therefore means renumbering the warnings.
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string section = "NumFile" + std::to_string(++n);
        // The layer has to be in scope before get runs, since that first read is what loads the
        // value.
        Layer layer = Layer::xml(fileWith(section, "Limit", c.text));
        LogCapture capture("trace");
        ConfigIntValue entry("Server." + section + ".Limit", 50, 1, 100, 0, 0);
        EXPECT_EQ(entry.get(), 50) << c.text;
        EXPECT_TRUE(entry.m_invalid) << c.text;
        EXPECT_TRUE(capture.channel().contains(c.warning)) << c.text;
    }
}

TEST(ConfigIntValue, SizeTextDefaultAndAssignment)
{
    // "10m" is 10 * 1024 * 1024 = 10485760, which lies between the bounds 1024 and 33554432. The
    // default is kept as that number, so defaultValueStr no longer shows the size letter.
    ConfigIntValue size("Server.Num.Size", std::string("10m"), 1024, 33554432, 2, 0);
    EXPECT_EQ(size.m_default.load(), 10 * 1024 * 1024);
    EXPECT_EQ(size.defaultValueStr(), "10485760");

    LogCapture capture("trace");
    ConfigIntValue ranged("Server.Num.Assigned", 5, 1, 16, 2, 0);
    ranged.m_loaded = true;
    // Assigning a plain number drops the range: 0 is below the declared minimum of 1, yet it is
    // taken without a log line. Key and default stay as declared.
    ranged = 0;
    EXPECT_EQ(ranged.get(), 0);
    EXPECT_FALSE(ranged.hasRange());
    EXPECT_EQ(ranged.m_key, "Server.Num.Assigned");
    EXPECT_EQ(ranged.m_default.load(), 5);
    EXPECT_TRUE(capture.channel().lines().empty());

    ConfigIntValue other("Server.Num.Other", 3, 2, 9, 0, 0);
    other.m_loaded = true;
    // Assigning another setting brings its value 3 and its bounds 2 and 9 along, but the target
    // keeps its own key.
    ranged = other;
    EXPECT_EQ(ranged.get(), 3);
    EXPECT_EQ(ranged.getRangeMin(), 2);
    EXPECT_EQ(ranged.getRangeMax(), 9);
    EXPECT_EQ(ranged.m_key, "Server.Num.Assigned");
}

TEST(ConfigUShortValue, PortAbove65535IsRefusedNotWrapped)
{
    LogCapture capture("trace");
    // The upper bound of 65536 is one more than 16 bits can hold, so the range check alone would
    // let 65536 through.
    ConfigUShortValue port("Server.Num.Port", 80, 0, 65536, 2, 0);
    port.m_loaded = true;
    EXPECT_TRUE(port.setString("65535"));
    EXPECT_EQ(port.get(), 65535);
    // Cut to 16 bits, these would become 0, 1 and 80, all inside the declared range. The test
    // shows that the size is checked before the number is narrowed.
    for (const char* text : {"65536", "65537", "131152"})
    {
        EXPECT_FALSE(port.setString(text)) << text;
        EXPECT_EQ(port.get(), 65535) << text;
        EXPECT_TRUE(capture.channel().contains(std::string("Illegal value '") + text +
                                               "' for config setting Server.Num.Port.  Keeping value '65535'"));
    }
    EXPECT_TRUE(port.m_invalid);
    EXPECT_FALSE(port.setString("-1"));
    EXPECT_EQ(port.configVarType(), 1);
}

TEST(ConfigUShortValue, FileValueAbove65535GivesTheDefault)
{
    // 65616 - 65536 = 80, so a wrapped value would look like a valid port instead of giving the
    // default 443.
    Layer layer = Layer::xml(fileWith("PortFile", "Port", "65616"));
    LogCapture capture("trace");
    ConfigUShortValue port("Server.PortFile.Port", 443, 0, 65536, 2, 0);
    EXPECT_EQ(port.get(), 443);
    EXPECT_TRUE(port.m_invalid);
    EXPECT_TRUE(capture.channel().contains(
        "Illegal value '65616' for config setting Server.PortFile.Port.  Using default value '443'"));
}

TEST(ConfigDoubleValue, TextsAndBounds)
{
    // Bounds of -42 on both sides leave the setting without a range, which is why 0.5 is accepted
    // below.
    ConfigDoubleValue zero("Server.Num.Zero", 0.0, -42.0, -42.0, 0, 0);
    // An exact zero is written as "0" by value, whereas defaultValueStr keeps six decimals.
    EXPECT_EQ(zero.value(), "0");
    EXPECT_EQ(zero.defaultValueStr(), "0.000000");
    zero.m_loaded = true;
    EXPECT_TRUE(zero.setString("0.5"));
    EXPECT_EQ(zero.value(), "0.500000");
    EXPECT_EQ(zero.configVarType(), 2);

    ConfigDoubleValue ranged("Server.Num.Ranged", 1.5, 0.5, 2.5, 0, 0);
    EXPECT_EQ(ranged.defaultValueStr(), "1.500000");
    EXPECT_TRUE(ranged.hasRange());
    // The bounds are reported as integers with the fraction cut off: 0.5 gives 0 and 2.5 gives 2.
    EXPECT_EQ(ranged.getRangeMin(), 0);
    EXPECT_EQ(ranged.getRangeMax(), 2);
    ranged.m_loaded = true;
    LogCapture capture("trace");
    EXPECT_FALSE(ranged.setString("3"));
    EXPECT_TRUE(capture.channel().contains("Ranged value '3.000000' is set too high."));
    EXPECT_FALSE(ranged.setString("x1"));
    EXPECT_TRUE(capture.channel().contains("Illegal number syntax in value 'x1'"));
    EXPECT_TRUE(ranged.checkNewValue(std::nan(""))) << "a NaN is neither below nor above a bound";
}

TEST(ConfigBoolValue, FileTextsAndTheDefaultWord)
{
    struct Case
    {
        const char* text;
        bool defaultValue;
        bool expected;
        bool invalid;
    };
    // The word "default" appears with both declared defaults to show that it follows the
    // declaration and counts as valid. An empty or unknown text also ends at the default but marks
    // the entry invalid.
    const Case cases[] = {
        {"yes", false, true, false}, {"On", false, true, false},     {"1", false, true, false},
        {"off", true, false, false}, {"default", true, true, false}, {"default", false, false, false},
        {"", true, true, true},      {"maybe", false, false, true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string section = "BoolFile" + std::to_string(++n);
        Layer layer = Layer::xml(fileWith(section, "Switch", c.text));
        ConfigBoolValue entry("Server." + section + ".Switch", c.defaultValue, 0, 0);
        EXPECT_EQ(entry.get(), c.expected) << c.text;
        EXPECT_TRUE(entry.m_loaded) << c.text;
        EXPECT_EQ(entry.m_invalid.load(), c.invalid) << c.text;
    }
}

TEST(ConfigBoolValue, ChangeLineMarksTheDefault)
{
    LogCapture capture("trace");
    ConfigBoolValue entry("Server.Num.Switch", true, 0, 0);
    entry.m_loaded = true;
    EXPECT_TRUE(entry.setString("false"));
    EXPECT_TRUE(entry.setString("TRUE"));
    // The lines show the parsed value, so "TRUE" is logged as 'true'. The suffix appears because
    // true is also the declared default.
    EXPECT_EQ(capture.channel().texts(),
              (std::vector<std::string>{"Dynamic value 'Server.Num.Switch' => 'false'",
                                        "Dynamic value 'Server.Num.Switch' => 'true' (default)"}));
    capture.channel().clear();
    EXPECT_FALSE(entry.setString("perhaps"));
    EXPECT_TRUE(capture.channel().lines().empty()) << "a text that is no boolean is refused silently";
    EXPECT_EQ(entry.defaultValueStr(), "true");
    EXPECT_EQ(entry.configVarType(), 3);
}

TEST(ConfigBoolValue, ErrorLatchHidesTheSwitch)
{
    ConfigBoolValue entry("Server.Num.Feature", true, 0, 0);
    entry.m_loaded = true;
    // The latch affects the conversion to bool only; get still returns the stored true. Code that
    // must respect the error has to test the entry itself.
    entry.m_error = true;
    EXPECT_FALSE(static_cast<bool>(entry));
    EXPECT_TRUE(entry.get());
    entry.set(true);
    entry.setString("on");
    EXPECT_TRUE(entry.m_error) << "the latch survives set and setString";
    entry.m_error = false;
    EXPECT_TRUE(static_cast<bool>(entry));
}

TEST(ConfigBoolValue, ReadBeforeTheConfigurationExistsStaysUnloaded)
{
    // Runs in a child process because m_baseConfig is shared by the whole process. If it already
    // exists, the child returns without checking anything.
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        if (KivBaseConfig::m_baseConfig.load() != nullptr)
            return; // another test created it first in the parent
        // Without a configuration, get answers with the declared default and leaves m_loaded
        // false.
        ConfigBoolValue entry("Server.Num.Early", true, 0, 0);
        CHILD_TRUE(checks, entry.get());
        CHILD_FALSE(checks, entry.m_loaded.load());
        ConfigIntValue number("Server.Num.EarlyInt", 7, -42, -42, 0, 0);
        CHILD_EQ(checks, number.get(), 7);
    });
}
