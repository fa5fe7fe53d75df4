#pragma once
// The service restart endpoint "/api/service/restart".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The service restart endpoint "/api/service/restart". Checks the method; the endpoint's work itself is
/// not available in this build and is answered 501. One object per request.
class ServiceRestartRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ServiceRestartRequestHandler() = default;
    ~ServiceRestartRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
