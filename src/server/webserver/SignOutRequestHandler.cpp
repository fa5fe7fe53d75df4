#include "SignOutRequestHandler.h"

#include "KivCommonGlobals.h"
#include "KivLogger.h"
#include "RestartGuids.h"
#include "ServerSignOutEvent.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

namespace kiv {

namespace {

// "You signed out in another page.": what the session's pages are told.
constexpr int kSignedOutCode = 212;

/// A client of the session exists or is being admitted: its control socket
/// (browser or native) passed the session check.
bool hadClientSocket(const UserSession& session)
{
    return session.m_connectCount.load() > 0 || session.m_ctrlSocketOpened.load() ||
           session.m_nativeCtrlSocketOpened.load();
}

bool hasNonBlank(const Poco::Net::HTTPServerRequest& request, const std::string& header)
{
    return request.has(header) && !Poco::trim(request.get(header)).empty();
}

} // namespace

bool SignOutRequestHandler::isOwnSignOutRequest(const Poco::Net::HTTPServerRequest& request)
{
    // The browser's own word on where the request comes from; no page can
    // set it. "none" is the address bar or a bookmark; "same-site" is still
    // another origin (another port of this host), whose cookies the browser
    // sends along.
    if (request.has("Sec-Fetch-Site"))
    {
        const std::string site = Poco::toLower(Poco::trim(request.get("Sec-Fetch-Site")));
        return site == "same-origin" || site == "none";
    }
    // Browsers without it: the page that asked must be one of ours. Neither
    // header (a tool, or a browser told to send no referrer) proves nothing.
    if (!hasNonBlank(request, "Origin") && !hasNonBlank(request, "Referer"))
        return false;
    return isSameOrigin(request);
}

void SignOutRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::HTMLForm form(request, request.stream());
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    if (!checkCSRFToken(request, response, form))
        return;
    const bool removed = signout(request, response);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK,
                           removed ? "{\"success\": true}" : "{\"success\": false}");
}

bool SignOutRequestHandler::signout(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const std::string cookieName = getCookieName(WebHub::get().useHTTPS());
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    const auto it = cookies.find(cookieName);
    if (it == cookies.end())
    {
        KivLogger::information("No session ID from " + request.clientAddress().toString());
        return false;
    }
    const std::shared_ptr<UserSession> session = UserSession::lookupUserSession(it->second);
    // 212 also reaches a socket of the session that is still on its way in.
    // The removal ends its restart reconnect too: neither a copy of its
    // reconnect cookie nor a restart brings it back.
    const bool removed = UserSession::removeUserSession(it->second, &request, kSignedOutCode);
    UserSession::removeSessionCookie(cookieName, request, response);
    UserSession::removeSessionCookie(kReconnectCookieName, request, response);
    // A client still connected under the session would keep the desktop
    // after the sign-out: the hub ends every one of them. A session that
    // never opened a control socket has none, and the hub is not bothered.
    if (removed && session && hadClientSocket(*session) &&
        !WebHub::get().addEvent(new ServerSignOutEvent(it->second)))
        KivLogger::error("Server queue refused to end the clients of the signed-out session of " +
                         session->m_userName);
    return removed;
}

} // namespace kiv
