// The network settings: port defaulting, HTTPS, path prefix, the address
// filters and their live change, SameSite and same-origin modes. Settings
// that settle once per process are checked in a fresh child process.

#include "ServerTestSupport.h"

#include "KivBaseConfig.h"
#include "KivIPNetAddressList.h"
#include "webserver/KivAuth.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Util/XMLConfiguration.h>

#include <sstream>

#include <cstdlib>
#include <iostream>

using namespace kiv;
using namespace server_test;

namespace {

/// Adds the settings as a configuration file layer (keys like "Server.Port").
void addLayer(const std::vector<std::pair<std::string, std::string>>& values)
{
    // A new layer for each call, so the keys of one call form one unit within the configuration.
    Poco::AutoPtr<Poco::Util::XMLConfiguration> layer(new Poco::Util::XMLConfiguration);
    // Gives the layer a root element under which the keys are placed.
    std::istringstream empty("<config/>");
    layer->load(empty);
    for (const auto& value : values)
        layer->setString(value.first, value.second);
    // Poco searches layers with lower priority numbers first, so -100 puts these values ahead of
    // layers with higher numbers. The cast shares ownership, which keeps the layer alive after
    // this function returns.
    configuration().add(layer.cast<Poco::Util::AbstractConfiguration>(), -100, true);
}

/// Runs in a death-test child: exits 0 when the check holds, else 1.
[[noreturn]] void exitWith(bool ok)
{
    // _Exit runs neither destructors nor exit handlers, so nothing on the way out can change the
    // result that the parent reads from the exit code.
    std::_Exit(ok ? 0 : 1);
}

} // namespace

// Port 0 stands for the usual port of the protocol. Both the value and the declared default have
// to become 80 when HTTPS is off.
TEST(NetworkSettingsDeathTest, PortZeroBecomesEightyWithoutHttps)
{
    // In this style the child starts the test program anew and runs just this test. It therefore
    // begins with settings that no other test has settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent judges the exit code alone. The child's line on stderr is there for gtest to show
    // when the check fails.
    EXPECT_EXIT(
        {
            addLayer({{"Server.Secure", "false"}, {"Server.Port", "0"}});
            const bool ok = Server::configureNetInstanceBase();
            std::cerr << "ok=" << ok << " port=" << Server::m_port.get()
                      << " default=" << Server::m_port.defaultValueStr() << " https=" << Server::useHTTPS()
                      << " cfg=" << configuration().getString("Server.Port", "?") << std::endl;
            exitWith(ok && Server::m_port.get() == 80 && Server::m_port.defaultValueStr() == "80" &&
                     !Server::useHTTPS());
        },
        ::testing::ExitedWithCode(0), "");
}

// The counterpart with HTTPS on: port 0 has to become 443 in the value and in the declared
// default.
TEST(NetworkSettingsDeathTest, PortZeroBecomes443WithHttps)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An HTTPS start needs a key and a certificate, so the child first creates a self-signed pair
    // with the openssl program. If that can't be run, the child exits with 1 and the test fails.
    // The console channel sends the server's log to stderr, where gtest can show it.
    EXPECT_EXIT(
        {
            tessel_test::TempDir dir;
            const std::string key = dir.file("key.pem");
            const std::string cert = dir.file("cert.pem");
            const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                        "-keyout " +
                                        key + " -out " + cert + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0)
                exitWith(false);
            static tessel_test::LogCapture capture("debug");
            Poco::Logger::get("KIV").setChannel(new Poco::ConsoleChannel(std::cerr));
            addLayer({{"Server.Secure", "true"},
                      {"Server.Port", "0"},
                      {"openSSL.server.privateKeyFile", key},
                      {"openSSL.server.certificateFile", cert}});
            const bool ok = Server::configureNetInstanceBase();
            exitWith(ok && Server::m_port.get() == 443 && Server::m_port.defaultValueStr() == "443" &&
                     Server::useHTTPS());
        },
        ::testing::ExitedWithCode(0), "");
}

// Shows that a given port is not replaced by a default, and that the settings are read once per
// process.
TEST(NetworkSettingsDeathTest, ExplicitPortAndPrefixAreKeptOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Setting the port to 9000 between the calls exposes a second read, which would bring back
    // 8443 from the layer. The prefix loses its outer spaces, the doubled slashes and the last
    // slash: " //www//path/ " becomes "/www/path".
    EXPECT_EXIT(
        {
            addLayer({{"Server.Secure", "false"}, {"Server.Port", "8443"}, {"Server.PathPrefix", " //www//path/ "}});
            const bool first = Server::configureNetInstanceBase();
            Server::m_port.set(9000);
            const bool second = Server::configureNetInstanceBase(); // runs once: changes nothing
            exitWith(first && second && Server::m_port.get() == 9000 && Server::m_pathPrefix.get() == "/www/path");
        },
        ::testing::ExitedWithCode(0), "");
}

// A prefix that can't be used makes the call return false instead of starting with a changed or
// missing one.
TEST(NetworkSettingsDeathTest, InvalidPrefixStopsTheStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The capture is created before the settings are read, since the message is logged during that
    // call. The text is compared literally, including the plus sign.
    EXPECT_EXIT(
        {
            tessel_test::LogCapture capture("debug");
            addLayer({{"Server.Secure", "false"}, {"Server.Port", "8080"}, {"Server.PathPrefix", "/a?b"}});
            const bool ok = Server::configureNetInstanceBase();
            exitWith(!ok && capture.channel().contains("Can't start server.  Configuration setting for "
                                                       "Server.PathPrefix ('/a?b') + is not a valid URI path."));
        },
        ::testing::ExitedWithCode(0), "");
}

// The stored prefix and the served one may differ until a restart: the first is what the next
// start reads, the second is what the running server uses.
TEST(NetworkSettingsDeathTest, ARunTimePrefixChangeWaitsForTheNextStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "other//" is normalised before it is stored, so "/other" is kept while "/desk" is still
    // served, and the restart flag is set. The two refused texts must change neither value. The
    // message checked at the end comes from the last call, where the quote is the third character.
    EXPECT_EXIT(
        {
            addLayer({{"Server.Secure", "false"}, {"Server.Port", "8080"}, {"Server.PathPrefix", "/desk"}});
            bool ok = Server::configureNetInstanceBase();
            std::string message;
            bool restart = false;
            bool newSession = false;
            const bool changed =
                KivBaseConfig::updateConfigValue("Server.PathPrefix", "other//", message, restart, newSession, true);
            // Stored as the next start will read it, served as this one began.
            ok = ok && changed && restart && Server::m_pathPrefix.get() == "/other" &&
                 Server::servedPathPrefix() == "/desk";
            // A text the next start would refuse never gets stored.
            const bool refused =
                !KivBaseConfig::updateConfigValue("Server.PathPrefix", "/a?b", message, restart, newSession, true);
            const bool refusedScript = !KivBaseConfig::updateConfigValue(
                "Server.PathPrefix", "/x';document.title='pwned';'", message, restart, newSession, true);
            exitWith(ok && refused && refusedScript &&
                     message.find("Server.PathPrefix holds ''' at position 3") != std::string::npos &&
                     Server::m_pathPrefix.get() == "/other" && Server::servedPathPrefix() == "/desk");
        },
        ::testing::ExitedWithCode(0), "");
}

// A wrong value for this setting ends the process instead of returning an error.
TEST(NetworkSettingsDeathTest, IllegalSameOriginModeEndsWith78)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "Enabled" fails because of its capital letter; the declared default is "enabled". The exit
    // has to come from inside configureNetInstance: if the call returned, exitWith(false) would
    // give 1 instead of 78.
    EXPECT_EXIT(
        {
            addLayer({{"Server.Secure", "false"},
                      {"Server.Port", "8080"},
                      {"Server.Security.SameOriginHeaders", "Enabled"}});
            Server::configureNetInstance();
            exitWith(false);
        },
        ::testing::ExitedWithCode(78), "");
}

// An allow list that was asked for but yields no network must stop the start. Going on would mean
// running without the wanted restriction.
TEST(NetworkSettingsDeathTest, AllowListWithoutUsableEntryStopsTheStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The single entry is no address, so nothing usable remains, and the call has to report this
    // by its result and in the log.
    EXPECT_EXIT(
        {
            tessel_test::LogCapture capture("debug");
            addLayer({{"Server.Secure", "false"},
                      {"Server.Port", "8080"},
                      {"Server.Security.IPAllowList", "not-an-address"}});
            const bool ok = Server::configureNetInstance();
            exitWith(!ok && capture.channel().contains("Can't load IP allow list not-an-address"));
        },
        ::testing::ExitedWithCode(0), "");
}

// Loads both lists in one start and checks addresses inside and outside each of them.
TEST(NetworkSettingsDeathTest, AddressListsLoadAtStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            addLayer({{"Server.Secure", "false"},
                      {"Server.Port", "8080"},
                      {"Server.Security.IPAllowList", "10.0.0.0/8, 192.168.1.5"},
                      {"Server.Security.IPDenyList", "10.9.0.0/16, nonsense, 10.8.0.0/16"}});
            Server::configureNetInstance();
            exitWith(s_ipAllowFilterList.matches(Poco::Net::IPAddress("10.1.2.3")) &&
                     !s_ipAllowFilterList.matches(Poco::Net::IPAddress("11.1.2.3")) &&
                     s_ipDenyFilterList.matches(Poco::Net::IPAddress("10.9.1.1")) &&
                     s_ipDenyFilterList.matches(Poco::Net::IPAddress("10.8.1.1")) &&
                     !s_ipDenyFilterList.matches(Poco::Net::IPAddress("10.1.1.1")));
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs the normalisation directly, without starting a server, so no child process is needed.
TEST(NetworkSettings, PathPrefixNormalisation)
{
    configuration();
    struct Row
    {
        const char* input;
        // The expected result of the call; false means the text is refused.
        bool ok;
        // Null in the refused rows, where the text left behind is not checked.
        const char* expected;
    };
    // Accepted rows show the clean-up, such as "  //a//b//  " becoming "/a/b". Dots are allowed
    // within a name, so "..x" passes, but a segment that is exactly "." or ".." is refused.
    // Percent escapes and bytes beyond ASCII are refused too, as the two bytes after "caf" show.
    const Row rows[] = {
        {"www/path/", true, "/www/path"},
        {"  //a//b//  ", true, "/a/b"},
        {"/", true, ""},
        {"", true, ""},
        {"/a?b", false, nullptr},
        {"/a#b", false, nullptr},
        {"/a%20b", false, nullptr},
        {"http://host/a", false, nullptr}, // ":" is no plain path character
        {"/A-z_0.9~/x.y", true, "/A-z_0.9~/x.y"},
        {"/.well-known/..x", true, "/.well-known/..x"},
        {"/x';document.title='pwned';'", false, nullptr},
        {"/a\"b", false, nullptr},
        {"/a<b", false, nullptr},
        {"/a b", false, nullptr},
        {"/a\\b", false, nullptr},
        {"/a\nb", false, nullptr},
        {"/caf\xC3\xA9", false, nullptr},
        {"/a/./b", false, nullptr},
        {"/a/..", false, nullptr},
        {"..", false, nullptr},
        {"/.", false, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.input);
        // The call rewrites its argument in place, so it gets a copy of the table text.
        std::string text = row.input;
        // New for each row, so a message from an earlier row can't satisfy the check that a
        // refusal gives a reason.
        std::string error;
        EXPECT_EQ(Server::normalizePathPrefix(text, error), row.ok);
        if (row.ok)
        {
            EXPECT_EQ(text, row.expected);
        }
        else
        {
            EXPECT_FALSE(error.empty());
        }
    }
    std::string error;
    std::string script = "/x';document.title='pwned';'";
    // The position counts from 1: in "/x'" the quote has index 2 and is reported as 3.
    ASSERT_FALSE(Server::normalizePathPrefix(script, error));
    EXPECT_EQ(error, "Invalid URI path prefix.  Configuration setting: Server.PathPrefix holds ''' at position 3; it "
                     "may hold only ASCII letters, digits, '-', '_', '.' and '~' in segments separated by '/' "
                     "(example: '/www/path').");
    std::string dots = "/a/../b";
    // This text holds allowed characters only, so the refusal comes from the segment rule and has
    // its own message.
    ASSERT_FALSE(Server::normalizePathPrefix(dots, error));
    EXPECT_EQ(error, "Invalid URI path prefix.  Configuration setting: Server.PathPrefix must not hold the segment "
                     "'..' (example: '/www/path').");
    // The slash and 2046 letters make 2047 characters, the longest prefix that is accepted.
    std::string justFits = "/" + std::string(2046, 'a');
    EXPECT_TRUE(Server::normalizePathPrefix(justFits, error));
    // One letter more gives 2048 characters, and the limit is "less than 2048".
    std::string tooLong = "/" + std::string(2047, 'a');
    EXPECT_FALSE(Server::normalizePathPrefix(tooLong, error));
    EXPECT_EQ(error, "URI path prefix is too long.  Change configuration setting: Server.PathPrefix to be less than "
                     "2048 characters.");
}

// With "auto" the mode follows the auth URL; a fixed mode is returned as it stands.
TEST(NetworkSettings, SameSiteMode)
{
    configuration();
    setSetting(Server::m_cookieSameSite, std::string("auto"));
    setSetting(KivAuth::s_authTesselAuthURL, std::string(""));
    EXPECT_EQ(Server::getCookieSameSite(), "strict");
    setSetting(KivAuth::s_authTesselAuthURL, std::string("https://auth.example"));
    // A configured external auth URL turns "auto" from "strict" into "none".
    EXPECT_EQ(Server::getCookieSameSite(), "none");
    setSetting(Server::m_cookieSameSite, std::string("lax"));
    // The auth URL is still set here, so this shows that the fixed mode wins over it.
    EXPECT_EQ(Server::getCookieSameSite(), "lax");
    // These settings are shared by the whole process, so both are put back for the tests that
    // follow.
    setSetting(Server::m_cookieSameSite, std::string("auto"));
    setSetting(KivAuth::s_authTesselAuthURL, std::string(""));
}

// Changes the filters in the running process. The steps build on each other: each starts from the
// lists that the one before left behind.
TEST(NetworkSettings, LiveChangeOfAddressListsNeverOpensTheFilter)
{
    tessel_test::LogCapture capture("debug");
    configuration();
    bool restart = false;
    bool newSession = false;
    std::string value = "10.0.0.0/8";
    ASSERT_TRUE(Server::reregisterDownloadConfigValue("Server.Security.IPAllowList", value, restart, newSession));
    EXPECT_TRUE(s_ipAllowFilterList.matches(Poco::Net::IPAddress("10.1.2.3")));
    // An address outside the network shows that the filter restricts and does not simply match
    // everything.
    EXPECT_FALSE(s_ipAllowFilterList.matches(Poco::Net::IPAddress("172.16.0.1")));

    // A text without a usable entry is refused; the old filter stays.
    value = "garbage";
    // The refusal has to come before the old filter is dropped, or the server would be left
    // without one.
    EXPECT_FALSE(Server::reregisterDownloadConfigValue("Server.Security.IPAllowList", value, restart, newSession));
    EXPECT_TRUE(capture.channel().contains("Can't load IP allow list garbage"));
    // The setting keeps its old text as well, so the stored value and the active filter still
    // agree.
    EXPECT_EQ(Server::m_ipAllowListString.value(), "10.0.0.0/8");
    EXPECT_FALSE(s_ipAllowFilterList.matches(Poco::Net::IPAddress("172.16.0.1")));
    EXPECT_TRUE(s_ipAllowFilterList.matches(Poco::Net::IPAddress("10.1.2.3")));

    value = "192.168.0.0/16";
    // The lists are separate: setting the deny list leaves the allow list as it was.
    ASSERT_TRUE(Server::reregisterDownloadConfigValue("Server.Security.IPDenyList", value, restart, newSession));
    EXPECT_TRUE(s_ipDenyFilterList.matches(Poco::Net::IPAddress("192.168.3.4")));
    // A bad token in the middle keeps the networks after it blocked.
    value = "1.2.3.4, nonsense, 5.6.7.8";
    // Unlike an allow list without any usable entry, this text is accepted, because two of its
    // three entries can be used.
    ASSERT_TRUE(Server::reregisterDownloadConfigValue("Server.Security.IPDenyList", value, restart, newSession));
    EXPECT_TRUE(s_ipDenyFilterList.matches(Poco::Net::IPAddress("1.2.3.4")));
    EXPECT_TRUE(s_ipDenyFilterList.matches(Poco::Net::IPAddress("5.6.7.8")));
    // A new text replaces the list instead of adding to it, so the network from the step before no
    // longer matches.
    EXPECT_FALSE(s_ipDenyFilterList.matches(Poco::Net::IPAddress("192.168.3.4")));
    // An empty deny list means no deny filter.
    value = "";
    ASSERT_TRUE(Server::reregisterDownloadConfigValue("Server.Security.IPDenyList", value, restart, newSession));
    EXPECT_EQ(s_ipDenyFilterList.toString(), "");
    value = "";
    // Also clears the allow list, which would otherwise stay in force for later tests in this
    // process.
    ASSERT_TRUE(Server::reregisterDownloadConfigValue("Server.Security.IPAllowList", value, restart, newSession));
    EXPECT_EQ(s_ipAllowFilterList.toString(), "");
    EXPECT_TRUE(capture.channel().contains("Updating Server.Security.IPAllowList to "));
    // The lists concern the server alone, so changing them must not be announced to the clients.
    EXPECT_FALSE(capture.channel().contains("Updating clients, value for Server.Security"));
}

// Pins defaults and limits as declared, so a changed declaration shows up here.
TEST(NetworkSettings, SettingsAreDeclaredWithTheirLimits)
{
    configuration();
    EXPECT_EQ(Server::m_maxClientCount.defaultValueStr(), "6");
    // The lower limit has to admit -1, the value that lifts the client limit.
    EXPECT_EQ(Server::m_maxClientCount.getRangeMin(), -1);
    // The default and the upper limit are both 6, so the setting can lower the number of clients
    // or lift the limit with -1, but not name a larger number.
    EXPECT_EQ(Server::m_maxClientCount.getRangeMax(), 6);
    EXPECT_EQ(Server::m_muMaxInviteTime.getRangeMin(), 12);
    EXPECT_EQ(Server::m_muMaxInviteTime.getRangeMax(), 14400);
    EXPECT_EQ(Server::m_localCursorInterval.defaultValueStr(), "40");
    EXPECT_EQ(Server::m_sameOriginHeadersMode.defaultValueStr(), "enabled");
    // The choices are matched with case, and a refused text is reported by the result. This is the
    // same value that ends the start with 78 when it comes from the configuration.
    EXPECT_FALSE(Server::m_sameOriginHeadersMode.setString("Enabled"));
    EXPECT_FALSE(Server::m_cookieSameSite.setString("always"));
    EXPECT_EQ(Server::m_port.m_key, "Server.Port");
    EXPECT_EQ(Server::m_useHTTPS.defaultValueStr(), "true");
}
