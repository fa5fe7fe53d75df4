/*
 * Answers a cross-origin sign-in request in stages: the caller's origin is checked first, then the
 * retry lock, then the form fields, and last the token, which KivAuth verifies with the outside
 * service. Success creates a user session whose cookie travels with the reply. Failures after the
 * origin check are mostly thrown and turned into a JSON error by the handlers at the end. Origins
 * are compared in a normalized form, so that spelling differences in the configuration do not
 * matter.
 */
#include "TokenAuthRequestHandler.h"

#include "AuthRequestHandler.h"
#include "KivAuth.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "RestartGuids.h"
#include "SignInReplies.h"
#include "UserSession.h"
#include "WebExceptions.h"
#include "WebRequestChecks.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>

namespace kiv {

ConfigStringValue TokenAuthRequestHandler::s_allowedOrigins("Server.Auth.TesselAuth.AllowedOrigins", "", {}, 1,
                                                            KIV_COMP_AUTH);

namespace {

// "scheme://host[:port]" of a URL, lower case, default ports left out.
std::string originOf(const std::string& text)
{
    try
    {
        const Poco::URI uri(text);
        // Text without a scheme or host, such as the "null" that browsers send for an opaque
        // origin, gives an empty result, which callers treat as no match.
        if (uri.getScheme().empty() || uri.getHost().empty())
            return std::string();
        std::string origin = Poco::toLower(uri.getScheme()) + "://" + Poco::toLower(uri.getHost());
        const bool defaultPort =
            (uri.getScheme() == "https" && uri.getPort() == 443) || (uri.getScheme() == "http" && uri.getPort() == 80);
        if (!defaultPort)
            origin += ":" + std::to_string(uri.getPort());
        return origin;
    }
    catch (const Poco::Exception&)
    {
        // Text that can't be parsed counts as no origin, so one bad entry in the list does not
        // stop the others from being tried.
        return std::string();
    }
}

std::string delayText()
{
    return std::to_string(s_failDelaySec.get());
}

} // namespace

bool TokenAuthRequestHandler::isAllowedOrigin(const std::string& origin)
{
    const std::string wanted = originOf(origin);
    // This must come before the comparisons: a malformed list entry also normalizes to empty text
    // and would otherwise match a malformed origin.
    if (wanted.empty())
        return false;
    // The service's own origin needs no entry in the list; originOf() drops the path of the
    // configured URL.
    if (!KivAuth::s_authTesselAuthURL.get().empty() && originOf(KivAuth::s_authTesselAuthURL.get()) == wanted)
        return true;
    Poco::StringTokenizer allowed(s_allowedOrigins.get(), ", \t",
                                  Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const auto& entry : allowed)
        if (originOf(entry) == wanted)
            return true;
    return false;
}

void TokenAuthRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    const std::string address = request.clientAddress().toString();
    // The answer depends on the caller's origin, so caches must keep them apart.
    response.set("Vary", "Origin");
    const std::string origin = request.get("Origin", "");
    if (origin.empty())
    {
        // Sent before the Access-Control headers are set, as is the refusal below, so a browser
        // does not let the refused page read the answer.
        sendSignInError(response, "Origin header is required");
        return;
    }
    if (!isAllowedOrigin(origin))
    {
        KivLogger::warning("Refused token sign-in from origin '" + origin + "' from " + address);
        sendSignInError(response, "Origin " + origin + " is not allowed");
        return;
    }
    // The exact origin is echoed because browsers reject "*" for requests with credentials. It is
    // set before the work begins, so that the error replies below are readable by the page too.
    response.set("Access-Control-Allow-Origin", origin);
    response.set("Access-Control-Allow-Credentials", "true");
    response.set("Access-Control-Allow-Methods", "POST, GET");
    response.set("Access-Control-Max-Age", "20");

    try
    {
        Poco::Net::HTMLForm form(request, request.stream());
        if (!checkHTTPMethod(request, response, {"POST"}))
            return;
        KivAuth::reloadAuthConfig();
        const std::string key = AuthRequestHandler::signInAddressKey(request);
        // Checked before the outside service is contacted, so a locked address causes no traffic
        // to it.
        if (AuthRequestHandler::signInLocked(key))
            throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");

        std::string requestToken;
        std::string expiresAt;
        std::string error;
        // A missing setting skips the request token and leaves requestToken empty. Without the URL
        // the sign-in is refused further down; without the API key or secret it goes on to the
        // verification.
        if (!KivAuth::s_authTesselAuthURL.inConfigSet())
            KIV_DEBUG("Skipping request for TesselAuth request-token.  Server.Auth.TesselAuth.URL is not defined.");
        else if (!KivAuth::s_authTesselAuthApiKey.inConfigSet() || !KivAuth::s_authTesselAuthApiSecret.inConfigSet() ||
                 KivAuth::s_authTesselAuthApiKey.get().empty() || KivAuth::s_authTesselAuthApiSecret.get().empty())
            KIV_DEBUG("Skipping request for TesselAuth request-token.  Server.Auth.TesselAuth.ApiKey or "
                      "Server.Auth.TesselAuth.ApiSecret is not defined.");
        else
        {
            const KivAuthCode code = KivAuth::fetchTesselAuthRequestToken(requestToken, expiresAt, error);
            // A denial here is about the request token, not the user's token, so it does not count
            // toward the retry lock.
            if (code == AUTH_DENIED)
            {
                KivLogger::notice(error + " from " + address);
                throw TesselAuthException(error);
            }
            if (code == AUTH_CONFIG_ERROR)
                throw ServerConfigException(error);
            if (code == AUTH_SERVICE_ERROR)
                throw TesselAuthException(error);
            if (code != AUTH_ACCEPTED)
                KivLogger::error("Unhandled KivAuthCode 1");
        }

        if (!form.has("username") || !form.has("auth_token"))
            throw Poco::InvalidArgumentException("username and auth_token are required");
        // The name is trimmed before the length checks, so a name of blanks alone is refused as
        // empty. The token is passed on exactly as received.
        const std::string user = Poco::trim(form.get("username"));
        const std::string token = form.get("auth_token");
        if (user.empty())
            throw Poco::InvalidArgumentException("Username can't be empty.");
        // size() counts bytes, not characters: 255 pass and 256 are refused, so a name in UTF-8
        // reaches the limit with fewer letters.
        if (user.size() >= 256)
            throw Poco::InvalidArgumentException("Username must have fewer than 256 characters.");
        if (token.size() >= 256)
            throw Poco::InvalidArgumentException("TesselAuth tokens must have fewer than 256 characters.");
        if (!KivAuth::s_authTesselAuthURL.inConfigSet())
            throw ServerConfigException("Server.Auth.TesselAuth.URL is not defined");

        const KivAuthCode code = KivAuth::verifyTesselAuthToken(user, token, requestToken, error);
        if (code == AUTH_ACCEPTED)
        {
            AuthRequestHandler::resetSignInFailures(key);
            // The two flags are isServerAdmin, here true, and isOSAuthUser, here false. The call
            // adds the session cookie to the response, so it has to come before the reply is sent.
            const std::string id =
                UserSession::createSessionID(user, true, false, request, response, nullptr, ROLE_USER);
            if (s_bSessionMigrationEnabled)
                createSessionRestartID(id, request, response);
            sendSignInSuccess(response);
            return;
        }
        if (code == AUTH_DENIED)
        {
            KivLogger::notice(error + " from " + address);
            // A true result means that this failure reached the limit, so the user reads about the
            // delay instead of the service's error.
            if (AuthRequestHandler::countSignInFailure(key))
                throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");
            throw TesselAuthException(error);
        }
        if (code == AUTH_CONFIG_ERROR)
            throw ServerConfigException(error);
        if (code == AUTH_SERVICE_ERROR)
            throw TesselAuthException(error);
        KivLogger::error("Unhandled KivAuthCode at line 2");
        throw TesselAuthException("Unexpected answer of the authentication service");
    }
    catch (const Poco::TimeoutException& e)
    {
        // Poco::TimeoutException derives from Poco::Exception, so its handler must stand first.
        // The service URL and the reason go to the log; the client gets a general text.
        KivLogger::error("Can't authenticate because server can't connect to TesselAuth authentication service at " +
                         KivAuth::s_authTesselAuthURL.get() + ".  Reason: '" + e.displayText() + "'");
        if (!response.sent())
            sendSignInError(response, "Can't authenticate because server can't connect to TesselAuth authentication "
                                      "service.  Please contact your system administrator for assistance.");
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error(e.displayText() + " from " + address);
        // A reply that has already started can't be replaced by another, hence the check of
        // sent().
        if (!response.sent())
            sendSignInError(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string(e.what()) + " from " + address);
        if (!response.sent())
            sendSignInError(response, e.what());
    }
}

} // namespace kiv
