#pragma once
// The handler of the browser client's files below the web root and of the
// generated files of the server file cache, with the digest check of the
// shipped pages and scripts.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <string>

namespace kiv {

/// Serves pages, scripts, styles, images and generated files. One object per
/// request on a web-server handler thread; keeps no state.
class PageRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    PageRequestHandler() = default;
    ~PageRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// True for the resources served even without a configuration file.
    static bool isPublicErrorPageResource(Poco::URI uri);
    /// False only for a file named in the digest table, lying directly in a
    /// folder named "wwwroot", whose MD5 digest differs from the table's.
    static bool validateMD5(Poco::Path path);
    /// The content type for a file name's extension ("*/*" when unknown).
    static std::string contentTypeFor(const std::string& extension);
};

/// After the caller set "ETag" to etag: answers 304 when the request's
/// "If-None-Match" equals it byte for byte and returns true. An empty tag
/// never gives 304.
bool handleIfNoneMatchRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                              const std::string& etag);

} // namespace kiv
