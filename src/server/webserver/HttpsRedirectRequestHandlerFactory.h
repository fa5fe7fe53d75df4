#pragma once
// Builds the handler of one request to the redirect listener.

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <string>

namespace kiv {

/// Stateless; called on the redirect server's threads.
class HttpsRedirectRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    HttpsRedirectRequestHandlerFactory() = default;
    ~HttpsRedirectRequestHandlerFactory() override = default;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    /// "https://" + host without its port + ":" + port + uri.
    static std::string targetURL(const std::string& hostHeader, unsigned port, const std::string& uri);
};

} // namespace kiv
