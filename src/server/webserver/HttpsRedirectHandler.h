#pragma once
// Answers one request with a temporary redirect to the HTTPS server.

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// 307 to its URL with an empty body; an empty URL (no "Host" header)
/// answers 400. One object per request.
class HttpsRedirectHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HttpsRedirectHandler(const std::string& url);
    ~HttpsRedirectHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    std::string m_url;
};

} // namespace kiv
