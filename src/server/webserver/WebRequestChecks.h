#pragma once
// The checks that run on a request before a handler does its work (same
// origin, methods, CSRF token, whether a path needs sign-in) and the removal
// of the path prefix and the resource tag from a request URI. Free functions
// without state; any handler thread.

#include <string>
#include <vector>

namespace Poco {
class URI;
namespace Net {
class HTMLForm;
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Whether the URI's path needs a signed-in user. Public are a fixed list of
/// pages and the folders "/fontawesome/", "/bootstrap/", "/assets/" and
/// "/docs/" at the start of the path (dot segments removed first).
bool isAuthRequired(const Poco::URI& uri);
/// The path is exactly "/tessel-desk.html".
bool isMainPage(const Poco::URI& uri);
/// The path is exactly "/" or "/signin.html".
bool isSignInPage(const Poco::URI& uri);
/// More clients than "Server.MultiUser.MaxClientCount".
bool serverBusy();
/// "GET", "POST" and "HEAD" exactly.
bool isEnabledHTTPMethod(const std::string& method);

/// True when the method is one of allowed; else answers 405 (with "Allow")
/// and returns false.
bool checkHTTPMethod(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::vector<std::string>& allowed);
/// True when the request has no valid session or carries its session's
/// token (form field, else header "CSRFToken"); else answers 400 or 403 and
/// returns false.
bool checkCSRFToken(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                    const Poco::Net::HTMLForm& form);
/// A POST endpoint whose feature this build lacks: the method and CSRF checks
/// as for any form, then 501 with "Not available".
void replyNotAvailable(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

/// Whether the request's Origin (else Referer) names the scheme, host and
/// port of its X-Forwarded-Host (else Host); always true when
/// "Server.Security.SameOriginHeaders" is "disabled". Logs why not.
bool isSameOrigin(const Poco::Net::HTTPServerRequest& request);
/// An absolute URI text made from one header; false when the header is
/// missing or blank. Raises Poco::SyntaxException for a value that is no URI.
bool getAbsoluteURI(const Poco::Net::HTTPServerRequest& request, const std::string& header, std::string& out);

/// Removes "Server.PathPrefix" from the front of the URI's path; true when it
/// was there (or is empty), false (text unchanged) otherwise.
bool stripPathPrefix(std::string& uriText);
/// Removes the resource tag and the one character after it; true when web
/// caching is off (text unchanged) or the tag was found.
bool stripResourceTag(std::string& uriText);

} // namespace kiv
