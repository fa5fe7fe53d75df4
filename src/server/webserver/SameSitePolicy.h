#pragma once
// The SameSite attribute of the server's cookies, and the browser test behind
// it: some browsers mishandle SameSite=None, so the attribute is left off for
// them when the configured mode is "none".

#include <atomic>
#include <string>

namespace Poco {
namespace Net {
class HTTPCookie;
class HTTPServerRequest;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Puts the configured SameSite mode on the cookie. Mode "none" is set only
/// over HTTPS and for browsers that handle it; raises Poco::NotFoundException
/// when that test needs a "User-Agent" header the request lacks.
void setSameSiteOption(Poco::Net::HTTPCookie& cookie, const Poco::Net::HTTPServerRequest& request);

// Browser tests by User-Agent text. None throws: a failed test logs a
// warning and answers false.
bool shouldSendSameSiteNone(std::string userAgent);
bool isSameSiteNoneIncompatible(std::string userAgent);
bool hasWebKitSameSiteBug(std::string userAgent);
bool dropsUnrecognizedSameSiteCookies(std::string userAgent);
bool isIosVersion(int major, std::string userAgent);
bool isMacosxVersion(int major, int minor, std::string userAgent);
bool isSafari(std::string userAgent);
bool isMacEmbeddedBrowser(std::string userAgent);
bool isUcBrowser(std::string userAgent);
bool isUcBrowserVersionAtLeast(int major, int minor, int build, std::string userAgent);
bool isChromiumBased(std::string userAgent);
bool isChromiumVersionBetween(int minMajor, int maxMajor, std::string userAgent);
bool isKivNet(std::string userAgent);

/// While set, shouldSendSameSiteNone logs each decision (debug) and its
/// sub-answers (trace). Only the self-test sets it.
extern std::atomic<bool> verboseKivSameSiteNone;
/// Runs the decision over User-Agent texts of common browsers with the
/// verbose log on; checks nothing.
void kivSameSiteNoneUnitTest();

} // namespace kiv
