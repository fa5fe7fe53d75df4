#pragma once
// The file download endpoint "/api/filetransfer/download".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The file download endpoint: sends the file that the download-folder
/// monitor offers under the posted key and applies the posted clean-up
/// action. With sign-in on a request needs a valid session and its CSRF
/// token; the monitor resumes only after a request with the matching key.
/// One object per request, on a web handler thread.
class FileDownloadHandler : public Poco::Net::HTTPRequestHandler
{
public:
    FileDownloadHandler() = default;
    ~FileDownloadHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
