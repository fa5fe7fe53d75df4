/*
 * Sends the browser on to the main page when sign-in is off or its cookie names a live session,
 * and otherwise answers 403 with the error page.
 */
#include "MainPageRequestHandler.h"

#include "ErrorPageRequestHandler.h"
#include "UserSession.h"
#include "WebServerResponse.h"

#include <memory>

namespace kiv {

using Poco::Net::HTTPResponse;

void MainPageRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    std::shared_ptr<UserSession> session;
    // With sign-in off the cookie isn't looked at; otherwise both a zero result and a non-null
    // session are needed.
    if (!authEnabled() || (UserSession::checkSessionCookie(request, session) == 0 && session))
    {
        response.redirect("tessel-desk.html", HTTPResponse::HTTP_FOUND);
        return;
    }
    sendHTMLServerResponse(request, response, HTTPResponse::HTTP_FORBIDDEN,
                           ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTP_FORBIDDEN));
}

} // namespace kiv
