/*
 * Checks the shared registry behind the configuration entries: how a key finds its value in the
 * file, through an alias, from a deprecated key or from the command line, and what the registry
 * reports. The registry and its alias and deprecation tables are static state of KivBaseConfig, so
 * tests that register entries run their body in a child and collect results through ChildChecks.
 * Other tests build unregistered entries over a scoped Layer, whose values are gone when it is
 * destroyed. A command line value may arrive before its entry exists; it is held back and applied
 * at registration. The remaining tests register, change and read entries from several threads.
 */
#include "ConfigBitRateMap.h"
#include "ConfigIntValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigUShortValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/Path.h>
#include <Poco/Util/OptionSet.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

namespace {

// "Server.<section>.<leaf>" as XML around a value.
std::string xmlFor(const std::string& section, const std::string& body)
{
    // The body goes in as it is, without escaping, so callers can pass whole elements with
    // attributes.
    return "<config><Server><" + section + ">" + body + "</" + section + "></Server></config>";
}

// Adds at most one per text, so an expected 1 means exactly one log line holds the part.
int countContaining(const std::vector<std::string>& texts, const std::string& part)
{
    int count = 0;
    for (const std::string& text : texts)
        count += text.find(part) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

TEST(ConfigRegistry, OsVariantComesBeforeThePlainElement)
{
    struct Case
    {
        const char* body;
        int expected;
    };
    // An element for this system wins wherever it stands, and an empty OS attribute counts as
    // none. An element for another system is passed over: alone it leaves the default of 80, and
    // beside a plain one the plain 2224 is used.
    const Case cases[] = {
        {"<Port OS=\"MacOS\">1111</Port><Port>2222</Port>", 1111},
        {"<Port>2222</Port><Port OS=\"MacOS\">1111</Port>", 1111},
        {"<Port>2222</Port>", 2222},
        {"<Port OS=\"\">2223</Port>", 2223},
        {"<Port OS=\"Linux\">3333</Port>", 80},
        {"<Port OS=\"Linux\">3333</Port><Port>2224</Port>", 2224},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // A section of its own for each case keeps the keys apart.
        const std::string section = "OsVariant" + std::to_string(++n);
        Layer layer = Layer::xml(xmlFor(section, c.body));
        ConfigIntValue entry("Server." + section + ".Port", 80, -42, -42, 0, 0);
        EXPECT_EQ(entry.get(), c.expected) << c.body;
    }
    // The cases above rest on this selector, so the expected values hold where it names MacOS.
    EXPECT_EQ(KivBaseConfig::getOSSelector(), "[@OS=MacOS]");
}

TEST(ConfigRegistry, DeprecatedKeyFeedsTheCurrentOne)
{
    config_test::layered();
    LogCapture capture("trace");
    {
        // Just the old key is present here, so the entry for the new key takes its text and one
        // warning names both keys.
        Layer layer = Layer::xml("<config><Server><Video><AvgBitRate>1280x720=1000k,1920x1080=2000k</AvgBitRate>"
                                 "</Video></Server></config>");
        ConfigBitRateMap map("Server.Video.Encoding.H264.AvgBitRate", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
        EXPECT_EQ(map.get(), "1280x720=1000k,1920x1080=2000k");
        EXPECT_EQ(countContaining(capture.channel().texts(),
                                  "Config file property 'Server.Video.AvgBitRate' is deprecated as of v8.2.0. Use "
                                  "'Server.Video.Encoding.H264.AvgBitRate' instead."),
                  1);
        bool deprecated = false;
        // Asked for the new name, the lookup answers with the key that holds the value now, and
        // sets the flag because that is the old one.
        EXPECT_EQ(KivBaseConfig::getCurrentConfigKeyName("Server.Video.Encoding.H264.AvgBitRate", deprecated),
                  "Server.Video.AvgBitRate");
        EXPECT_TRUE(deprecated);
    }
    capture.channel().clear();
    {
        // With both keys present the new one wins, and since the old one is not used there is no
        // warning.
        Layer layer = Layer::xml("<config><Server><Video><AvgBitRate>1280x720=1000k</AvgBitRate>"
                                 "<Encoding><H264><AvgBitRate>1280x720=500k,1920x1080=900k</AvgBitRate></H264>"
                                 "</Encoding></Video></Server></config>");
        ConfigBitRateMap map("Server.Video.Encoding.H264.AvgBitRate", "1280x720=3000k,1920x1080=6000k", false, 2, 0);
        EXPECT_EQ(map.get(), "1280x720=500k,1920x1080=900k");
        EXPECT_EQ(countContaining(capture.channel().texts(), "deprecated"), 0);
    }
    {
        // Not every replaced key warns: the value 7 still arrives through the old name, but
        // silently.
        Layer layer = Layer::xml("<config><Server><Video><MinFrameRate>7</MinFrameRate></Video></Server></config>");
        ConfigIntValue minRate("Server.Video.Encoding.H264.MinFrameRate", 1, -42, -42, 0, 0);
        EXPECT_EQ(minRate.get(), 7);
        EXPECT_EQ(countContaining(capture.channel().texts(), "deprecated"), 0) << "this row logs no warning";
    }
}

TEST(ConfigRegistry, AliasesMatchAndBecomeOptions)
{
    config_test::layered();
    // Installs the alias and deprecation tables that the lookups below depend on.
    ServerConfig::initInstance(config_test::layered());
    EXPECT_TRUE(KivBaseConfig::hasFullConfigKey("port"));
    // Aliases are compared with their case, so "Port" is not the alias "port".
    EXPECT_FALSE(KivBaseConfig::hasFullConfigKey("Port"));
    EXPECT_EQ(KivBaseConfig::getFullConfigKey("pathPrefix"), "Server.PathPrefix");
    // A name that is no alias comes back unchanged, so callers can pass full keys as well.
    EXPECT_EQ(KivBaseConfig::getFullConfigKey("Server.Other"), "Server.Other");
    EXPECT_TRUE(AliasedConfigEntry("K", "Alias", "d", "a", "").matches("alias")) << "first letter raised";
    // The last constructor argument is a further name that matches beside the alias.
    EXPECT_TRUE(AliasedConfigEntry("K", "x", "d", "a", "opt").matches("opt"));

    Poco::Util::OptionSet options;
    KivBaseConfig::setOptions(options);
    ASSERT_TRUE(options.hasOption("port"));
    ASSERT_TRUE(options.hasOption("pathPrefix"));
    const Poco::Util::Option& port = options.getOption("port");
    // The text shown to the user is the alias description followed by the full key in brackets.
    EXPECT_EQ(port.description(), "sets the port used by the server (Server.Port)");
    EXPECT_EQ(port.argumentName(), "port");
    EXPECT_TRUE(port.argumentRequired());
    EXPECT_FALSE(port.required());
    EXPECT_FALSE(port.repeatable());
    EXPECT_EQ(options.getOption("pathPrefix").description(),
              "sets the URI path prefix used by the server (Server.PathPrefix)");

    // With an empty alias table setOptions adds nothing, so the options come from that table
    // alone.
    KivBaseConfig::setAliasedConfigEntries({});
    Poco::Util::OptionSet none;
    KivBaseConfig::setOptions(none);
    EXPECT_EQ(none.begin(), none.end());
    // Also puts the shared table back for tests that run later in the same process.
    ServerConfig::initInstance(config_test::layered());
    EXPECT_TRUE(KivBaseConfig::hasFullConfigKey("port")) << "a second initInstance installs the tables again";
}

TEST(ConfigRegistry, CommandLineValueWaitsForRegistrationAndWins)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        LogCapture capture("debug");
        // The false result says that no entry has this key yet; the value is held back
        // nevertheless, and the last argument marks it as coming from the command line.
        CHILD_FALSE(checks, KivBaseConfig::updateConfigEntry("Server.Deferred.Value", "42", true));
        // Made with new and not deleted, because the registry goes on handing out plain pointers
        // to registered entries.
        auto* entry = new ConfigIntValue("Server.Deferred.Value", 5, -42, -42, 0, 0);
        // Creating the entry is not enough: it shows its default of 5 until registerValue applies
        // the waiting 42.
        CHILD_EQ(checks, entry->get(), 5);
        entry->registerValue(2, true, false, nullptr);
        CHILD_EQ(checks, entry->get(), 42);
        CHILD_TRUE(checks, capture.channel().contains("Server.Deferred.Value set by command line option"));
        // The update finds the entry, returns true and is logged, but a value from another source
        // does not replace the 42 of the command line.
        CHILD_TRUE(checks, KivBaseConfig::updateConfigEntry("Server.Deferred.Value", "7", false));
        CHILD_EQ(checks, entry->get(), 42);
        CHILD_TRUE(checks, capture.channel().contains("Configuration value 'Server.Deferred.Value' => '7'"));

        // A second object with the same key does not receive the command line value and stays at
        // its default.
        auto* twin = new ConfigIntValue("Server.Deferred.Value", 5, -42, -42, 0, 0);
        twin->registerValue(2, true, false, nullptr);
        CHILD_EQ(checks, twin->get(), 5);
    });
}

TEST(ConfigRegistry, RefusedCommandLineValueIsReported)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        LogCapture capture("debug");
        // Nothing can check the 99 yet, since the range is known to the entry alone; the refusal
        // comes at registration.
        KivBaseConfig::updateConfigEntry("Server.Deferred.Ranged", "99", true);
        auto* entry = new ConfigIntValue("Server.Deferred.Ranged", 5, 1, 10, 0, 0);
        entry->registerValue(2, true, false, nullptr);
        // 99 is above the upper bound of 10, so the default stays and two messages follow: the
        // range error and the return to 5.
        CHILD_EQ(checks, entry->get(), 5);
        CHILD_TRUE(checks, capture.channel().contains("Ranged value '99' is set too high."));
        CHILD_TRUE(checks,
                   capture.channel().contains("Server.Deferred.Ranged: invalid command line option, reverting to 5"));
        CHILD_TRUE(checks,
                   KivBaseConfig::registerConfigEntry(new ConfigIntValue("Server.Deferred.Other", 5, 1, 10, 0, 0)));
    });
}

TEST(ConfigRegistry, AliasValueFromTheCommandLineReachesTheEntry)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The value is given under the alias but must wait under the full key, or the entry
        // registered as Server.Port below would not find it.
        CHILD_FALSE(checks, KivBaseConfig::updateConfigEntry("port", "8443", true));
        auto* port = new ConfigUShortValue("Server.Port", 80, 0, 65536, 2, 0);
        port->registerValue(2, true, false, nullptr);
        CHILD_EQ(checks, static_cast<int>(port->get()), 8443);
    });
}

TEST(ConfigRegistry, UnknownKeysOfTheFileAreReported)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        // Server.Unused.Misspelt is the one name expected in the report. The empty
        // Keyboard.Mappings has no entry either but must not be listed, and Server.Video is empty
        // and has a registered key below it.
        Layer layer = Layer::xml("<config><Server><Unused><Known>1</Known><Misspelt>2</Misspelt></Unused>"
                                 "<Keyboard><Mappings/></Keyboard><Video/></Server>"
                                 "<openSSL><server><certificateFile>x</certificateFile></server></openSSL></config>");
        (new ConfigIntValue("Server.Unused.Known", 0, -42, -42, 0, 0))->registerValue(2, false, false, nullptr);
        (new ConfigIntValue("Server.Video.Something", 0, -42, -42, 0, 0))->registerValue(2, false, false, nullptr);
        (new ConfigStringValue("openSSL.server.certificateFile", "", {}, 0, 0))
            ->registerValue(2, false, false, nullptr);
        LogCapture capture("trace");
        KivBaseConfig::logUnusedConfigVars(true);
        const auto texts = capture.channel().texts();
        CHILD_EQ(checks, countContaining(texts, "UNIDENTIFIED CONFIGURATION VALUE: Server.Unused.Misspelt"), 1);
        // Counting the bare prefix proves that no other key of the file was reported.
        CHILD_EQ(checks, countContaining(texts, "UNIDENTIFIED CONFIGURATION VALUE: "), 1);
    });
}

TEST(ConfigRegistry, DumpListsEntriesAndHidesSecrets)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The entries differ in what the dump must show: both bounds, an upper bound alone, a list
        // of allowed values and a secret. The 2 in the flags makes the first one print as exposed.
        auto* ranged = new ConfigIntValue("Server.Dump.Ranged", 5, 1, 10, 2, 0);
        auto* upper = new ConfigIntValue("Server.Dump.Upper", 5, -42, 10, 0, 0);
        auto* choice = new ConfigStringValue("Server.Dump.Choice", "a", {"a", "b"}, 0, 0);
        auto* secret = new ConfigPasswordValue("Server.Dump.Secret", "", 1, 0);
        ranged->registerValue(2, true, false, nullptr);
        upper->registerValue(2, true, false, nullptr);
        choice->registerValue(2, true, false, nullptr);
        secret->registerValue(2, true, false, nullptr);
        // Set before the capture starts, so the lines checked below come from the dump.
        secret->setString("hunter2");
        LogCapture capture("debug");
        KivBaseConfig::dumpVars();
        const auto texts = capture.channel().texts();
        CHILD_EQ(checks, countContaining(texts, "Got Server.Dump.Server.Dump.Ranged 5 5 'exposed' 1"), 1);
        // Expecting exactly one range line shows that the entry with -42 as its lower bound is not
        // printed as a range; it gets the "Max.: 10" line instead.
        CHILD_EQ(checks, countContaining(texts, "  Range [1 to 10]"), 1);
        CHILD_EQ(checks, countContaining(texts, "  Max.: 10"), 1);
        CHILD_EQ(checks, countContaining(texts, "Got Server.Dump.Server.Dump.Choice a a 'not exposed' 0"), 1);
        CHILD_EQ(checks, countContaining(texts, "  Allowed value b"), 1);
        // Value and default are both masked. The last check looks for the secret in all captured
        // lines, not just in this one.
        CHILD_EQ(checks, countContaining(texts, "Got Server.Dump.Server.Dump.Secret *** *** 'not exposed' 0"), 1);
        CHILD_EQ(checks, countContaining(texts, "hunter2"), 0);
    });
}

TEST(ConfigRegistry, EnvironmentLookupFallsBackToTheConfiguration)
{
    config_test::layered();
    LogCapture capture("trace");
    ::setenv("TESSEL_TEST_ENV_LOOKUP", "from-env", 1);
    std::string value;
    // A real environment variable is found first; it is removed again below so that the next step
    // has to use the configuration.
    EXPECT_TRUE(KivBaseConfig::getProgEnvVar("TESSEL_TEST_ENV_LOOKUP", value));
    EXPECT_EQ(value, "from-env");
    ::unsetenv("TESSEL_TEST_ENV_LOOKUP");
    {
        // The fallback key is the variable name behind "system.env.".
        Layer layer = Layer::properties({{"system.env.TESSEL_TEST_ENV_LOOKUP", "from-config"}});
        EXPECT_TRUE(KivBaseConfig::getProgEnvVar("TESSEL_TEST_ENV_LOOKUP", value));
        EXPECT_EQ(value, "from-config");
    }
    EXPECT_FALSE(KivBaseConfig::getProgEnvVar("TESSEL_TEST_ENV_LOOKUP", value));
    // A failed lookup empties the output, so the "from-config" of the call before does not remain.
    EXPECT_EQ(value, "");
    EXPECT_TRUE(capture.channel().contains("Environment variable 'TESSEL_TEST_ENV_LOOKUP' not found"));
}

TEST(ConfigRegistry, ConfigurationFileNames)
{
    // Two layers are stacked in this test. The second replaces the directory alone, so the base
    // name still comes from this one.
    Layer layer =
        Layer::properties({{"application.configDir", "/x/Resources"}, {"application.baseName", "tessel-desk"}});
    EXPECT_EQ(KivBaseConfig::xmlConfigName(), "/x/Resources/tessel-desk.xml") << "a missing / is added";
    Layer slash = Layer::properties({{"application.configDir", "/y/Resources/"}});
    EXPECT_EQ(KivBaseConfig::xmlConfigName(), "/y/Resources/tessel-desk.xml");
    // An empty name falls back to the configured base name, while a given name such as "other"
    // gets the ".xml" ending.
    EXPECT_EQ(KivBaseConfig::getSystemConfigFileName(config_test::layered(), ""), "/y/Resources/tessel-desk.xml");
    EXPECT_EQ(KivBaseConfig::getSystemConfigFileName(config_test::layered(), "other"), "/y/Resources/other.xml");
    // Just the last part of the path is used: "/a/b/usb.ini" becomes "usb.ini" in the home
    // directory and keeps its own ending.
    EXPECT_EQ(KivBaseConfig::getUserConfigFileName(config_test::layered(), "/a/b/usb.ini"),
              Poco::Path::home() + "usb.ini");
    EXPECT_EQ(KivBaseConfig::getUserConfigFileName(config_test::layered(), ""), Poco::Path::home() + "tessel-desk.xml");
}

TEST(ConfigRegistry, ConfigFilesUsedAreReported)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        LogCapture capture("trace");
        // No file has loaded at this point, so the report names the missing file and also says
        // that the start was without one.
        KivBaseConfig::setConfigFileLoadedStatus("/missing.xml", false);
        KivBaseConfig::logConfigFiles();
        CHILD_TRUE(checks, capture.channel().contains("Started without config file"));
        CHILD_TRUE(checks, capture.channel().contains("Config file not found '/missing.xml'"));
        capture.channel().clear();
        KivBaseConfig::setConfigFileLoadedStatus("/found.xml", true);
        KivBaseConfig::logConfigFiles();
        CHILD_TRUE(checks, capture.channel().contains("Config file loaded: '/found.xml'"));
        // One loaded file is enough to drop the general message, even after an earlier file was
        // not found.
        CHILD_FALSE(checks, capture.channel().contains("Started without config file"));
    });
}

TEST(ConfigRegistry, RegistrationAndReadsFromManyThreads)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // 8 threads with 200 rounds create 1600 own entries and 1600 shared ones, but the shared
        // ones have just 200 different keys.
        constexpr int kThreads = 8;
        constexpr int kPerThread = 200;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([t]() {
                for (int i = 0; i < kPerThread; ++i)
                {
                    // Every thread registers its own keys and one shared key.
                    auto* own = new ConfigIntValue("Server.Threads.T" + std::to_string(t) + "_" + std::to_string(i), i,
                                                   -42, -42, 0, 0);
                    own->registerValue(2, false, false, nullptr);
                    // All threads compete for this key. One object per key may end up in the
                    // registry, which the count of 200 below verifies.
                    auto* shared = new ConfigIntValue("Server.Threads.Shared" + std::to_string(i), i, -42, -42, 0, 0);
                    shared->registerValue(2, false, false, nullptr);
                    // No entry with this key is registered, so these calls work on the held-back
                    // values while other threads register.
                    KivBaseConfig::updateConfigEntry("Server.Threads.Late" + std::to_string(i), "1", true);
                    // i / 2 is never above i, so this thread has already tried to register the key
                    // it asks for.
                    KivBaseConfig::getConfigEntry("Server.Threads.Shared" + std::to_string(i / 2));
                }
            });
        }
        // All registrations must be finished before the entries are counted.
        for (auto& thread : threads)
            thread.join();
        int own = 0;
        int shared = 0;
        for (ConfigEntry* entry : KivBaseConfig::configEntries())
        {
            // The prefix ends in "T" and so does not match the "Shared" keys, which are counted
            // apart.
            if (entry->m_key.find("Server.Threads.T") == 0)
                ++own;
            if (entry->m_key.find("Server.Threads.Shared") == 0)
                ++shared;
        }
        CHILD_EQ(checks, own, kThreads * kPerThread);
        CHILD_EQ(checks, shared, kPerThread);
    });
}

TEST(ConfigRegistry, SecondInitInstanceKeepsTheFirstObject)
{
    config_test::layered();
    KivBaseConfig* first = KivBaseConfig::m_baseConfig.load();
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> other(new Poco::Util::LayeredConfiguration);
    // Emptied on purpose: the old StartFrameRate name can be found below only if the next
    // initInstance fills the table again.
    KivBaseConfig::setDeprecatedConfigEntries({});
    // The second call refreshes the tables but keeps the first object and its configuration; the
    // one passed here is not taken over.
    ServerConfig::initInstance(*other);
    EXPECT_EQ(KivBaseConfig::m_baseConfig.load(), first);
    EXPECT_NE(&KivBaseConfig::m_baseConfig.load()->m_config, other.get());
    Layer layer = Layer::xml("<config><Server><Video><StartFrameRate>12</StartFrameRate></Video></Server></config>");
    bool deprecated = false;
    EXPECT_EQ(KivBaseConfig::getCurrentConfigKeyName("Server.Video.Encoding.H264.StartFrameRate", deprecated),
              "Server.Video.StartFrameRate")
        << "the deprecated table is installed again";
    EXPECT_TRUE(deprecated);
}

TEST(ConfigRegistry, HasEnding)
{
    EXPECT_TRUE(hasEnding("index.html", ".html"));
    // An ending longer than the text must give false without reading before its start, while an
    // empty ending matches any text.
    EXPECT_FALSE(hasEnding("x", "abc"));
    EXPECT_TRUE(hasEnding("anything", ""));
    EXPECT_TRUE(hasEnding("", ""));
    EXPECT_FALSE(hasEnding("index.htm", ".html"));
}

TEST(ConfigRegistry, ChangesFromWebThreadsWhileOthersReadTheRegistry)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* text = new ConfigStringValue("Server.Race.Text", "start", {}, 2 | ConfigEntry::FLAG_QUIET, 0);
        text->registerValue(2, false, false, nullptr);
        // The writers stay within 0 to 999, inside this range, so no update is refused for its
        // bounds.
        auto* number = new ConfigIntValue("Server.Race.Number", 1, 0, 1000, 2 | ConfigEntry::FLAG_QUIET, 0);
        number->registerValue(2, false, false, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
        {
            threads.emplace_back([&, t]() {
                for (int i = 0; i < 1500; ++i)
                {
                    std::string message;
                    bool restart = false;
                    bool newSession = false;
                    // t * 10000 + i gives each writer its own numbers, such as 10000 to 11499 for
                    // thread 1, so nearly every call is a real change of the text.
                    KivBaseConfig::updateConfigValue("Server.Race.Text", "value-" + std::to_string(t * 10000 + i),
                                                     message, restart, newSession);
                    KivBaseConfig::updateConfigValue("Server.Race.Number", std::to_string(i % 1000), message, restart,
                                                     newSession);
                }
            });
        }
        std::thread reader([&]() {
            while (!stop)
            {
                ConfigEntry* entry = KivBaseConfig::getConfigEntry("Server.Race.Text");
                const std::string value = entry != nullptr ? entry->toString() : "";
                // A whole value is "start" or begins with "value-". An entry that was not found
                // gives an empty string and is counted as bad too.
                if (value != "start" && value.compare(0, 6, "value-") != 0)
                    ++bad;
                const int n = number->get();
                if (n < 0 || n > 1000)
                    ++bad;
                // The result is dropped; the call is here to read the whole registry while the
                // writers are busy.
                KivBaseConfig::configEntries();
            }
        });
        for (auto& thread : threads)
            thread.join();
        // Set after the writers are joined, so the reader keeps running through all their changes;
        // setting it later than the reader's join would hang the test.
        stop = true;
        reader.join();
        CHILD_EQ(checks, bad.load(), 0);
    });
}
