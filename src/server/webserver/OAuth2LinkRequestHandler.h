#pragma once
// The first step of the OAuth2 authorization-code sign-in: hands the browser
// the authorization link with a fresh state, and binds that state to the
// browser with a short-lived cookie that the redirect handler checks.

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace Poco {
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Answers a POST with the authorization link for the configured server and
/// client, and sets the state cookie. Holds copies of the settings taken at
/// construction; one object per request, on a request-handler thread.
class OAuth2LinkRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    OAuth2LinkRequestHandler(const std::string& clientID, const std::string& clientSecret, const std::string& host,
                             const std::string& authorizePath, const std::string& redirectPath);
    ~OAuth2LinkRequestHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Only reloads the authentication settings.
    static void initialize();

    /// Name of the cookie that binds a state to the browser that asked for it.
    static const char* const STATE_COOKIE_NAME;
    /// Lifetime of a state and of its cookie, in seconds.
    static constexpr int STATE_LIFETIME_SEC = 300;

    /// The cookie value bound to a state: a keyed hash (HMAC-SHA-256 with a
    /// key of this process), so that only states this server handed out can
    /// ever match a cookie.
    static std::string stateCookieValue(const std::string& state);
    /// Adds the state cookie (HttpOnly, Secure over HTTPS, path cookiePath).
    static void addStateCookie(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               const std::string& state, const std::string& cookiePath);
    /// Adds an expired, empty state cookie for cookiePath.
    static void clearStateCookie(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                 const std::string& cookiePath);
    /// Whether a redirect host is a host name or address with an optional
    /// port: not empty, and none of "/", "\", "?", "#", "&", "@", blanks or
    /// control characters, which would change the link's structure.
    static bool isAcceptableRedirectHost(const std::string& redirectHost);

protected:
    const std::string m_clientID;
    const std::string m_clientSecret; ///< held, not used by this handler
    const std::string m_host;
    const std::string m_authorizePath;
    const std::string m_redirectPath;
};

/// authorizationURL + "?client_id=" + clientID + "&response_type=code&redirect_uri="
/// + redirectURI + "&state=" + a new state (a CSRF token made for key, valid
/// 300 s). Values are inserted as they are. Throws CSRFTokenException when key
/// made too many tokens lately.
std::string createOAuth2Link(std::string key, std::string authorizationURL, std::string clientID,
                             std::string redirectURI);
/// The same, giving the new state too.
std::string createOAuth2Link(std::string key, std::string authorizationURL, std::string clientID,
                             std::string redirectURI, std::string& state);

} // namespace kiv
