#include "UsersRequestHandler.h"

#include "WebRequestChecks.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

void UsersRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!checkHTTPMethod(request, response, {"GET", "POST"}))
        return;
    sendJSONServerResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED,
                           "{\"error\":\"Not available\",\"success\":false}");
}

} // namespace kiv
