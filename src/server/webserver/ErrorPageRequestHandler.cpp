/*
 * Builds the HTML error page for a status and sends it, with a fallback for when sending fails.
 * handleRequest passes the stored status and title to handle, which builds and sends the page
 * inside sendPage. There, a modified file leads to its own page, and other standard exceptions are
 * logged and answered with an empty 500 reply. The page text still contains path placeholders,
 * which the reply functions fill, so it is not ready to send by other means.
 */
#include "ErrorPageRequestHandler.h"

#include "KivLogger.h"
#include "PageModifiedHandler.h"
#include "WebExceptions.h"
#include "WebServerResponse.h"

#include <Poco/String.h>

#include <map>

namespace kiv {

using Poco::Net::HTTPResponse;

namespace {

const char* const kProductName = "Tessel Desk";
const char* const kServerVersion = "14.0.0";
// Target of the link at the foot of the page, appended after the path prefix.
const char* const kMainPage = "tessel-desk.html";

// Filled at program start, read-only afterwards.
const std::map<HTTPResponse::HTTPStatus, std::string> s_statusTitles = {
    {HTTPResponse::HTTP_BAD_REQUEST, "The client has issued a malformed or illegal request."},
    {HTTPResponse::HTTP_UNAUTHORIZED, "The user is not authorized to make the request."},
    {HTTPResponse::HTTP_FORBIDDEN, "The request is forbidden and cannot be completed."},
    {HTTPResponse::HTTP_NOT_FOUND,
     "The request failed because a resource associated with the request could not be found."},
    {HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "The HTTP method associated with the request is not supported."},
    {HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "The request failed due to an internal error."},
};

} // namespace

std::string ErrorPageRequestHandler::pageText(const std::string& text)
{
    // Escaping must come first; done afterwards, it would also treat the ampersand of "&#95;" as
    // outside text and show the entity literally. A title containing "XXX_PATH_PREFIX_XXX" becomes
    // "XXX&#95;PATH_PREFIX_XXX", which no longer matches the placeholder.
    std::string safe = htmlEscape(text);
    // The reply functions fill placeholder words afterwards; "&#95;" shows as
    // "_" but keeps a placeholder word in outside text from being filled.
    Poco::replaceInPlace(safe, std::string("XXX_"), std::string("XXX&#95;"));
    return safe;
}

// An empty title is allowed: handle then uses the standard sentence for the status.
ErrorPageRequestHandler::ErrorPageRequestHandler(HTTPResponse::HTTPStatus status, const std::string& title)
    : m_title(title), m_status(status)
{
}

void ErrorPageRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    handle(request, response, m_status, m_title);
}

// Statuses outside the table get a text made from number and reason: 404 yields its sentence
// above, while 409 yields "HTTP 409 Conflict".
std::string ErrorPageRequestHandler::getMessageForStatus(HTTPResponse::HTTPStatus status)
{
    auto it = s_statusTitles.find(status);
    if (it != s_statusTitles.end())
        return it->second;
    return "HTTP " + std::to_string(static_cast<int>(status)) + " " + HTTPResponse::getReasonForStatus(status);
}

std::string ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTPStatus status)
{
    // The standard sentence becomes the heading, and the message paragraph stays empty.
    return getErrorPageHTML(status, getMessageForStatus(status), "");
}

std::string ErrorPageRequestHandler::getErrorPageHTML(HTTPResponse::HTTPStatus status, const std::string& title,
                                                      const std::string& message)
{
    const int code = static_cast<int>(status);
    std::string page;
    page.reserve(2048);
    // The path prefix stays a placeholder here, since this function does not see the request.
    // Attributes use single quotes, so the C++ literals need no escaping.
    page +=
        "<!DOCTYPE html><html>  <head>    <link rel='shortcut icon' href='XXX_PATH_PREFIX_XXX/favicon.ico' "
        "sizes='128x128'>    <link href='XXX_PATH_PREFIX_XXX/bootstrap/css/bootstrap.min.css' type='text/css' "
        "rel='stylesheet' />    <meta content='text/html; charset=utf-8' http-equiv='content-type'>    <title>HTTP ";
    page += std::to_string(code);
    page += " - ";
    // Needs no escaping, as the reason comes from Poco's fixed texts and not from the request.
    page += HTTPResponse::getReasonForStatus(status);
    page += "</title>  </head><body>  <div class='panel ";
    // Server errors, 500 and above, get the red panel; lower codes get the yellow one.
    page += code >= 500 ? "panel-danger" : "panel-warning";
    page += "' role='alert'>    <div class='panel-heading text-center'>      <h3>        <span class='glyphicon "
            "glyphicon-exclamation-sign' aria-hidden='true'></span>        ";
    // Titles and messages carry request, exception and log text: escaped so
    // that they can never add markup (or a script that would get the nonce).
    page += pageText(title);
    page += "      </h3>    </div>    <div class='panel-body text-center'>      <p class='h4 text-left'>        ";
    page += pageText(message);
    page += "      </p>      <h4>        <a href='XXX_PATH_PREFIX_XXX/";
    page += kMainPage;
    page += "'>          <img src='XXX_PATH_PREFIX_XXX/favicon.ico' width='48' height='48'></img>          ";
    page += kProductName;
    page += "        </a>      </h4>    </div>  </div>  <h4 class='text-center'> <a target = '_blank' "
            "href='docs/index.html'><span class = 'glyphicon glyphicon-question-sign'></span></a></h4>  <p "
            "id='version' class='text-center'> Server ";
    page += kServerVersion;
    page += "</p></body></html>";
    return page;
}

void ErrorPageRequestHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                     HTTPResponse::HTTPStatus status, const std::string& title)
{
    // The page is built inside the callback, so a failure while building it is handled like a
    // failure while sending. Capturing by reference works because sendPage calls the function
    // before it returns.
    sendPage(request, response, [&] {
        const std::string page = title.empty() ? getErrorPageHTML(status) : getErrorPageHTML(status, title, "");
        sendHTMLServerResponse(request, response, status, page);
    });
}

// Other senders can pass their own reply function to get the same error handling. Exceptions not
// derived from std::exception are not caught here.
void ErrorPageRequestHandler::sendPage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                       const std::function<void()>& send)
{
    try
    {
        send();
    }
    catch (const FileModifiedException& e)
    {
        // Logged as an error with advice for the operator, while the client gets the page made by
        // PageModifiedHandler.
        KivLogger::error(e.displayText() +
                         ".  Try to restart the server.  If the issue persists, a re-install and restart may be "
                         "required.");
        PageModifiedHandler::handlePageModified(request, response);
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so this handler has to stand before the
        // next one to be reached. The exception text goes to the log only; the client's reply has
        // no body.
        KivLogger::error("Poco::Exception: " + e.message());
        replyInternalError(response);
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("std::exception: ") + e.what());
        replyInternalError(response);
    }
}

// Called from exception handlers, so it lets no exception out itself. Once the header has gone
// out, a second status line would end up inside the first reply, hence the early return.
void ErrorPageRequestHandler::replyInternalError(Poco::Net::HTTPServerResponse& response)
{
    // A refusal always answers; only a reply already under way is left as it is.
    if (response.sent())
        return;
    try
    {
        // If even this short reply fails, for example because the connection is gone, there is
        // nothing left to tell the client and the exception is dropped.
        sendBufferServerResponse(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "", 0);
    }
    catch (...)
    {
    }
}

} // namespace kiv
