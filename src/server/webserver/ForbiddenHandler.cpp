/*
 * Answers with status 403 and one of two bodies, chosen when the object is built: the sign-in page
 * read from the web folder, or an error page around the stored message. The callable given to
 * sendPage builds the whole page before it sends any of it.
 */
#include "ForbiddenHandler.h"

#include "ServerRunConfig.h"
#include "WebExceptions.h"
#include "WebServerResponse.h"

namespace kiv {

using Poco::Net::HTTPResponse;

ForbiddenHandler::ForbiddenHandler(HTTPResponse::HTTPStatus status, const std::string& title,
                                   const std::string& message, bool showSignInPage)
    : ErrorPageRequestHandler(status, title), m_message(message), m_showSignInPage(showSignInPage)
{
}

void ForbiddenHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    sendPage(request, response, [&] {
        std::string page;
        if (m_showSignInPage)
        {
            const Poco::Path path(ServerRunConfig::webPath() + "signin.html");
            // The check comes before the read, so a page that fails it is not sent.
            if (!validateMD5(path))
                throw FileModifiedException(path.toString());
            page = readHTML(path);
        }
        else
        {
            page = getErrorPageHTML(HTTPResponse::HTTP_FORBIDDEN, getMessageForStatus(HTTPResponse::HTTP_FORBIDDEN),
                                    m_message);
        }
        sendHTMLServerResponse(request, response, HTTPResponse::HTTP_FORBIDDEN, page);
    });
}

} // namespace kiv
