/*
 * Chooses the SameSite attribute for a cookie from the configured mode and, for "none", from the
 * browser's User-Agent text. The decision is a tree of small tests: two groups of known browser
 * faults at the top, and below them product and version tests that each run a regular expression
 * over the whole text. Version tests and plain pattern tests share two helpers that turn an
 * exception into a warning and false. The only shared state is the atomic flag for verbose
 * logging, so the tests can run on several threads at once.
 */
#include "SameSitePolicy.h"

#include "KivLogger.h"
#include "WebHub.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/RegularExpression.h>

#include <stdexcept>
#include <vector>

namespace kiv {

std::atomic<bool> verboseKivSameSiteNone{false};

namespace {

// Matches the pattern anywhere in the text; the captures (whole match first)
// when at least `needed` came back, else an empty list. Compiled per call.
std::vector<std::string> matchCaptures(const char* pattern, const std::string& text, int needed)
{
    // An invalid pattern throws here; the callers' handlers deal with it.
    Poco::RegularExpression expression(pattern);
    std::vector<std::string> captures;
    const int count = expression.split(text, 0, captures);
    // Callers pass one more than the number of groups they read, as the whole match is element 0:
    // a pattern with three numbers needs 4. A list that is not empty can then be indexed without
    // further checks.
    if (count < needed || static_cast<int>(captures.size()) < needed)
        captures.clear();
    return captures;
}

int toInt(const std::string& text)
{
    std::size_t used = 0;
    const int value = std::stoi(text, &used, 10);
    // std::stoi stops at the first character that is no digit, so "12x" would pass as 12;
    // comparing the used length rejects it. A number too large for int has already raised
    // std::out_of_range.
    if (used != text.size())
        throw std::invalid_argument(text);
    return value;
}

// The shared failure handling of the version tests.
template <typename Body>
bool versionTest(const char* what, const char* convertText, const char* rangeText, const std::string& userAgent,
                 Body body)
{
    try
    {
        // What false means depends on the caller. A failed iOS test counts as "not that version",
        // which favours sending None, while a failed UC Browser test counts as "too old", which
        // leaves the attribute off.
        return body();
    }
    catch (const Poco::RegularExpressionException&)
    {
        KivLogger::warning(std::string("Can't get ") + what +
                           ".  RegularExpressionException.  User-agent: " + userAgent);
    }
    catch (const std::invalid_argument&)
    {
        KivLogger::warning(std::string("Can't get ") + what + ".  " + convertText + ".  User-agent: " + userAgent);
    }
    catch (const std::out_of_range&)
    {
        KivLogger::warning(std::string("Can't get ") + what + ".  " + rangeText + ".  User-agent: " + userAgent);
    }
    catch (...)
    {
        KivLogger::warning(std::string("Can't get ") + what + ".  Unexpected error.  User-agent: " + userAgent);
    }
    return false;
}

// The shared failure handling of the plain pattern tests.
bool patternTest(const char* pattern, const char* what, const std::string& userAgent)
{
    try
    {
        // Needs only the whole match, so one element is enough and groups in the pattern are
        // ignored.
        return !matchCaptures(pattern, userAgent, 1).empty();
    }
    catch (...)
    {
        KivLogger::warning(std::string("Can't test for ") + what + ".  Unexpected error.  User-agent: " + userAgent);
    }
    return false;
}

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

} // namespace

// The comparisons are case-sensitive, and a mode that is none of the three leaves the cookie as it
// came. For "none", HTTPS is tested before the header is read, so a request without a User-Agent
// raises nothing over plain HTTP. Browsers that enforce the rule accept SameSite=None only on
// Secure cookies, which need HTTPS.
void setSameSiteOption(Poco::Net::HTTPCookie& cookie, const Poco::Net::HTTPServerRequest& request)
{
    const std::string mode = WebHub::get().cookieSameSite();
    if (mode == "strict")
        cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_STRICT);
    else if (mode == "lax")
        cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_LAX);
    else if (mode == "none")
    {
        // NameValueCollection::get raises NotFoundException for a missing header.
        if (WebHub::get().useHTTPS() && shouldSendSameSiteNone(request.get("User-Agent")))
        {
            KIV_DEBUG("Setting SameSite=None");
            cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_NONE);
        }
        else
            KIV_DEBUG("Not setting SameSite=None");
    }
    else
        KivLogger::critical("Undefined value for Server.Security.SameSite found");
}

// The answer is computed once, before and apart from the logging, so the verbose flag cannot
// change it.
bool shouldSendSameSiteNone(std::string userAgent)
{
    const bool incompatible = isSameSiteNoneIncompatible(userAgent);
    if (verboseKivSameSiteNone.load(std::memory_order_relaxed))
    {
        KIV_DEBUG(userAgent + (incompatible ? " INCOMPATIBLE" : " ok"));
        // Runs every test again, each compiling its pattern anew, which is why this stays behind
        // the flag.
        KIV_TRACE(std::string("  WebKit SameSite bug: ") + yesNo(hasWebKitSameSiteBug(userAgent)) +
                  ", drops unrecognized SameSite: " + yesNo(dropsUnrecognizedSameSiteCookies(userAgent)) +
                  ", iOS 12: " + yesNo(isIosVersion(12, userAgent)) + ", macOS 10.14: " +
                  yesNo(isMacosxVersion(10, 14, userAgent)) + ", Safari: " + yesNo(isSafari(userAgent)) +
                  ", Mac embedded: " + yesNo(isMacEmbeddedBrowser(userAgent)) +
                  ", UC Browser: " + yesNo(isUcBrowser(userAgent)) +
                  ", Chromium: " + yesNo(isChromiumBased(userAgent)) + ", KivNet: " + yesNo(isKivNet(userAgent)));
    }
    return !incompatible;
}

bool isSameSiteNoneIncompatible(std::string userAgent)
{
    return hasWebKitSameSiteBug(userAgent) || dropsUnrecognizedSameSiteCookies(userAgent);
}

// On iOS 12 the version alone decides, because browsers there share the system's WebKit. On macOS
// 10.14 only Safari and embedded web views use it, so Chrome on the same system is not affected.
bool hasWebKitSameSiteBug(std::string userAgent)
{
    return isIosVersion(12, userAgent) ||
           (isMacosxVersion(10, 14, userAgent) && (isSafari(userAgent) || isMacEmbeddedBrowser(userAgent)));
}

bool dropsUnrecognizedSameSiteCookies(std::string userAgent)
{
    // UC Browser is judged by its own version alone, whatever Chromium version its text may also
    // name. 12.13.1 is below 12.13.2 and gives true.
    if (isUcBrowser(userAgent))
        return !isUcBrowserVersionAtLeast(12, 13, 2, userAgent);
    // A KivNet text that names no Chromium counts as dropping the cookie. With
    // "Chromium/90.0.4430.0 " the major version 90 lies outside 51 to 66, so the result is false
    // and None may be sent.
    if (isKivNet(userAgent))
        return !isChromiumBased(userAgent) || isChromiumVersionBetween(51, 66, userAgent);
    return isChromiumBased(userAgent) && isChromiumVersionBetween(51, 66, userAgent);
}

bool isIosVersion(int major, std::string userAgent)
{
    return versionTest("iOS version", "Can't convert one or more values to integer",
                       "One or more values are out of range", userAgent, [&]() {
                           // The group takes digits right after "OS ", so in "CPU iPhone OS 12_0
                           // like Mac OS X" it captures 12; the later "OS X" has no digit there
                           // and cannot match.
                           const auto captures =
                               matchCaptures("\\(iP.+; CPU .*OS (\\d+)[_\\d]*.*\\) AppleWebKit\\/", userAgent, 2);
                           return !captures.empty() && toInt(captures[1]) == major;
                       });
}

bool isMacosxVersion(int major, int minor, std::string userAgent)
{
    return versionTest("Mac OS X version", "Can't convert one or more values to integer",
                       "One or more values are out of range", userAgent, [&]() {
                           // Captures the first two numbers and skips the rest: "10_14_6" gives 10
                           // and 14. Both must be equal to the arguments, so this is no "at least"
                           // test.
                           const auto captures = matchCaptures(
                               "\\(Macintosh;.*Mac OS X (\\d+)_(\\d+)[_\\d]*.*\\) AppleWebKit\\/", userAgent, 3);
                           return !captures.empty() && toInt(captures[1]) == major && toInt(captures[2]) == minor;
                       });
}

bool isSafari(std::string userAgent)
{
    try
    {
        // Chrome's text also contains "Safari/", so that word alone proves nothing. "Version/"
        // must come before it, and Chromium-based browsers that send both are ruled out by the
        // second test.
        return !matchCaptures("Version\\/.* Safari\\/", userAgent, 1).empty() && !isChromiumBased(userAgent);
    }
    catch (...)
    {
        KivLogger::warning("Can't test for Safari browser.  Unexpected error.  User-agent: " + userAgent);
    }
    return false;
}

bool isMacEmbeddedBrowser(std::string userAgent)
{
    // Anchored at both ends: an embedded view's text stops after "(KHTML, like Gecko)", whereas
    // Safari and Chrome append product names and so do not match.
    return patternTest("^Mozilla\\/[\\.\\d]+ \\(Macintosh;.*Mac OS X [_\\d]+\\) AppleWebKit\\/[\\.\\d]+ "
                       "\\(KHTML, like Gecko\\)$",
                       "Mac Embedded browser", userAgent);
}

bool isUcBrowser(std::string userAgent)
{
    return patternTest("UCBrowser\\/", "UC Browser", userAgent);
}

bool isUcBrowserVersionAtLeast(int major, int minor, int build, std::string userAgent)
{
    return versionTest("UC Browser version", "Can't convert one or more values to integer",
                       "One or more values are out of range", userAgent, [&]() {
                           const auto captures =
                               matchCaptures("UCBrowser\\/(\\d+)\\.(\\d+)\\.(\\d+)[\\.\\d]* ", userAgent, 4);
                           // Without a three-part version followed by a blank the answer is false,
                           // which the caller treats as an old browser.
                           if (captures.empty())
                               return false;
                           const int m = toInt(captures[1]);
                           const int n = toInt(captures[2]);
                           const int b = toInt(captures[3]);
                           // Compares from the most significant part down. Against 12.13.2,
                           // 12.13.1 fails on the build, 12.14.0 passes on the minor number and
                           // 13.0.0 on the major number alone.
                           if (m == major)
                               return n == minor ? b >= build : n > minor;
                           return m > major;
                       });
}

bool isChromiumBased(std::string userAgent)
{
    return patternTest("Chrom(e|ium)", "Chromium based browser", userAgent);
}

bool isChromiumVersionBetween(int minMajor, int maxMajor, std::string userAgent)
{
    return versionTest("Chromium version", "Can't convert to integer", "Value out of range", userAgent, [&]() {
        // Takes the major version of the first "Chrom..." product whose version is followed by a
        // blank: "Chrome/66.0.3359.181 Safari" gives 66. No match answers false, the same as a
        // version outside the range.
        const auto captures = matchCaptures("Chrom[^ \\/]+\\/(\\d+)[\\.\\d]* ", userAgent, 2);
        if (captures.empty())
            return false;
        const int version = toInt(captures[1]);
        // Both limits are included: for 51 to 66, version 66 is inside and 67 is not.
        return minMajor <= version && version <= maxMajor;
    });
}

bool isKivNet(std::string userAgent)
{
    return patternTest("KivNet\\/", "KivNet", userAgent);
}

void kivSameSiteNoneUnitTest()
{
    // By the rules above, iOS 12, both macOS 10.14 texts, Chrome 66 and UC Browser 12.13.1 come
    // out incompatible and the other five ok. The last text ends with a blank because the Chromium
    // version pattern requires one.
    static const char* const kAgents[] = {
        "Mozilla/5.0 (iPhone; CPU iPhone OS 12_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/12.0 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (iPad; CPU OS 13_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/13.0.3 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/12.1.2 Safari/605.1.15",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/605.1.15 (KHTML, like Gecko)",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/66.0.3359.181 Safari/537.36",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
        "Mozilla/5.0 (Linux; U; Android 8.0.0; en-US; Pixel XL Build/OPR3.170623.007) AppleWebKit/534.30 "
        "(KHTML, like Gecko) Version/4.0 UCBrowser/12.13.1.1005 U3/0.8.0 Mobile Safari/534.30",
        "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
        "KivNet/14.0.0 Chromium/90.0.4430.0 ",
    };
    // The flag is process-wide, so decisions for requests on other threads are logged too until
    // the earlier value is put back.
    const bool before = verboseKivSameSiteNone.exchange(true);
    for (const char* agent : kAgents)
        shouldSendSameSiteNone(agent);
    verboseKivSameSiteNone.store(before);
}

} // namespace kiv
