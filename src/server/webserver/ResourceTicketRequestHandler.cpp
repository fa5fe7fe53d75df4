/*
 * Answers a ticket request by checking method and CSRF token, storing a new ticket and returning
 * its token and path as JSON. The ticket is bound to the caller's web session when sign-in is on
 * and the cookie check finds one. Exceptions on the way are logged and turned into a JSON failure
 * reply. A request that gets past the two checks, or fails with a standard exception, ends by
 * sweeping the store, which keeps it from filling with unused tickets.
 */
#include "ResourceTicketRequestHandler.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "ResourceTicket.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <sstream>

namespace kiv {

using Poco::Net::HTTPResponse;

namespace {

// JSON objects keep their members in alphabetical order.
std::string toJSON(const Poco::JSON::Object& object)
{
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Failures go out with status 200, so a client must read "success" rather than the HTTP status.
// Nothing is sent when a response has already started, for example when sending the success reply
// itself threw.
void replyFailure(Poco::Net::HTTPServerResponse& response, const std::string& error)
{
    if (response.sent())
        return;
    Poco::JSON::Object reply;
    reply.set("error", error);
    reply.set("success", false);
    try
    {
        sendJSONServerResponse(response, HTTPResponse::HTTP_OK, toJSON(reply));
    }
    catch (...)
    {
        // The connection is gone; nothing more can be told.
    }
}

} // namespace

void ResourceTicketRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                 Poco::Net::HTTPServerResponse& response)
{
    KIV_COMP_DEBUG(KIV_COMP_WEBSVR, "WSS: Received resource-ticket request for " + request.getURI());
    const std::string client = request.clientAddress().toString();
    try
    {
        // The form is parsed first because the CSRF check needs it; a parsing exception lands in
        // the handlers below.
        Poco::Net::HTMLForm form(request, request.stream());
        if (!checkHTTPMethod(request, response, {"POST"}))
            return;
        if (!checkCSRFToken(request, response, form))
            return;
        // The ticket opens a socket for the session that asked for it only.
        std::string sessionID;
        std::shared_ptr<UserSession> session;
        // With sign-in off the cookie is not examined and the session id stays empty.
        if (authEnabled() && UserSession::checkSessionCookie(request, session) == 0 && session)
            sessionID = session->m_sessionID;
        const std::string token = createKivNonce();
        // Only the path is kept: "/a/b?x=1" yields "/a/b". A missing "uri" field or a malformed
        // URI throws here, before anything is stored.
        const std::string path = Poco::URI(form.get("uri")).getPath();
        const Poco::Timestamp issued;
        // Stored before the reply is sent, so the token is already known to the store when the
        // browser receives it.
        storeResourceTicket(std::make_unique<ResourceTicket>(path, token, resourceTicketExpiry(issued), sessionID));

        Poco::JSON::Object reply;
        reply.set("success", true);
        reply.set("token", token);
        reply.set("uri", path);
        sendJSONServerResponse(response, HTTPResponse::HTTP_OK, toJSON(reply));
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Error creating ResourceTicket: " + e.displayText() + " from " + client);
        replyFailure(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("Error creating ResourceTicket: ") + e.what() + " from " + client);
        replyFailure(response, e.what());
    }
    sweepResourceTickets(Poco::Timestamp());
}

} // namespace kiv
