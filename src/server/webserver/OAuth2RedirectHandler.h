#pragma once
// The second step of the OAuth2 authorization-code sign-in: takes the code
// and the state the authorization server sent the browser back with,
// exchanges the code for an access token, asks for the token's user and
// signs that user in.

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <string>

namespace Poco {
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Completes a sign-in whose state was issued to this browser (state cookie)
/// and is used for the first time. Talks to the authorization server over
/// HTTPS only, with the default client TLS context. Holds copies of the
/// settings taken at construction; one object per request, on a
/// request-handler thread.
class OAuth2RedirectHandler : public Poco::Net::HTTPRequestHandler
{
public:
    OAuth2RedirectHandler(const std::string& clientID, const std::string& clientSecret, const std::string& host,
                          const std::string& tokenPath, const std::string& tokenInfoPath);
    ~OAuth2RedirectHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Only reloads the authentication settings.
    static void initialize();

    /// True when stateCookie is the value bound to state (compared in
    /// constant time) and state is an unexpired token, which is then erased:
    /// a state passes once, and only in the browser it was issued to.
    bool isValidState(const std::string& state, const std::string& stateCookie);
    /// Exchanges the code for an access token. Throws
    /// OAuth2AccessTokenResponseException, or the JSON parser's exceptions.
    void fetchAccessToken(Poco::Net::HTTPClientSession* session, const std::string& code, std::string& accessToken);
    /// The user name of the token's "user_id" (<user>@<domain>). Throws
    /// OAuth2TokenInfoResponseException, or the JSON parser's exceptions.
    void fetchTokenInfo(Poco::Net::HTTPClientSession* session, const std::string& accessToken, std::string& userName);
    /// A POST of path with "Authorization: Bearer <token>" and "Accept: application/json".
    void initializeOAuthRequest(const std::string& path, const std::string& token, Poco::Net::HTTPRequest& request);
    /// Reads the reply into body and returns its status.
    int receiveJSONResponse(Poco::Net::HTTPClientSession* session, std::string& body);

    /// Time-out of the requests to the authorization server, in seconds (the
    /// HTTP client's 60 s by default).
    static std::atomic<int> s_timeoutSec;

protected:
    const std::string m_clientID;
    const std::string m_clientSecret;
    const std::string m_host;
    const std::string m_tokenPath;
    const std::string m_tokenInfoPath;
};

} // namespace kiv
