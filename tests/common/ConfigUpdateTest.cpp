#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigTimeValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Exception.h>

#include <fstream>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

template <typename T>
T* registered(T* entry)
{
    entry->registerValue(2, true, false, nullptr);
    return entry;
}

struct Outcome
{
    bool ok;
    std::string message;
    bool restart;
    bool newSession;
};

Outcome change(const std::string& key, const std::string& value, bool fromWebApi = true)
{
    Outcome outcome{false, "", KivBaseConfig::getConfigEntry(key) ? ServerConfig::updateRequiresRestart(key) : false,
                    KivBaseConfig::getConfigEntry(key) ? ServerConfig::updateRequiresNewSession(key) : false};
    outcome.ok =
        KivBaseConfig::updateConfigValue(key, value, outcome.message, outcome.restart, outcome.newSession, fromWebApi);
    return outcome;
}

bool callbackTrue(const std::string&, std::string& value, bool& restart, bool& newSession)
{
    value = "rewritten";
    restart = false;
    newSession = true;
    return true;
}

bool callbackFalse(const std::string&, std::string&, bool&, bool&)
{
    return false;
}

bool callbackRefusesWithReason(const std::string& key, std::string&, bool&, bool&)
{
    KivBaseConfig::refuseChange("Config setting " + key + " is kept for a test");
    return false;
}

} // namespace

TEST(ConfigUpdate, RefusalsAndTheirMessages)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigIntValue("Server.Upd.Low", 50, 10, -42, 2, 0));
        registered(new ConfigIntValue("Server.Upd.High", 50, -42, 100, 2, 0));
        registered(new ConfigStringValue("Server.Upd.Choice", "a", {"a", "b"}, 2, 0));
        registered(new ConfigBoolValue("Server.Upd.Switch", true, 2, 0));
        LogCapture capture("trace");

        Outcome o = change("Server.Upd.Missing", "1");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Can't find config key 'Server.Upd.Missing'");
        CHILD_TRUE(checks,
                   capture.channel().contains("Update config value: Can't find config key 'Server.Upd.Missing'"));

        o = change("Server.Upd.Low", "5");
        CHILD_EQ(checks, o.message, "Value '5' is too low for 'Server.Upd.Low', min. allowed value is 10");
        CHILD_TRUE(checks, change("Server.Upd.Low", "500000").ok);

        o = change("Server.Upd.High", "200");
        CHILD_EQ(checks, o.message, "Value '200' is too high for 'Server.Upd.High', max. allowed value is 100");
        CHILD_TRUE(checks, change("Server.Upd.High", "-7").ok);

        o = change("Server.Upd.High", "abc");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message,
                 "Illegal number syntax in value 'abc' for config setting Server.Upd.High.  Keeping value '-7'");

        o = change("Server.Upd.Choice", "c");
        CHILD_EQ(checks, o.message,
                 "Invalid value 'c' for key 'Server.Upd.Choice', only the following values are accepted: 'a', 'b'");

        o = change("Server.Upd.Switch", "maybe");
        CHILD_EQ(checks, o.message, "Internal error occured setting key 'Server.Upd.Switch' to 'maybe'");
        CHILD_TRUE(checks,
                   capture.channel().contains(
                       "Update config value: Internal error occured setting key 'Server.Upd.Switch' to 'maybe'"));
    });
}

TEST(ConfigUpdate, SizeSuffixIsResolvedForIntegers)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* size = registered(new ConfigIntValue("Server.Upd.Size", 0, -42, 4000000, 2, 0));
        auto* plain = registered(new ConfigIntValue("Server.Upd.Plain", 0, -42, -42, 2, 0));
        LogCapture capture("debug");
        CHILD_TRUE(checks, change("Server.Upd.Size", "2m").ok);
        CHILD_EQ(checks, size->get(), 2097152);
        CHILD_TRUE(checks, capture.channel().contains("Successfully modified  'Server.Upd.Size' to value '2m'"));
        CHILD_TRUE(checks, change("Server.Upd.Plain", "3k").ok);
        CHILD_EQ(checks, plain->get(), 3072);
        CHILD_FALSE(checks, change("Server.Upd.Plain", "1.5").ok);
        CHILD_EQ(checks, plain->get(), 3072);
    });
}

TEST(ConfigUpdate, TimeValueTakesSecondsOnTheWebPath)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* poll = new ConfigTimeValue("Server.Video.PollScreenSizeInterval", 6, KIV_COMP_VS, 2000, 1000, 36000);
        poll->registerValue(2, true, false, nullptr);
        CHILD_TRUE(checks, change("Server.Video.PollScreenSizeInterval", "2.5").ok);
        CHILD_EQ(checks, poll->get(), 2500);
        CHILD_TRUE(checks, change("Server.Video.PollScreenSizeInterval", "1500").ok);
        CHILD_EQ(checks, poll->get(), 1500);
        Outcome o = change("Server.Video.PollScreenSizeInterval", "fast");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, poll->get(), 1500);
    });
}

TEST(ConfigUpdate, OnlyExposedSettingsChangeFromTheWeb)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* internal = registered(new ConfigBoolValue("Server.Upd.Internal", true, 1, 0));
        Outcome o = change("Server.Upd.Internal", "false");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Changing config key 'Server.Upd.Internal' is not allowed");
        CHILD_TRUE(checks, internal->get());
        CHILD_TRUE(checks, change("Server.Upd.Internal", "false", false).ok);
        CHILD_FALSE(checks, internal->get());
    });
}

TEST(ConfigUpdate, CallbackDecidesAndReportsNeeds)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* withTrue = new ConfigStringValue("Server.Upd.CallTrue", "x", {}, 2, 0);
        withTrue->registerValue(2, true, false, callbackTrue);
        auto* withFalse = new ConfigStringValue("Server.Upd.CallFalse", "x", {}, 2, 0);
        withFalse->registerValue(2, true, false, callbackFalse);
        LogCapture capture("debug");
        Outcome o = change("Server.Upd.CallTrue", "y");
        CHILD_TRUE(checks, o.ok);
        CHILD_FALSE(checks, o.restart);
        CHILD_TRUE(checks, o.newSession);
        CHILD_EQ(checks, withTrue->get(), "x");
        CHILD_TRUE(checks, capture.channel().contains("Successfully configured  'Server.Upd.CallTrue' to value 'y'"));
        // A refusing callback's reason is the message and the log line; one
        // without a reason after it does not inherit it.
        auto* withReason = new ConfigStringValue("Server.Upd.CallReason", "x", {}, 2, 0);
        withReason->registerValue(2, true, false, callbackRefusesWithReason);
        o = change("Server.Upd.CallReason", "y");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Config setting Server.Upd.CallReason is kept for a test");
        CHILD_TRUE(checks,
                   capture.channel().contains("Update config value: Config setting Server.Upd.CallReason is kept for "
                                              "a test"));
        o = change("Server.Upd.CallFalse", "y");
        CHILD_FALSE(checks, o.ok);
        CHILD_EQ(checks, o.message, "Internal error occured changing key 'Server.Upd.CallFalse' with value 'y'");
        CHILD_TRUE(checks, o.restart);

        CHILD_FALSE(checks, ServerConfig::updateRequiresRestart("Server.Upd.Nothing"));
        CHILD_FALSE(checks, ServerConfig::updateRequiresNewSession("Server.Upd.Nothing"));
        CHILD_TRUE(checks, capture.channel().contains("Checking restart: can't find config key 'Server.Upd.Nothing'"));
        CHILD_TRUE(checks,
                   capture.channel().contains("Checking session restart: can't find config key 'Server.Upd.Nothing'"));
    });
}

TEST(ConfigUpdate, PasswordNeverAppearsInALogLine)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* secret = registered(
            new ConfigPasswordValue("openSSL.server.privateKeyPassphraseHandler.options.password", "", 3, 0));
        LogCapture capture("trace");
        KivLogger::m_featureDebug = KIV_COMP_CONF;
        Outcome o = change("openSSL.server.privateKeyPassphraseHandler.options.password", "s3cr3t-pass");
        CHILD_TRUE(checks, o.ok);
        CHILD_EQ(checks, secret->value(), "s3cr3t-pass");
        KivBaseConfig::dumpVars();
        KivBaseConfig::updateConfigEntry("openSSL.server.privateKeyPassphraseHandler.options.password", "s3cr3t-2",
                                         false);
        bool modified = false;
        for (const std::string& text : capture.channel().texts())
        {
            CHILD_TRUE(checks, text.find("s3cr3t") == std::string::npos);
            modified = modified || text.find("Successfully modified  'openSSL.server.privateKeyPassphraseHandler."
                                             "options.password' to value '***'") != std::string::npos;
        }
        CHILD_TRUE(checks, modified);
    });
}

TEST(ConfigUpdate, EntryUpdatePassesTheValueToTheRegisteredEntry)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* first = registered(new ConfigIntValue("Server.Upd.Shared", 1, -42, -42, 2, 0));
        ConfigIntValue local("Server.Upd.Shared", 1, -42, -42, 2, 0);
        local.m_loaded = true;
        CHILD_TRUE(checks, KivBaseConfig::updateConfigEntry(&local, "9"));
        CHILD_EQ(checks, local.get(), 9);
        CHILD_EQ(checks, first->get(), 9);
        CHILD_FALSE(checks, KivBaseConfig::updateConfigEntry(&local, "x"));
        CHILD_TRUE(checks, KivBaseConfig::revokeConfigEntry("Server.Upd.Shared"));
        CHILD_FALSE(checks, first->m_inConfig.load());
        CHILD_FALSE(checks, KivBaseConfig::revokeConfigEntry("Server.Upd.None"));
    });
}

TEST(ConfigUpdate, RefreshReadsTheFileAgain)
{
    TempDir temp;
    const std::string folder = temp.path() + "/";
    {
        std::ofstream out(folder + "tessel-desk.xml");
        out << "<config><Server><Refresh><Same>  42  </Same><Other>43</Other></Refresh></Server></config>";
    }
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Layer names = Layer::properties({{"application.configDir", folder}, {"application.baseName", "tessel-desk"}});
        auto* same = registered(new ConfigIntValue("Server.Refresh.Same", 42, -42, -42, 2, 0));
        auto* other = registered(new ConfigIntValue("Server.Refresh.Other", 42, -42, -42, 2, 0));
        auto* absent = registered(new ConfigIntValue("Server.Refresh.Absent", 42, -42, -42, 2, 0));
        ConfigIntValue unregistered("Server.Refresh.Other", 42, -42, -42, 2, 0);
        CHILD_FALSE(checks, same->refresh());
        CHILD_TRUE(checks, other->refresh());
        CHILD_EQ(checks, other->get(), 43);
        CHILD_FALSE(checks, absent->refresh());
        CHILD_FALSE(checks, unregistered.refresh());
        Layer missing = Layer::properties({{"application.baseName", "no-such-file"}});
        bool raised = false;
        try
        {
            same->refresh();
        }
        catch (const Poco::Exception&)
        {
            raised = true;
        }
        CHILD_TRUE(checks, raised);
    });
}
