#pragma once
// The "method not allowed" error page handler.

#include "ErrorPageRequestHandler.h"

#include <string>

namespace kiv {

/// Answers with the error page and the "Allow" header (set even when empty).
/// One object per request.
class MethodNotAllowedHandler : public ErrorPageRequestHandler
{
public:
    MethodNotAllowedHandler(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title,
                            const std::string& allowedMethods);
    ~MethodNotAllowedHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    std::string m_allowedMethods;
};

} // namespace kiv
