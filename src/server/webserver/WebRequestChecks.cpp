/*
 * Judges web requests by path, method, CSRF token and origin, and strips the path prefix or
 * resource tag from their URI text. The path tests and isSameOrigin just return a verdict, while
 * checkHTTPMethod and checkCSRFToken also send the refusal themselves, so after false their caller
 * must return without writing to the response. Both throw after refusing, so that one catch block
 * logs the reason and answerIfSilent steps in if sending failed. Limits, the prefix and the origin
 * mode are read from WebHub at each call, so a hub must be installed before those functions run.
 */
#include "WebRequestChecks.h"

#include "CSRFTokenException.h"
#include "HTTPMethodNotAllowedException.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "UserSession.h"
#include "WebHub.h"
#include "WebServerResponse.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <set>

namespace kiv {

namespace {

// A failed same-origin test whose reason is logged as one line.
struct OriginMismatch
{
    std::string message;
};

// The separator goes in front of each item once text is no longer empty, so {"GET", "POST"} gives
// "GET, POST" and a single item stays bare.
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        if (!text.empty())
            text += ", ";
        text += item;
    }
    return text;
}

void warnCantProcess(const Poco::Net::HTTPServerRequest& request, const Poco::Exception& e)
{
    KivLogger::warning("Can't process request for " + request.getURI() + ": " + e.displayText() + " from " +
                       request.clientAddress().toString());
}

// A refused request always gets an answer: the caller returns at once.
void answerIfSilent(Poco::Net::HTTPServerResponse& response)
{
    // Once a reply has begun, a second one would corrupt it, so the 500 is sent just when the
    // refusal itself never got out.
    if (response.sent())
        return;
    try
    {
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                               "{\"success\": false, \"error\": \"Can't process request\"}");
    }
    catch (const Poco::Exception& e)
    {
        // The client may be gone already; the failure ends here so that the check can still return
        // false to its caller.
        KivLogger::warning("Can't answer refused request: " + e.displayText());
    }
}

} // namespace

bool isAuthRequired(const Poco::URI& uri)
{
    static const std::set<std::string> kPublicPages = {
        "/",
        "/busy-server.html",
        "/signin.html",
        "/guest-signin.html",
        "/cookie-utils.js",
        "/favicon.ico",
        "/index.html",
        "/jquery-3.5.1.min.js",
        "/jquery-migrate-3.3.1.js",
        "/net-protocol-version.js",
        "/url-params.js",
        "/signin.css",
        "/signin-logo.png",
    };
    // Everything below these folders is public. The trailing "/" matters: "/docs/a.html" matches,
    // "/docs-old/a.html" does not.
    static const char* const kPublicFolders[] = {"/fontawesome/", "/bootstrap/", "/assets/", "/docs/"};
    // Dot segments go first, so that "/docs/../x" is judged as "/x".
    Poco::URI normalized(uri);
    normalized.normalize();
    const std::string path = normalized.getPath();
    if (kPublicPages.count(path) != 0)
        return false;
    for (const char* folder : kPublicFolders)
    {
        // With start position 0, rfind tests the beginning of the path and nowhere else, so
        // "/x/docs/a" still needs a sign-in.
        if (path.rfind(folder, 0) == 0)
            return false;
    }
    // Whatever is not listed needs a sign-in, so a new public page has to be added above.
    return true;
}

bool isMainPage(const Poco::URI& uri)
{
    // The file server resolves dot segments and ignores a trailing "/", so
    // every spelling that reaches the main page's file must count as it, or
    // the client admission would be skipped.
    Poco::URI normalised(uri);
    normalised.normalize();
    std::string path = normalised.getPath();
    // The size test keeps the root path "/" whole. "/x/../tessel-desk.html/" becomes
    // "/tessel-desk.html" and matches.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path == std::string("/") + "tessel-desk.html";
}

bool isSignInPage(const Poco::URI& uri)
{
    // getPath leaves out the query, so "/signin.html?x=1" counts as the sign-in page. The path is
    // compared as it stands, without resolving dot segments.
    const std::string path = uri.getPath();
    return path == "/" || path == std::string("/") + "signin.html";
}

bool serverBusy()
{
    // A negative limit means no limit: no client count is ever too many.
    const int32_t limit = static_cast<int32_t>(WebHub::get().maxClientCount());
    // Busy starts above the limit, not at it: with a limit of 4, four listed clients are not busy
    // and five are. The sign test comes first, so with no limit the client list is not asked for.
    return limit >= 0 && static_cast<int32_t>(WebHub::get().clientListSize()) > limit;
}

bool isEnabledHTTPMethod(const std::string& method)
{
    // The comparison is case-sensitive, as HTTP method names are: "get" is not enabled.
    return method == "GET" || method == "POST" || method == "HEAD";
}

bool checkHTTPMethod(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::vector<std::string>& allowed)
{
    for (const std::string& method : allowed)
    {
        if (request.getMethod() == method)
            return true;
    }
    const std::string list = joined(allowed);
    try
    {
        // HTTP requires a 405 reply to name the permitted methods in Allow, and the header must be
        // set before the reply is sent.
        response.set("Allow", list);
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                               "{\"success\": false, \"error\": \"This resource requires one of these request "
                               "methods: " +
                                   list + "\"}");
        // The reply is already out here; the throw leads to the shared logging below, and
        // answerIfSilent then finds the response sent and adds nothing.
        throw HTTPMethodNotAllowedException("Allowed request methods: " + list);
    }
    catch (const Poco::Exception& e)
    {
        warnCantProcess(request, e);
        answerIfSilent(response);
    }
    return false;
}

bool checkCSRFToken(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                    const Poco::Net::HTMLForm& form)
{
    try
    {
        std::shared_ptr<UserSession> session;
        // Without a session there is no stored token to compare with, so the request passes. True
        // therefore does not prove that the client is signed in; that needs its own check.
        if (UserSession::checkSessionCookie(request, session) != 0 || !session)
            return true;
        // The form field wins over the header: when the form has a CSRFToken, even a wrong or
        // empty one, the header is not looked at.
        std::string token;
        if (form.has("CSRFToken"))
            token = form.get("CSRFToken");
        else if (request.has("CSRFToken"))
            token = request.get("CSRFToken");
        else
        {
            sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                                   "{\"success\": false, \"error\": \"CSRFToken is required\"}");
            throw MissingCSRFTokenException("CSRFToken is required");
        }
        if (token == session->m_csrfToken)
            return true;
        sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                               "{\"success\": false, \"error\": \"CSRFToken is invalid\"}");
        throw InvalidCSRFTokenException("CSRFToken is invalid");
    }
    catch (const Poco::Exception& e)
    {
        warnCantProcess(request, e);
        answerIfSilent(response);
    }
    return false;
}

// Turns a header into an absolute URI, so that a full Origin and a bare Host can be compared part
// by part. A missing or blank header gives false with out empty, which lets the caller try its
// next header. Poco::URI throws on text it can't parse, so callers must be ready for that.
bool getAbsoluteURI(const Poco::Net::HTTPServerRequest& request, const std::string& header, std::string& out)
{
    out.clear();
    if (!request.has(header))
        return false;
    const std::string value = request.get(header);
    if (Poco::trim(value).empty())
        return false;
    if (value.rfind("http:", 0) == 0 || value.rfind("https:", 0) == 0)
        out = Poco::URI(value).toString();
    else
    {
        const std::string scheme = request.secure() ? "https://" : "http://";
        std::string host = value;
        // The client's address family decides this, not the look of the header's text.
        if (request.clientAddress().family() == Poco::Net::SocketAddress::IPv6)
            host = normalizeIPv6Address(host);
        out = Poco::URI(scheme + host).toString();
    }
    return !out.empty();
}

bool isSameOrigin(const Poco::Net::HTTPServerRequest& request)
{
    // Just this exact word turns the check off; any other mode, an empty one included, enforces
    // it.
    if (WebHub::get().sameOriginHeadersMode() == "disabled")
        return true;
    try
    {
        std::string source;
        // Referer is consulted only when Origin is missing or blank; an Origin that is present but
        // different is not rescued by a matching Referer.
        if (!getAbsoluteURI(request, "Origin", source) && !getAbsoluteURI(request, "Referer", source))
            throw Poco::NotFoundException(
                "HTTP Request blocked because Origin and Referer headers are both missing or empty.");
        std::string target;
        if (!getAbsoluteURI(request, "X-Forwarded-Host", target) && !getAbsoluteURI(request, "Host", target))
            throw Poco::NotFoundException(
                "HTTP Request blocked because X-Forwarded-Host and Host headers are both missing or empty.");
        const Poco::URI from(source);
        const Poco::URI to(target);
        if (from.getScheme() == to.getScheme() && from.getHost() == to.getHost() && from.getPort() == to.getPort())
            return true;
        // This type is no Poco exception, so a mismatch gets its own handler and a single log
        // line, apart from the missing-header case.
        throw OriginMismatch{"HTTP Request blocked because Protocol/Host/Port do not match.  protocols: (" +
                             from.getScheme() + ", " + to.getScheme() + "), hosts: (" + from.getHost() + ", " +
                             to.getHost() + "), ports: (" + std::to_string(from.getPort()) + ", " +
                             std::to_string(to.getPort()) + ")"};
    }
    catch (const Poco::NotFoundException& e)
    {
        KivLogger::warning("Can't perform Same Origin Policy check.");
        KivLogger::warning(e.message());
    }
    catch (const OriginMismatch& e)
    {
        KivLogger::warning(e.message);
    }
    catch (...)
    {
        // A header that Poco::URI can't parse ends here too, and the request counts as foreign
        // rather than the exception reaching the caller.
        KivLogger::warning("An unexpected error occurred while validating the Origin of the WebSocket request.");
    }
    return false;
}

bool stripPathPrefix(std::string& uriText)
{
    Poco::URI uri(uriText);
    const std::string path = uri.getPath();
    const std::string prefix = WebHub::get().pathPrefix();
    // On false uriText is left untouched. An empty prefix accepts every path.
    if (!prefix.empty() && path.rfind(prefix, 0) != 0)
        return false;
    // Replacing just the path keeps the query: with the prefix "/desk", "/desk/a.html?x=1" becomes
    // "/a.html?x=1".
    uri.setPath(path.substr(prefix.size()));
    uriText = uri.toString();
    return true;
}

bool stripResourceTag(std::string& uriText)
{
    // With caching off no tag is expected in the URI, so it passes unchanged.
    if (!s_bWebCachingEnabled.get())
        return true;
    // Taken once into a local, so the empty test, the search and the erased length all use the
    // same tag.
    const std::string tag = WebSocketServer::m_resourceTag.load();
    // An empty tag would match at the start of every text.
    if (tag.empty())
        return false;
    const std::string::size_type at = uriText.find(tag);
    if (at == std::string::npos)
        return false;
    // The extra character is the separator after the tag: with the tag "v7", "/v7/app.js" becomes
    // "/app.js". At the end of the text erase stops by itself, so "/v7" becomes "/".
    uriText.erase(at, tag.size() + 1);
    return true;
}

void replyNotAvailable(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // The method is checked before the form is built, so a refused method costs no reading of the
    // body. Each failed check has sent its own answer, hence the bare returns.
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    Poco::Net::HTMLForm form(request, request.stream());
    if (!checkCSRFToken(request, response, form))
        return;
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED,
                           "{\"error\":\"Not available\",\"success\":false}");
}

} // namespace kiv
