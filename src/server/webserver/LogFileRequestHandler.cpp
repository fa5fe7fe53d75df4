/*
 * Answers a request for a log with the file's text as an escaped HTML page. handleRequest passes a
 * row of gates before it reads the file: the method, the viewer switch, the log file's presence,
 * the user's rights when sign-in is on, then the rights of the server process. After the method
 * check, a failed gate goes through refuse, which logs it and sends the error page. Exceptions
 * become a 500 page unless a response has already gone out.
 */
#include "LogFileRequestHandler.h"

#include "ErrorPageRequestHandler.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "OSGroupChecks.h"
#include "OSSession.h"
#include "UserSession.h"
#include "WebRequestChecks.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>
#include <Poco/Util/Application.h>

#include <memory>

namespace kiv {

using Poco::Net::HTTPResponse;

// Here it only fills the advice in the refusal texts; access itself is decided by hasLogFileAccess
// and processCanReadLogFiles.
const char* const LogFileRequestHandler::kLogGroup = "tdx-wheel";

namespace {

// The result is used only in advice to the user, so an empty string is good enough when the
// directory is not known.
std::string configDirectory()
{
    try
    {
        return Poco::Util::Application::instance().config().getString("application.configDir", "");
    }
    catch (const Poco::Exception&)
    {
        // No application object (the server library embedded in a test).
        return std::string();
    }
}

// Sends the answer but does not end the request: the caller has to return right after it, or a
// second response would follow.
void refuse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
            HTTPResponse::HTTPStatus status, const std::string& title, const std::string& text)
{
    const std::string line = title + " " + text;
    if (compDebugLifted(KIV_COMP_LOGVWR))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_LOGVWR, false) + ":" + line);
    else
        KivLogger::error(line);
    sendHTMLServerResponse(request, response, status, ErrorPageRequestHandler::getErrorPageHTML(status, title, text));
}

} // namespace

void LogFileRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    const std::string client = request.clientAddress().toString();
    std::string uriText = request.getURI();
    stripPathPrefix(uriText);
    stripResourceTag(uriText);
    // Set before the try block so that the first handler below can name the path even when parsing
    // the URI throws.
    std::string path = uriText;

    if (!checkHTTPMethod(request, response, {"GET", "POST"}))
        return;
    try
    {
        path = Poco::URI(uriText).getPath();
        Poco::Net::NameValueCollection cookies;
        request.getCookies(cookies);
        const std::string cookieName = getCookieName(WebHub::get().useHTTPS());

        if (!s_logViewerEnabled.get())
        {
            refuse(request, response, HTTPResponse::HTTP_FORBIDDEN, "Can't view logs.",
                   "Log viewer is disabled in advanced settings.");
            return;
        }
        if (checkFileAttributes(KivLogger::getLogFilePath(), EXISTS) != 0)
        {
            refuse(request, response, HTTPResponse::HTTP_NOT_FOUND, "Can't access log.", "Log file not found.");
            return;
        }
        // Read once, so the user check and the advice further down go by the same answer within
        // one request.
        const bool signInOn = authEnabled();
        if (signInOn)
        {
            // A missing cookie and a cookie without a session get different texts, since the
            // second user has to sign out first.
            if (!cookies.has(cookieName))
            {
                refuse(request, response, HTTPResponse::HTTP_FORBIDDEN, "Can't view logs.",
                       "User must authenticate with os credentials or the admin account.");
                return;
            }
            // The shared pointer keeps the session alive through these checks, even if it is
            // removed elsewhere meanwhile.
            std::shared_ptr<UserSession> session = UserSession::lookupUserSession(cookies.get(cookieName));
            if (!session)
            {
                refuse(request, response, HTTPResponse::HTTP_FORBIDDEN, "Can't view logs.",
                       "User isn't signed in.  Please sign out and sign in again.");
                return;
            }
            if (!session->hasLogFileAccess())
            {
                refuse(request, response, HTTPResponse::HTTP_FORBIDDEN, "Can't access logs.",
                       "Verify that user '" + session->m_userName + "' is a member of the '" + kLogGroup +
                           "' group, and then sign in again.");
                return;
            }
        }
        // A user's right to the logs does not give the process the right to open them, so this is
        // asked separately. With sign-in off it is the only check of rights.
        if (!processCanReadLogFiles())
        {
            std::string text;
            if (!signInOn)
            {
                text = "Verify that user '" + OSSession::getConsoleUser() + "' is a member of the '" + kLogGroup +
                       "' group, and then sign in again.";
            }
            else
            {
                // The session found above is out of scope here and the user may have signed out
                // since, so the lookup is repeated, and a null result gets the text without a
                // name.
                std::shared_ptr<UserSession> session;
                if (cookies.has(cookieName))
                    session = UserSession::lookupUserSession(cookies.get(cookieName));
                if (session)
                    text = "Verify that user '" + session->m_userName + "' is a member of the '" + kLogGroup +
                           "' group and the group has read and execute permissions to " + configDirectory() +
                           ".  Then sign out and sign in again.";
                else
                    text = std::string("Verify that the current user is a member of the '") + kLogGroup +
                           "' group and the group has read, write, and execute permissions to " + configDirectory() +
                           ".  Then sign out and sign in again.";
            }
            refuse(request, response, HTTPResponse::HTTP_FORBIDDEN, "Can't access logs.", text);
            return;
        }

        // Only this exact path selects the server log; whatever else gets this far is given the
        // service log.
        const bool serverLog = path == "/server-log.html";
        const std::string file = serverLog ? KivLogger::getLogFilePath() : KivLogger::getServiceLogFilePath();
        const std::string text = readHTML(Poco::Path(file));
        // The file's text goes in escaped: logged request text can never
        // become markup, a script carrying the page's nonce or a filled placeholder.
        const std::string page = std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>") +
                                 "Tessel Desk" + (serverLog ? " server log" : " service log") + "</title><body><PRE>" +
                                 ErrorPageRequestHandler::pageText(text);
        sendHTMLServerResponse(request, response, HTTPResponse::HTTP_OK, page);
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Error calling: " + path + " " + e.name() + " from " + client);
        // Once a response has gone out a second one cannot be started, so then the log entry is
        // the only trace.
        if (!response.sent())
            sendHTMLServerResponse(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                   ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                                                             e.message(), e.name()));
    }
    catch (const std::exception& e)
    {
        // Poco::Exception derives from std::exception, so this handler has to stay after the Poco
        // one or it would take over its cases.
        KivLogger::error(std::string("Error requesting log: ") + e.what() + " from " + client);
        if (!response.sent())
            sendHTMLServerResponse(request, response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                   ErrorPageRequestHandler::getErrorPageHTML(
                                       HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                       "Error requesting log.  An unexpected error occurred.", e.what()));
    }
}

} // namespace kiv
