/*
 * Decides whether a request gets the administration page or a 403 page that gives the reason. With
 * sign-in on, a session whose role is not ROLE_USER is refused first; any other request is judged
 * by accessRefusal, the same check the settings API runs, so the two agree. A refusal with an
 * empty title lets the base class serve the page; otherwise the reason is logged and sent.
 */
#include "AdvancedSettingsPageHandler.h"

#include "AdvancedSettingsRequestHandler.h"
#include "ErrorPageRequestHandler.h"
#include "KivCompToken.h"
#include "UserSession.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <memory>

namespace kiv {

const char* const AdvancedSettingsPageHandler::kPath = "/advanced-settings.html";

void AdvancedSettingsPageHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response)
{
    // Both branches below fill this in, and its title alone decides: a refusal without a title
    // would serve the page.
    AdvancedSettingsRequestHandler::Refusal refusal;
    std::shared_ptr<UserSession> session;
    // A guest's session may carry configuration access (the guest-access
    // switch), but the settings API is never routed to a guest: neither is its page.
    if (authEnabled() && UserSession::checkSessionCookie(request, session) == 0 && session &&
        session->m_role != ROLE_USER)
        refusal = {"Can't view advanced settings.",
                   "User '" + session->m_userName + "' has no access to the configuration.", 4};
    else
        refusal = AdvancedSettingsRequestHandler::accessRefusal(request);
    if (refusal.title.empty())
    {
        PageRequestHandler::handleRequest(request, response);
        return;
    }
    compLog(KIV_COMP_ADVSET, refusal.level, refusal.title + " " + refusal.message);
    ErrorPageRequestHandler::sendPage(request, response, [&] {
        sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                               ErrorPageRequestHandler::getErrorPageHTML(Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                                                                         refusal.title, refusal.message));
    });
}

} // namespace kiv
