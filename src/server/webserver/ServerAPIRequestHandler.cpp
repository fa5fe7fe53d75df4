/*
 * Gives API endpoints their common ways to refuse a request, report an exception and check the
 * session. Refusals and exception replies all pass through one function that builds the JSON
 * object and sends it. The two session guards answer the client themselves before returning false,
 * so an endpoint must then stop without writing a reply of its own.
 */
#include "ServerAPIRequestHandler.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>
#include <typeinfo>

namespace kiv {

// The text given here is what name() and what() return. The base class comes first because the
// second exception derives from it.
POCO_IMPLEMENT_EXCEPTION(ServerAPIException, Poco::Exception, "ServerAPI Exception")
POCO_IMPLEMENT_EXCEPTION(ServerAPIAuthDeniedException, ServerAPIException, "ServerAPI Authentication Denied")

std::string apiReplyText(const Poco::JSON::Object& reply)
{
    std::ostringstream text;
    reply.stringify(text);
    return text.str();
}

void sendAPIRefusal(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                    const std::string& error, const std::string& message)
{
    Poco::JSON::Object reply;
    reply.set("success", false);
    reply.set("error", error);
    reply.set("message", message);
    sendJSONServerResponse(response, status, apiReplyText(reply));
}

// For a POCO exception what() is the class's name, such as "ServerAPI Exception", so the reason
// reaches the client through message.
void replyAPIExceptionWithMessage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                  const std::string& path, uint64_t comp, const std::exception& error,
                                  const std::string& message)
{
    compLog(comp, 3, "Error calling " + path + ": " + error.what() + " from " + request.clientAddress().toString());
    // Once the header has gone out, the status can no longer be changed.
    if (response.sent())
        return;
    sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, error.what(), message);
}

void replyAPIException(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       const std::string& path, uint64_t comp, const std::exception& error,
                       const std::string& unexpectedMessage)
{
    // The cast needs the exception's dynamic type, so callers must pass the caught object by
    // reference, not a sliced copy.
    const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&error);
    replyAPIExceptionWithMessage(request, response, path, comp, error,
                                 poco != nullptr ? poco->message() : unexpectedMessage);
}

bool requireSessionWhenSignInOn(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                std::shared_ptr<UserSession>& session)
{
    session.reset();
    if (!authEnabled())
        return true;
    // Zero means the cookie check succeeded; the pointer is tested as well, so true with sign-in
    // on guarantees a session.
    if (UserSession::checkSessionCookie(request, session) == 0 && session)
        return true;
    // Clears whatever the failed check may have stored, so a refused caller holds no session.
    session.reset();
    KivLogger::warning("Can't process request for " + request.getURI() + ": not signed in from " +
                       request.clientAddress().toString());
    sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "Not signed in",
                   "A signed-in session is required.");
    return false;
}

bool requireConfigAdmin(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const Poco::Net::HTMLForm& form, const std::string& title)
{
    std::string reason;
    std::shared_ptr<UserSession> session;
    // The first failing rule supplies the reason. The order matters, since the last test uses the
    // session that the one before it proved non-null. Unlike the guard above, this one refuses
    // when sign-in is off.
    if (!authEnabled())
        reason = "Web sign-in must be enabled for this change.";
    else if (UserSession::checkSessionCookie(request, session) != 0 || !session)
        reason = "User is not signed in.  Please sign out and log in again.";
    else if (session->m_role != ROLE_USER || !session->hasConfigFileAccess())
        reason = "User '" + session->m_userName + "' has no access to the configuration.";
    if (!reason.empty())
    {
        compLog(KIV_COMP_ADVSET, 4, title + " " + reason);
        // The status is 200, so clients must look at "success" to notice the refusal.
        sendAPIRefusal(response, Poco::Net::HTTPResponse::HTTP_OK, title, reason);
        return false;
    }
    // Reached only with an accepted session; the token check's result is passed on unchanged.
    return checkCSRFToken(request, response, form);
}

} // namespace kiv
