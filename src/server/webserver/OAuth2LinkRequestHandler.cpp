/*
 * Starts a sign-in by giving the browser a link to the authorization server and a cookie tied to
 * the same state. A request passes the method and CSRF checks, then its redirect host is vetted, a
 * state is created and put into the link, and the keyed hash of that state goes into the cookie.
 * The cookie helpers are static because the redirect handler uses the same hash and the same
 * clearing code when the browser returns. The hash key is shared by all requests of the process.
 */
#include "OAuth2LinkRequestHandler.h"

#include "CSRFTokens.h"
#include "KivAuth.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "SameSitePolicy.h"
#include "SignInReplies.h"
#include "WebRequestChecks.h"
#include "WebHub.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace kiv {

const char* const OAuth2LinkRequestHandler::STATE_COOKIE_NAME = "kiv-oauth2-state";

namespace {

// Key of the state cookie's hash; a new one with every process, which ends
// flows in progress at a restart (their states are gone from the store anyway).
const std::array<unsigned char, 32>& stateCookieKey()
{
    // A function-local static is initialized once, even when several request threads arrive
    // together, so they all hash with the same key.
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> bytes{};
        kivRandomBytes(bytes.data(), bytes.size());
        return bytes;
    }();
    return key;
}

// The redirect comes back as a cross-site navigation, possibly a cross-site
// POST, which carries only SameSite=None cookies. The cookie holds nothing
// usable without its state, so None is safe here; browsers that mishandle
// None get no attribute (their default), as the session cookie's policy does.
// Without TLS browsers refuse None, and Lax is the closest that works.
void setStateCookieSameSite(Poco::Net::HTTPCookie& cookie, const Poco::Net::HTTPServerRequest& request)
{
    if (!WebHub::get().useHTTPS())
        cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_LAX);
    else if (shouldSendSameSiteNone(request.get("User-Agent", "")))
        cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_NONE);
}

// Keeps everything up to and including the last slash: "/auth/redirect" gives "/auth/", and a path
// without a slash gives "/". The redirect handler cuts its own request path the same way, and the
// two results must agree, or the browser won't send or drop the cookie as intended.
std::string directoryOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
}

} // namespace

OAuth2LinkRequestHandler::OAuth2LinkRequestHandler(const std::string& clientID, const std::string& clientSecret,
                                                   const std::string& host, const std::string& authorizePath,
                                                   const std::string& redirectPath)
    : m_clientID(clientID), m_clientSecret(clientSecret), m_host(host), m_authorizePath(authorizePath),
      m_redirectPath(redirectPath)
{
}

OAuth2LinkRequestHandler::~OAuth2LinkRequestHandler() = default;

void OAuth2LinkRequestHandler::initialize()
{
    KivAuth::reloadAuthConfig();
}

// The result depends only on the state and the process key, so the redirect handler can compute it
// again instead of storing it. SHA-256 yields 32 bytes, which become 64 hex characters and need no
// quoting in a cookie.
std::string OAuth2LinkRequestHandler::stateCookieValue(const std::string& state)
{
    const auto& key = stateCookieKey();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(state.data()), state.size(), digest, &length) == nullptr)
        throw Poco::RuntimeException("Can't hash the OAuth2 state");
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(digest, digest + length));
}

void OAuth2LinkRequestHandler::addStateCookie(const Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response, const std::string& state,
                                              const std::string& cookiePath)
{
    Poco::Net::HTTPCookie cookie(STATE_COOKIE_NAME, stateCookieValue(state));
    cookie.setPath(cookiePath);
    cookie.setHttpOnly(true);
    // The same 300 seconds as the state itself, so the cookie doesn't outlast what it vouches for.
    cookie.setMaxAge(STATE_LIFETIME_SEC);
    cookie.setSecure(WebHub::get().useHTTPS());
    setStateCookieSameSite(cookie, request);
    response.addCookie(cookie);
}

// A browser replaces a cookie only when name and path match, so cookiePath must equal the one
// given to addStateCookie. The other attributes are set the same way as there.
void OAuth2LinkRequestHandler::clearStateCookie(const Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response, const std::string& cookiePath)
{
    Poco::Net::HTTPCookie cookie(STATE_COOKIE_NAME, "");
    cookie.setPath(cookiePath);
    cookie.setHttpOnly(true);
    // Zero makes the browser drop the cookie at once; a negative age in POCO would mean a session
    // cookie instead.
    cookie.setMaxAge(0);
    cookie.setSecure(WebHub::get().useHTTPS());
    setStateCookieSameSite(cookie, request);
    response.addCookie(cookie);
}

bool OAuth2LinkRequestHandler::isAcceptableRedirectHost(const std::string& redirectHost)
{
    if (redirectHost.empty())
        return false;
    for (const char c : redirectHost)
    {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20
        // limit; the cast keeps them apart from control characters. "desk:8443" passes, while
        // "desk/x" stops at the slash.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '&' || c == '@')
            return false;
    }
    return true;
}

void OAuth2LinkRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    KIV_TRACE("OAuth2LinkRequestHandler::handleRequest()");
    // Refreshes the shared settings only; the client and host values in the members were copied at
    // construction and stay as they are for this request.
    KivAuth::reloadAuthConfig();
    try
    {
        Poco::Net::HTMLForm form(request, request.stream());
        // When a check returns false the handler leaves at once and writes nothing itself. The
        // method comes first, so the CSRF check runs for POST requests only.
        if (!checkHTTPMethod(request, response, {"POST"}))
            return;
        if (!checkCSRFToken(request, response, form))
            return;
        const std::string authorizationURL = "https://" + m_host + m_authorizePath;
        if (!form.has("redirectHost"))
            throw Poco::InvalidArgumentException("Argument 'redirectHost' is required");
        const std::string redirectHost = form.get("redirectHost");
        // The host goes into the link unencoded; refuse what would change its structure.
        if (!isAcceptableRedirectHost(redirectHost))
            throw Poco::InvalidArgumentException("Argument 'redirectHost' must be a host name with an optional port");
        const std::string redirectURI = "https://" + redirectHost + m_redirectPath;
        // The address without the port, so that tokens made over several connections from one
        // client count towards the same limit.
        const std::string key = request.clientAddress().host().toString();
        std::string state;
        const std::string link = createOAuth2Link(key, authorizationURL, m_clientID, redirectURI, state);
        // The cookie is a header, so it has to be added before the reply with the link goes out.
        addStateCookie(request, response, state, directoryOf(m_redirectPath));
        sendSignInSuccessWith(response, "uri", link);
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Error creating OAuth2 link: " + e.displayText() + " from " +
                         request.clientAddress().toString());
        // Once a reply has begun, a second one can't be sent; the error is then only logged.
        if (!response.sent())
            sendSignInError(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("Error creating OAuth2 link: ") + e.what() + " from " +
                         request.clientAddress().toString());
        if (!response.sent())
            sendSignInError(response, e.what());
    }
}

std::string createOAuth2Link(std::string key, std::string authorizationURL, std::string clientID,
                             std::string redirectURI, std::string& state)
{
    // The caller gets the state through the reference because it must derive the cookie from
    // exactly the value that ends the link.
    state = createCSRFToken(key, OAuth2LinkRequestHandler::STATE_LIFETIME_SEC);
    return authorizationURL + "?client_id=" + clientID + "&response_type=code&redirect_uri=" + redirectURI +
           "&state=" + state;
}

std::string createOAuth2Link(std::string key, std::string authorizationURL, std::string clientID,
                             std::string redirectURI)
{
    // The state is dropped here, so a caller of this overload can't set the matching cookie unless
    // it takes the state out of the link.
    std::string state;
    return createOAuth2Link(std::move(key), std::move(authorizationURL), std::move(clientID), std::move(redirectURI),
                            state);
}

} // namespace kiv
