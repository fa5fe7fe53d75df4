#pragma once
// "/server-log.html" and "/service-log.html": the log files in the browser.

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// Checks the viewer's switch and the reader's permission in a fixed order
/// and answers with the whole file, HTML-escaped, in a preformatted page.
/// One object per request; keeps no state.
class LogFileRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    LogFileRequestHandler() = default;
    ~LogFileRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// The group whose members may read the logs.
    static const char* const kLogGroup;
};

} // namespace kiv
