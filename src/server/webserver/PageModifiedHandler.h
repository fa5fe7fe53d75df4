#pragma once
// The page for a web file whose digest does not match the running server.

#include "ErrorPageRequestHandler.h"

namespace kiv {

/// Its static operation sends the page-modified page with status 500.
class PageModifiedHandler : public ErrorPageRequestHandler
{
public:
    PageModifiedHandler();
    ~PageModifiedHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    static void handlePageModified(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    static const char* const kTitle;
    static const std::string& message();
};

} // namespace kiv
