/*
 * Adds the list of permitted methods to an error page whose status and title the base class holds.
 */
#include "MethodNotAllowedHandler.h"

#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

MethodNotAllowedHandler::MethodNotAllowedHandler(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title,
                                                 const std::string& allowedMethods)
    : ErrorPageRequestHandler(status, title), m_allowedMethods(allowedMethods)
{
}

void MethodNotAllowedHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    // The header has to be in the response before the page is sent, because headers can't follow
    // the body.
    response.set("Allow", m_allowedMethods);
    handle(request, response, m_status, m_title);
}

} // namespace kiv
