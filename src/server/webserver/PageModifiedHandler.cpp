/*
 * Builds one fixed error page, title and advice included, and sends it with status 500. The
 * virtual handleRequest only forwards to the static handlePageModified, so code that already holds
 * a request and response can send the page without creating a handler.
 */
#include "PageModifiedHandler.h"

#include "WebServerResponse.h"

namespace kiv {

const char* const PageModifiedHandler::kTitle = "Can't serve page because its contents were modified.";

const std::string& PageModifiedHandler::message()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers.
    static const std::string text =
        "If Tessel Desk was recently updated, ask your system administrator to restart the service and try to "
        "connect again.  If the issue persists, a re-install of Tessel Desk and service restart may be necessary.";
    return text;
}

PageModifiedHandler::PageModifiedHandler()
    : ErrorPageRequestHandler(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "")
{
}

void PageModifiedHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    handlePageModified(request, response);
}

void PageModifiedHandler::handlePageModified(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    const std::string page = getErrorPageHTML(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, kTitle, message());
    sendHTMLServerResponse(request, response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, page);
}

} // namespace kiv
