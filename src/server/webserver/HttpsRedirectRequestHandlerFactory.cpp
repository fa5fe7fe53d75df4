#include "HttpsRedirectRequestHandlerFactory.h"

#include "HttpsRedirectHandler.h"
#include "MethodNotAllowedHandler.h"
#include "RedirectServer.h"
#include "WebRequestChecks.h"

#include <Poco/Net/HTTPServerRequest.h>

namespace kiv {

std::string HttpsRedirectRequestHandlerFactory::targetURL(const std::string& hostHeader, unsigned port,
                                                          const std::string& uri)
{
    // The Host header may carry the plain-HTTP port; the redirect names the
    // HTTPS port instead. Without a host there is nowhere to send the browser.
    std::string host = hostHeader;
    if (host.empty())
        return std::string();
    if (host.front() == '[')
    {
        const std::size_t close = host.find(']');
        if (close != std::string::npos)
            host.erase(close + 1);
    }
    else
    {
        const std::size_t colon = host.find(':');
        // More than one colon: a bare IPv6 address, written with brackets.
        if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos)
            host = "[" + host + "]";
        else if (colon != std::string::npos)
            host.erase(colon);
    }
    return "https://" + host + ":" + std::to_string(port) + uri;
}

Poco::Net::HTTPRequestHandler*
HttpsRedirectRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    if (!isEnabledHTTPMethod(request.getMethod()))
        return new MethodNotAllowedHandler(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "", "");
    const std::string host = request.has("Host") ? request.get("Host") : std::string();
    return new HttpsRedirectHandler(targetURL(host, RedirectServer::m_forwardToPort.load(), request.getURI()));
}

} // namespace kiv
