#pragma once
// The file download endpoint "/api/filetransfer/download".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The file download endpoint "/api/filetransfer/download". Checks the method and the CSRF token, and answers 501
/// to a request that passes them. One object per request.
class FileDownloadHandler : public Poco::Net::HTTPRequestHandler
{
public:
    FileDownloadHandler() = default;
    ~FileDownloadHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
