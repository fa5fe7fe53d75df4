#pragma once
// The "forbidden" error page handler, which can answer with the sign-in page.

#include "ErrorPageRequestHandler.h"

#include <string>

namespace kiv {

/// Answers 403 with the sign-in page (flag set) or the error page carrying
/// the message. One object per request.
class ForbiddenHandler : public ErrorPageRequestHandler
{
public:
    ForbiddenHandler(Poco::Net::HTTPResponse::HTTPStatus status, const std::string& title, const std::string& message,
                     bool showSignInPage);
    ~ForbiddenHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    std::string m_message;
    bool m_showSignInPage;
};

} // namespace kiv
