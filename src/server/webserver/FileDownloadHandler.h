#pragma once
// The file download endpoint "/api/filetransfer/download".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The file download endpoint "/api/filetransfer/download". Checks the method and the CSRF token; the endpoint's work itself is
/// not available in this build and is answered 501. One object per request.
class FileDownloadHandler : public Poco::Net::HTTPRequestHandler
{
public:
    FileDownloadHandler() = default;
    ~FileDownloadHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
