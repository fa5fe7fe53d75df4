#include "SignOutRequestHandler.h"

#include "KivCommonGlobals.h"
#include "KivLogger.h"
#include "RestartGuids.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/NameValueCollection.h>

namespace kiv {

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
    const bool removed = UserSession::removeUserSession(it->second, &request);
    UserSession::removeSessionCookie(cookieName, request, response);
    UserSession::removeSessionCookie(kReconnectCookieName, request, response);
    return removed;
}

} // namespace kiv
