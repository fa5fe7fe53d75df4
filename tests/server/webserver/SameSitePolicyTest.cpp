/*
 * Checks whether a browser, judged by its User-Agent text, can be sent SameSite=None, and which
 * attribute setSameSiteOption then gives a cookie. The small builders make agent texts that differ
 * in the version alone, so the rows of a table can sit right at the limits of a rule.
 * shouldSendSameSiteNone is tested as a whole first, then the matchers for single browsers, then
 * the cookie, where the configured mode and HTTPS come in. The mode, the HTTPS switch and the
 * verbose flag are shared by the whole process, so a test that changes them affects those that run
 * after it.
 */
#include "SameSitePolicy.h"

#include "FakeServerExchange.h"
#include "Server.h"
#include "TestSupport.h"
#include "WebTestHelpers.h"

#include <Poco/Net/HTTPCookie.h>

#include <gtest/gtest.h>

#include <string>

using namespace kiv;

namespace {

// One agent text with the expected answer of shouldSendSameSiteNone; the label is printed when the
// row fails.
struct AgentCase
{
    const char* what;
    std::string userAgent;
    bool sendNone;
};

const std::string kSafari1014 = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/605.1.15 (KHTML, like "
                                "Gecko) Version/12.1.2 Safari/605.1.15";
// The same system as kSafari1014, but the text ends right after "like Gecko)". That ending is what
// marks an embedded browser: the table shows that a suffix such as " Extra/1.0" stops the match.
const std::string kEmbedded1014 =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// The blank after the version matters: the table's "Chrome/60.0" at the very end of a text is not
// recognised as Chrome 60 and is therefore sent None.
std::string chrome(const std::string& version)
{
    return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + version +
           " Safari/537.36";
}

// Holds no Chrome or Chromium token, so the UC Browser rule alone decides these rows.
std::string ucBrowser(const std::string& version)
{
    return "Mozilla/5.0 (Linux; U; Android 8.0.0; en-US; Pixel XL Build/OPR3.170623.007) AppleWebKit/534.30 (KHTML, "
           "like Gecko) Version/4.0 UCBrowser/" +
           version + " U3/0.8.0 Mobile Safari/534.30";
}

// The version is written with underscores, as in 12_1_4. The device changes just the first word;
// "CPU iPhone OS" stays for an iPad too.
std::string ios(const std::string& version, const std::string& device)
{
    return "Mozilla/5.0 (" + device + "; CPU iPhone OS " + version +
           " like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/12.0 Mobile/15E148 Safari/604.1";
}

} // namespace

TEST(SameSitePolicy, DecisionByUserAgent)
{
    // Rows come in pairs around the limits. iOS 12 is refused while 11 and 13 are not; Chrome is
    // refused from 51 to 66, so 50 and 67 pass; UC Browser passes from 12.13.2, so 12.13.1 fails,
    // and "12.13" fails for want of a third part. On macOS 10.14 the version is not enough: Safari
    // and the embedded form are refused, Chrome 80 is accepted.
    const AgentCase cases[] = {
        {"empty text matches nothing", "", true},
        {"iPhone iOS 12", ios("12_1_4", "iPhone"), false},
        {"iPad iOS 12", ios("12_0", "iPad"), false},
        {"Chrome on iOS 12",
         "Mozilla/5.0 (iPhone; CPU iPhone OS 12_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
         "like Gecko) CriOS/76.0.3809.123 Mobile/15E148 Safari/605.1",
         false},
        {"iOS 11", ios("11_4", "iPhone"), true},
        {"iOS 13", ios("13_2_3", "iPhone"), true},
        {"macOS 10.14 Safari", kSafari1014, false},
        {"macOS 10.14 Chrome passes step 1",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/80.0.3987.87 "
         "Safari/537.36",
         true},
        {"macOS 10.15 Safari",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/14.0 Safari/605.1.15",
         true},
        {"macOS 10.14 embedded browser", kEmbedded1014, false},
        {"embedded form with a suffix is not embedded", kEmbedded1014 + " Extra/1.0", true},
        {"UC Browser 12.13.2", ucBrowser("12.13.2.1208"), true},
        {"UC Browser 12.14.0", ucBrowser("12.14.0"), true},
        {"UC Browser 13.0.0", ucBrowser("13.0.0"), true},
        {"UC Browser 12.13.1", ucBrowser("12.13.1.1005"), false},
        {"UC Browser 12.12.9", ucBrowser("12.12.9"), false},
        {"UC Browser 11.x", ucBrowser("11.9.8"), false},
        {"UC Browser without a three-part version", ucBrowser("12.13"), false},
        {"Chrome 50", chrome("50.0.2661.102"), true},
        {"Chrome 51", chrome("51.0.2704.106"), false},
        {"Chrome 66", chrome("66.0.3359.181"), false},
        {"Chrome 67", chrome("67.0.3396.99"), true},
        {"Chrome version not followed by a blank", "Mozilla/5.0 Chrome/60.0", true},
        {"Chromium 60", "Mozilla/5.0 (X11; Linux x86_64) Chromium/60.0.3112.78 Safari/537.36", false},
        {"Firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", true},
        {"KivNet without Chromium", "KivNet/14.0.0 (Macintosh)", false},
        {"KivNet with Chromium 55", "KivNet/14.0.0 Chromium/55.0.2883.87 ", false},
        {"KivNet with Chromium 90", "KivNet/14.0.0 Chromium/90.0.4430.0 ", true},
    };
    for (const AgentCase& c : cases)
        EXPECT_EQ(shouldSendSameSiteNone(c.userAgent), c.sendNone) << c.what << ": " << c.userAgent;
}

TEST(SameSitePolicy, SubTests)
{
    EXPECT_TRUE(isIosVersion(12, ios("12_1", "iPhone")));
    // The major version has to be equal, not merely lower or higher: 12_1 is iOS 12 and nothing
    // else.
    EXPECT_FALSE(isIosVersion(13, ios("12_1", "iPhone")));
    EXPECT_TRUE(isMacosxVersion(10, 14, kSafari1014));
    EXPECT_FALSE(isMacosxVersion(10, 15, kSafari1014));
    EXPECT_TRUE(isSafari(kSafari1014));
    EXPECT_FALSE(isSafari(chrome("80.0.1")));
    EXPECT_TRUE(isMacEmbeddedBrowser(kEmbedded1014));
    EXPECT_FALSE(isMacEmbeddedBrowser(kSafari1014));
    EXPECT_TRUE(isUcBrowserVersionAtLeast(12, 13, 2, ucBrowser("12.13.2")));
    EXPECT_FALSE(isUcBrowserVersionAtLeast(12, 13, 2, ucBrowser("12.13.1")));
    EXPECT_TRUE(isChromiumVersionBetween(51, 66, chrome("51.0.1")));
    EXPECT_FALSE(isChromiumVersionBetween(51, 66, chrome("67.0.1")));
    EXPECT_TRUE(isChromiumBased("x Chromium y"));
    EXPECT_TRUE(isKivNet("KivNet/1"));
    EXPECT_FALSE(isKivNet("kivnet/1")) << "case-sensitive";
}

TEST(SameSitePolicy, VersionOutOfRangeIsLoggedAndCountsAsNoMatch)
{
    tessel_test::LogCapture capture("warning");
    // 99999999999 is above 2147483647, the largest 32-bit int, so the digits match the pattern but
    // can't be converted.
    const std::string agent = ios("99999999999_1", "iPhone");
    EXPECT_FALSE(isIosVersion(12, agent));
    EXPECT_TRUE(capture.channel().contains(
        "Can't get iOS version.  One or more values are out of range.  User-agent: " + agent));
    // An unreadable version counts as no match, so the agent is treated like any unknown browser
    // and gets None.
    EXPECT_TRUE(shouldSendSameSiteNone(agent));
}

TEST(SameSitePolicy, VerboseSelfTestLogsDecisions)
{
    tessel_test::LogCapture capture("trace");
    kivSameSiteNoneUnitTest();
    // Both words have to appear, so the self-test must have covered agents of either kind.
    EXPECT_TRUE(capture.channel().contains(" INCOMPATIBLE"));
    EXPECT_TRUE(capture.channel().contains(" ok"));
    // The self-test raises the flag for its own run; left on, it would make later decisions log as
    // well.
    EXPECT_FALSE(verboseKivSameSiteNone.load()) << "the flag is restored";
}

TEST(SameSitePolicy, CookieAttributeByModeAndScheme)
{
    config_test::layered();
    // The mode is a process-wide setting, so the old one is kept here and put back at the end.
    const std::string oldMode = Server::m_cookieSameSite.get();
    const std::string chrome67 = chrome("67.0.3396.99");
    const std::string chrome60 = chrome("60.0.3112.78");
    // Strict and lax are applied whatever the agent or the scheme: Chrome 60 still gets strict,
    // and Chrome 67 gets lax without HTTPS. None needs both HTTPS and an agent that passes, so
    // Chrome 60 over HTTPS and Chrome 67 over HTTP each leave the attribute unspecified.
    const struct
    {
        const char* mode;
        bool https;
        std::string userAgent;
        int expected;
    } cases[] = {
        {"strict", false, chrome60, Poco::Net::HTTPCookie::SAME_SITE_STRICT},
        {"strict", true, chrome60, Poco::Net::HTTPCookie::SAME_SITE_STRICT},
        {"lax", false, chrome67, Poco::Net::HTTPCookie::SAME_SITE_LAX},
        {"lax", true, chrome67, Poco::Net::HTTPCookie::SAME_SITE_LAX},
        {"none", true, chrome67, Poco::Net::HTTPCookie::SAME_SITE_NONE},
        {"none", true, chrome60, Poco::Net::HTTPCookie::SAME_SITE_NOT_SPECIFIED},
        {"none", false, chrome67, Poco::Net::HTTPCookie::SAME_SITE_NOT_SPECIFIED},
    };
    tessel_test::LogCapture capture("debug");
    for (const auto& c : cases)
    {
        web_test::setText(Server::m_cookieSameSite, c.mode);
        web_test::setValue(Server::m_useHTTPS, c.https);
        web_test::FakeServerRequest request("GET", "/", {{"User-Agent", c.userAgent}});
        Poco::Net::HTTPCookie cookie("SID", "x");
        setSameSiteOption(cookie, request);
        EXPECT_EQ(cookie.getSameSite(), c.expected) << c.mode << " https " << c.https << " " << c.userAgent;
    }
    EXPECT_TRUE(capture.channel().contains("Setting SameSite=None"));
    EXPECT_TRUE(capture.channel().contains("Not setting SameSite=None"));

    web_test::setText(Server::m_cookieSameSite, "none");
    web_test::setValue(Server::m_useHTTPS, true);
    // In mode none over HTTPS the agent has to be read, and a request without that header ends in
    // Poco's NotFoundException instead of a guess.
    web_test::FakeServerRequest noAgent("GET", "/");
    Poco::Net::HTTPCookie cookie("SID", "x");
    EXPECT_THROW(setSameSiteOption(cookie, noAgent), Poco::NotFoundException);
    web_test::setText(Server::m_cookieSameSite, oldMode);
}
