#include "RDPDisconnectRequestHandler.h"

#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

void RDPDisconnectRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    Poco::Net::HTMLForm form(request, request.stream());
    if (!checkCSRFToken(request, response, form))
        return;
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED,
                           "{\"error\":\"Not available\",\"success\":false}");
}

} // namespace kiv
