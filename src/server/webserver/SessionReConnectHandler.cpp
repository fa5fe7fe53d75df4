/*
 * Turns a reconnect cookie into a fresh web session without asking for a password. handleRequest
 * looks up the user and rights stored for the cookie, checks the cookie against the client's
 * address, creates the session and its new cookie, then checks the old cookie a second time before
 * redirecting to the main page. A missing or rejected cookie leads to the sign-in page, and an
 * exception to a JSON error.
 */
#include "SessionReConnectHandler.h"

#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "RestartGuids.h"
#include "UserSession.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include <sstream>

namespace kiv {

namespace {

// Errors travel with HTTP status 200; the "success" field is what marks the failure.
void sendError(Poco::Net::HTTPServerResponse& response, const std::string& text)
{
    Poco::JSON::Object reply;
    reply.set("error", text);
    reply.set("success", false);
    std::ostringstream out;
    reply.stringify(out);
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_OK, out.str());
}

} // namespace

void SessionReConnectHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    const std::string address = request.clientAddress().toString();
    try
    {
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        const auto it = cookies.find(kReconnectCookieName);
        if (it == cookies.end())
        {
            response.redirect("signin.html", Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
            return;
        }
        const std::string rid = it->second;
        // These look-ups run before the cookie is checked; their results are used only after
        // checkClientToken has accepted it.
        const std::string user = getUserName(rid);
        const bool admin = getIsConfigFileUser(rid);
        const bool osUser = getIsOSAuthUser(rid);
        const bool advanced = s_advancedSettingsEnabled;
        if (!checkClientToken(address, rid))
        {
            response.redirect("signin.html", Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
            return;
        }
        const std::string id =
            UserSession::createSessionID(user, admin, advanced && osUser, request, response, nullptr, ROLE_USER);
        // The new session keeps the cookie it came from: its sign-out ends
        // that one too.
        createSessionRestartID(id, request, response, rid);
        // A sign-out that ended the cookie while the session was made wins:
        // the session goes again, with the cookies of this reply.
        if (!checkClientToken(address, rid))
        {
            UserSession::removeUserSession(id, &request);
            // Without this the browser would store cookies for the session just removed.
            response.erase("Set-Cookie");
            response.redirect("signin.html", Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
            return;
        }
        response.redirect("tessel-desk.html", Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so its handler has to come first;
        // displayText also carries the message, where what() gives just the exception's name.
        KivLogger::error(e.displayText() + " from " + address);
        if (!response.sent())
            sendError(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string(e.what()) + " from " + address);
        if (!response.sent())
            sendError(response, e.what());
    }
}

} // namespace kiv
