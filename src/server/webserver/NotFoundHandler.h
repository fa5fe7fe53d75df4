#pragma once
// The "not found" error page handler.

#include "ErrorPageRequestHandler.h"

namespace kiv {

/// Sends the error page of its status (404 from the router). One object per request.
class NotFoundHandler : public ErrorPageRequestHandler
{
public:
    NotFoundHandler(Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_NOT_FOUND,
                    const std::string& title = "");
    ~NotFoundHandler() override = default;
};

} // namespace kiv
