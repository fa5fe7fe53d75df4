/*
 * Answers the disconnect endpoint by handing request and response to the shared replyNotAvailable;
 * no session is ended here.
 */
#include "RDPDisconnectRequestHandler.h"

#include "WebRequestChecks.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

void RDPDisconnectRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                Poco::Net::HTTPServerResponse& response)
{
    replyNotAvailable(request, response);
}

} // namespace kiv
