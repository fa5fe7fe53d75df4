/*
 * Answers a request from the URL fixed at construction, without looking at the request itself.
 */
#include "HttpsRedirectHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace kiv {

HttpsRedirectHandler::HttpsRedirectHandler(const std::string& url) : m_url(url) {}

void HttpsRedirectHandler::handleRequest(Poco::Net::HTTPServerRequest& /*request*/,
                                         Poco::Net::HTTPServerResponse& response)
{
    if (m_url.empty())
    {
        // No "Host" header: there is no host to redirect to.
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        // The explicit zero length tells the client that no body follows.
        response.setContentLength(0);
        response.send();
        return;
    }
    // Status 307 makes the client repeat the same method and body at the new URL.
    response.redirect(m_url, Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT);
}

} // namespace kiv
