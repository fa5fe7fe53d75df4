/*
 * Checks that unusable configuration input leaves the settings on their defaults. The first test
 * puts one unreadable value per setting type into an otherwise valid document, reads each entry
 * and looks for the logged complaints. The second cuts the XML itself short, so the reader raises
 * an exception, first for a text and then for a file that an entry's refresh loads.
 */
#include "ConfigBitRateMap.h"
#include "ConfigBitRateValue.h"
#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigTimeValue.h"
#include "ConfigUShortValue.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>

#include <fstream>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;

TEST(ConfigBadFile, WrongTypesFallBackAndTheRestStillWorks)
{
    Layer layer = Layer::xml("<config><Server><Bad>"
                             "<Int>abc</Int><Bool></Bool><Port>70000</Port><Real>x</Real><Interval>fast</Interval>"
                             "<Rate>lots</Rate><Map>garbage</Map><Choice>maybe</Choice><Good>17</Good>"
                             "</Bad></Server></config>");
    // Entries load on their first get(), so the capture has to exist before the reads below in
    // order to see the complaints.
    LogCapture capture("trace");
    ConfigIntValue number("Server.Bad.Int", 5, -42, -42, 0, 0);
    ConfigBoolValue flag("Server.Bad.Bool", true, 0, 0);
    // 70000 does not fit into 16 bits, whose largest value is 65535, so the port stays at 443.
    ConfigUShortValue port("Server.Bad.Port", 443, 0, 65536, 0, 0);
    ConfigDoubleValue real("Server.Bad.Real", 1.5, -42.0, -42.0, 0, 0);
    ConfigTimeValue interval("Server.Bad.Interval", 0, 0, 1000, 250, 30000);
    // Rate suffixes count in steps of 1024: "1M" is 1024 * 1024 = 1048576, and "3000k" in the map
    // is 3000 * 1024 = 3072000.
    ConfigBitRateValue rate("Server.Bad.Rate", "1M", 0, 0);
    ConfigBitRateMap map("Server.Bad.Map", "1280x720=3000k,1920x1080=6000k", false, 0, 0);
    ConfigStringValue choice("Server.Bad.Choice", "a", {"a", "b"}, 0, 0);
    ConfigIntValue good("Server.Bad.Good", 5, -42, -42, 0, 0);
    EXPECT_NO_THROW({
        EXPECT_EQ(number.get(), 5);
        EXPECT_TRUE(flag.get());
        EXPECT_EQ(port.get(), 443);
        EXPECT_DOUBLE_EQ(real.get(), 1.5);
        EXPECT_EQ(interval.get(), 1000);
        EXPECT_EQ(rate.get(), 1048576);
        map.get();
        EXPECT_EQ(map.getRate(1280, 720), 3072000);
        EXPECT_EQ(choice.get(), "a");
    });
    // This value sits in the same section as the bad ones, so one bad value must not discard its
    // neighbours.
    EXPECT_EQ(good.get(), 17);
    EXPECT_TRUE(capture.channel().contains("Illegal value 'abc' for config setting Server.Bad.Int."));
    EXPECT_TRUE(capture.channel().contains("Illegal value '' for config setting Server.Bad.Bool."));
    EXPECT_TRUE(capture.channel().contains("Illegal value '70000' for config setting Server.Bad.Port."));
    EXPECT_TRUE(
        capture.channel().contains("Illegal number syntax in value 'fast' for config setting Server.Bad.Interval"));
    EXPECT_TRUE(capture.channel().contains("Ignoring bit rate setting: 'garbage'"));
}

TEST(ConfigBadFile, TruncatedFileIsRefusedByTheReaderAndDefaultsStay)
{
    // The Value element is complete before the cut, yet nothing of the document is used: the entry
    // below answers 5, not 9.
    EXPECT_THROW(Layer::xml("<config><Server><Trunc><Value>9</Value></Trunc><Serv"), Poco::Exception);
    ConfigIntValue value("Server.Trunc.Value", 5, -42, -42, 0, 0);
    config_test::layered();
    EXPECT_EQ(value.get(), 5);

    TempDir temp;
    {
        std::ofstream out(temp.file("tessel-desk.xml"));
        out << "<config><Server><Trunc><Value>9</Va";
    }
    const std::string folder = temp.path() + "/";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        // These two properties lead the refresh to the truncated file written above: the folder
        // plus the base name "tessel-desk".
        Layer names = Layer::properties({{"application.configDir", folder}, {"application.baseName", "tessel-desk"}});
        // Not deleted, because the registry refers to the entry by pointer once it is registered.
        auto* entry = new ConfigIntValue("Server.Trunc.Value", 5, -42, -42, 0, 0);
        entry->registerValue(2, false, false, nullptr);
        bool raised = false;
        try
        {
            entry->refresh();
        }
        catch (const Poco::Exception&)
        {
            raised = true;
        }
        CHILD_TRUE(checks, raised);
        // A refresh that throws leaves the earlier value in place, so the entry can still be read.
        CHILD_EQ(checks, entry->get(), 5);
    });
}
