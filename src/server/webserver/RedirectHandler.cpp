/*
 * Redirects to the stored target with status 307, under which a client repeats the same method and
 * body.
 */
#include "RedirectHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

void RedirectHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    response.redirect(m_target, Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
}

} // namespace kiv
