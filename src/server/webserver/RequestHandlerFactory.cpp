/*
 * Picks the handler object for each HTTP request. createRequestHandler is one ordered chain of
 * tests, and the first match wins: server state, address lists, parsing of the target, path
 * prefix, method and same-origin check come before any session look-up. Then follow the sign-in
 * endpoints and public pages, and last the resources that depend on the session's role. Moving a
 * test up or down therefore changes who can reach what. mayHaveLongBody makes a separate, earlier
 * decision for uploads and cuts the path the same way as the router.
 */
#include "RequestHandlerFactory.h"

#include "AdvancedSettingsPageHandler.h"
#include "AdvancedSettingsRequestHandler.h"
#include "AuthRequestHandler.h"
#include "ErrorPageRequestHandler.h"
#include "FileDownloadHandler.h"
#include "FileUploadHandler.h"
#include "ForbiddenHandler.h"
#include "GuestAuthRequestHandler.h"
#include "KivAuth.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "LogFileRequestHandler.h"
#include "MainPageRequestHandler.h"
#include "MethodNotAllowedHandler.h"
#include "NotFoundHandler.h"
#include "PageRequestHandler.h"
#include "RDPDisconnectRequestHandler.h"
#include "RHVOAuth2LinkRequestHandler.h"
#include "RHVOAuth2RedirectHandler.h"
#include "RedirectHandler.h"
#include "ResourceTicketRequestHandler.h"
#include "RestartGuids.h"
#include "ServerInfoRequestHandler.h"
#include "ServiceRestartRequestHandler.h"
#include "SessionReConnectHandler.h"
#include "SignOutRequestHandler.h"
#include "TesselAuthException.h"
#include "TokenAuthRequestHandler.h"
#include "UserSession.h"
#include "UsersRequestHandler.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"
#include "WebSocketRequestHandler.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <cassert>
#include <mutex>

namespace kiv {

std::atomic<int> RequestHandlerFactory::s_apiUserErrCnt{0};

namespace {

// Marks an absent header in the log, so that it can be told from one sent empty.
std::string headerOrUndefined(const Poco::Net::HTTPServerRequest& request, const std::string& name)
{
    return request.has(name) ? request.get(name) : std::string("(undefined)");
}

/// Whatever comes while the server ends: a restart or a new start follows
/// as a rule, so the client is told to try again shortly rather than that
/// nothing is here (which a page would take for a sign-out).
class EndingServerHandler : public ErrorPageRequestHandler
{
public:
    EndingServerHandler()
        : ErrorPageRequestHandler(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                                  "The server is ending. Try again in a moment.")
    {
    }
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // Closing the connection makes the client's retry open a new one instead of staying tied
        // to the ending server. Both headers have to be set before handle() answers.
        response.setKeepAlive(false);
        response.set("Retry-After", std::to_string(kEndingRetryAfterSeconds));
        handle(request, response, m_status, m_title);
    }

private:
    static constexpr int kEndingRetryAfterSeconds = 2;
};

// This and the other handlers are returned as plain new objects; by POCO's factory contract the
// caller owns and deletes them.
Poco::Net::HTTPRequestHandler* notFound()
{
    return new NotFoundHandler(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "");
}

Poco::Net::HTTPRequestHandler* forbidden(const std::string& message, bool showSignInPage)
{
    return new ForbiddenHandler(Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "", message, showSignInPage);
}

// The pages the router protects by isAuthRequired; checked once per process.
void checkProtectedPages()
{
    static std::once_flag s_once;
    std::call_once(s_once, []() {
        static const char* const kProtected[] = {
            "/tessel-desk.html",
            "/avc.wasm",
            "/decoder.js",
            "/avc-codec.js",
            "/avc.js",
            "/canvas.js",
            "/bway-wgt.js",
            "/gl-utils.js",
            "/kbm-events.js",
            "/mousewheel.js",
            "/sylvester.js",
            "/util.js",
            "/kivlink.js",
            "/screen-window.js",
            "/rdp-detected.html",
            "/api/advanced-settings",
            "/api/service/restart",
            "/advanced-settings.html",
        };
        for (const char* path : kProtected)
        {
            const bool required = isAuthRequired(Poco::URI(path));
            // A debug build stops here; with NDEBUG the assert vanishes and the critical log entry
            // below is what remains.
            assert(required && "a protected page became public");
            if (!required)
                KivLogger::critical(std::string("Protected page is public: ") + path);
        }
    });
}

// An empty list matches no address, so an unset deny list refuses nobody.
bool addressListed(KivIPNetAddressList& list, const Poco::Net::IPAddress& address)
{
    return !list.empty() && list.matches(address);
}

} // namespace

bool RequestHandlerFactory::mayHaveLongBody(const Poco::Net::HTTPRequest& head)
{
    // The cheap tests come first, so the session is looked up only for a POST to the upload path.
    if (head.getMethod() != Poco::Net::HTTPRequest::HTTP_POST)
        return false;
    std::string uriText = head.getURI();
    try
    {
        stripPathPrefix(uriText);
        stripResourceTag(uriText);
        Poco::URI uri(uriText);
        uri.normalize();
        if (uri.getPath() != "/api/filetransfer/upload")
            return false;
    }
    catch (const Poco::SyntaxException&)
    {
        // A target that doesn't parse gets no long body; createRequestHandler answers it with 400.
        return false;
    }
    // The upload handler checks the session again, fully; this only keeps
    // clients without one from sending more than the front gathers.
    return UserSession::hasLiveSession(head);
}

Poco::Net::HTTPRequestHandler*
RequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& constRequest)
{
    // The session look-ups take the request as POCO hands it to handlers.
    Poco::Net::HTTPServerRequest& request = const_cast<Poco::Net::HTTPServerRequest&>(constRequest);

    // Nothing bypasses the accessible flag and the address lists.
    if (!WebSocketServer::m_accessible)
        return new EndingServerHandler;

    const std::string client = request.clientAddress().toString();
    KIV_COMP_TRACE(KIV_COMP_WEBSVR, "Request from " + client + ": " + request.getMethod() + " " + request.getURI() +
                                        " " + request.getVersion());

    const Poco::Net::IPAddress host = request.clientAddress().host();
    // The deny list is asked first, so an address that is on both lists is refused.
    if (addressListed(s_ipDenyFilterList, host))
        return forbidden("Client access denied", false);
    // An empty allow list admits every address not denied above; once it has an entry, only
    // matching addresses pass.
    if (!s_ipAllowFilterList.empty() && !s_ipAllowFilterList.matches(host))
        return forbidden("Client access not allowed", false);

    std::string uriText = request.getURI();
    bool prefixPresent = false;
    Poco::URI uri;
    try
    {
        // Both calls shorten uriText in place. Whether the prefix was there is only remembered
        // here, because the page assets below are served without it too.
        prefixPresent = stripPathPrefix(uriText);
        stripResourceTag(uriText);
        uri = Poco::URI(uriText);
    }
    catch (const Poco::SyntaxException&)
    {
        // A request target that is no URI is the client's fault: 400, not a
        // server error escaping to the HTTP server.
        KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "Bad request target from " + client);
        return new ErrorPageRequestHandler(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "");
    }
    // Every decision below sees the decoded path without dot segments.
    // A decoded NUL would cut a file name short in the C calls below; it is
    // refused before dot segments could drop it from sight.
    if (uri.getPath().find('\0') != std::string::npos)
        return new ErrorPageRequestHandler(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "");
    // After this, "/x/../api/users" is judged as "/api/users" and can't slip past the path
    // comparisons below.
    uri.normalize();
    const std::string path = uri.getPath();

    // The generated client script lives at one path only.
    static const std::string kServerConfig = "server-config.js";
    // The length test has to come first: for a shorter path the subtraction would wrap around and
    // compare() would throw. "/js/server-config.js" ends here with 404, while "/server-config.js"
    // goes on.
    if (path.size() >= kServerConfig.size() &&
        path.compare(path.size() - kServerConfig.size(), kServerConfig.size(), kServerConfig) == 0 &&
        path != "/" + kServerConfig)
        return notFound();

    // Page assets that error pages reference: served without further checks.
    if (path == "/favicon.ico" || path.rfind("/bootstrap/", 0) == 0)
        return new PageRequestHandler;

    if (!prefixPresent)
    {
        // The text includes the query, so "/" is redirected but "/?a=1" gets 404. The new location
        // is built from the request's own URI: with the prefix "/desk", "/signin.html" leads to
        // "/desk/signin.html".
        const std::string text = uri.toString();
        if (text == "/" || text == "/signin.html" || text == "/tessel-desk.html")
            return new RedirectHandler(WebHub::get().pathPrefix() + request.getURI());
        return notFound();
    }

    if (!isEnabledHTTPMethod(request.getMethod()))
        return new MethodNotAllowedHandler(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "", "");

    // Only POST is tested, and the token sign-in is exempt. A mismatch is logged in every mode but
    // refused only when the mode is "enabled"; otherwise the request goes on.
    if (path != "/auth/token-signin" && request.getMethod() == "POST" && !isSameOrigin(request))
    {
        KivLogger::warning("Blocking request to '" + uri.toString() +
                           "' because CSRF is suspected!  Origin: " + headerOrUndefined(request, "Origin") +
                           ", Referer: " + headerOrUndefined(request, "Referer") +
                           ", X-Forwarded-Host: " + headerOrUndefined(request, "X-Forwarded-Host") +
                           ", Host: " + headerOrUndefined(request, "Host"));
        if (WebHub::get().sameOriginHeadersMode() == "enabled")
            return forbidden("", false);
    }

    // Holds the calling thread in steps of 40 ms until the server leaves the waiting mode.
    // Requests answered above never wait.
    while (WebSocketServer::m_serverMode.load() == WEBSERVER_MODE_WAITING)
        sleepMS(40);

    // The endpoints from here to the RHV redirect are chosen before any session look-up, since a
    // client that is signing in has no session yet. A handler among them that needs one must check
    // it itself.
    if (path == "/auth/signout")
        return new SignOutRequestHandler;
    if (path == "/signout.html")
        return new PageRequestHandler;
    if (path == "/auth/signin")
        return new AuthRequestHandler;
    if (path == "/auth/guest-signin")
        return new GuestAuthRequestHandler;
    if (path == "/auth/token-signin")
    {
        Poco::Net::HTTPRequestHandler* handler = new TokenAuthRequestHandler;
        KivAuth::reloadAuthConfig();
        return handler;
    }
    if (path == "/api/filetransfer/upload")
        return new FileUploadHandler;
    if (path == "/api/filetransfer/download")
        return new FileDownloadHandler;
    if (path == "/svrinfo.html")
        return new ServerInfoRequestHandler;
    if (path == RHVOAuth2LinkRequestHandler::PATH)
        return new RHVOAuth2LinkRequestHandler;
    if (path == RHVOAuth2RedirectHandler::PATH)
        return new RHVOAuth2RedirectHandler;

    checkProtectedPages();

    // Read once, so that all decisions below use the same value even if the setting changes during
    // the request.
    const bool signInOn = s_webAuthenticationEnabled;
    if (!isAuthRequired(uri))
    {
        if (isSignInPage(uri))
        {
            // With sign-in off, or with a session that checks out (0), the sign-in page is
            // pointless and the main page is served in its place.
            std::shared_ptr<UserSession> session;
            if (!signInOn || UserSession::checkSessionCookie(request, session) == 0)
                return new MainPageRequestHandler;
        }
        return new PageRequestHandler;
    }

    std::shared_ptr<UserSession> session;
    if (signInOn)
    {
        // 0 lets the request go on; 1 ends in 403 with the sign-in page and 2 in an exception,
        // unless the reconnect case below applies first.
        const int result = UserSession::checkSessionCookie(request, session);
        if (result == 1 || result == 2)
        {
            const std::string text = uri.toString();
            // The main page without a session is deliberately not logged.
            if (isMainPage(uri))
            {
            }
            else if (text == "/api/users")
            {
                // The count is loaded, passed to brokerWarningEnabled and stored back; the answer
                // decides between a log entry and a mere trace line.
                int count = s_apiUserErrCnt.load();
                const bool warn = KivAuth::brokerWarningEnabled(count);
                s_apiUserErrCnt.store(count);
                if (warn)
                    KivLogger::information("Resource '" + text + "' requested without a session ID from " + client);
                else
                    KIV_TRACE("Rejecting broker access from " + client);
            }
            else
                KivLogger::information("Resource '" + text + "' requested without a session ID from " + client);

            // This has to stand before the refusal below: a main-page request without a session
            // can still reconnect while the previous restart GUID is valid. A false or zero result
            // of validateReconnectCookie counts as success here.
            if (s_bSessionMigrationEnabled && isMainPage(uri) && prevRGUIDStillValid() &&
                !validateReconnectCookie(request))
            {
                KivLogger::information("Validated reconnection request successfully: " + text);
                return new SessionReConnectHandler;
            }
            if (result == 1)
                return forbidden("", true);
            throw TesselAuthException("internal error", 0);
        }
    }

    // From here on, sign-in being on implies a session, on which the broker branch relies when it
    // reads session->m_sessionID.
    if (signInOn && !session)
        throw TesselAuthException("Can't find authenticated session", 0);
    // With sign-in off the role stays ROLE_UNDEFINED, which is why the tests below pair the role
    // with signInOn.
    const UserRole role = session ? session->m_role : ROLE_UNDEFINED;

    // This must precede the broker branch below, which would otherwise end the broker's session
    // before its one permitted resource is served.
    if (role == ROLE_BROKER || role == ROLE_USER || !signInOn)
    {
        if (path == "/api/users")
            return new UsersRequestHandler;
    }
    // A broker asking for anything but "/api/users" loses its session and gets 403.
    if (signInOn && role == ROLE_BROKER)
    {
        UserSession::removeUserSession(session->m_sessionID, nullptr);
        return forbidden("Broker credetials can't be used to connect from remote clients", false);
    }
    // The administration page goes with the API it uses, and says why where
    // that API would refuse: also to a guest, who would otherwise find nothing.
    if (path == AdvancedSettingsPageHandler::kPath)
        return new AdvancedSettingsPageHandler;
    // For a guest these paths have no special meaning and fall through to the page handler at the
    // end.
    if (role == ROLE_USER || !signInOn)
    {
        if (path == "/api/advanced-settings")
            return new AdvancedSettingsRequestHandler;
        if (path == "/api/service/restart")
            return new ServiceRestartRequestHandler;
        if (path == "/server-log.html" || path == "/service-log.html")
            return new LogFileRequestHandler;
    }
    // Brokers are already dealt with, so only a role that is neither guest nor user gets here; it
    // is refused rather than treated as a guest.
    if (signInOn && role != ROLE_GUEST && role != ROLE_USER)
    {
        KivLogger::critical(std::string("Undefined UserRole found in ") + __FILE__);
        return notFound();
    }
    if (path == "/auth/rdp-disconnect")
        return new RDPDisconnectRequestHandler;
    if (path == "/resource-ticket")
        return new ResourceTicketRequestHandler;
    // Matches "/ws/" anywhere in the path, not just at its start.
    if (path.find("/ws/") != std::string::npos)
        return new WebSocketRequestHandler;
    // Whatever is left is treated as a file request; it gets here only with a guest or user
    // session, or with sign-in off.
    return new PageRequestHandler;
}

} // namespace kiv
