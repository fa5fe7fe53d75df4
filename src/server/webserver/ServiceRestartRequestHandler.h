#pragma once
// The service restart endpoint "/api/service/restart".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The service restart endpoint "/api/service/restart". Checks the method and answers 501
/// to a request that passes. One object per request.
class ServiceRestartRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ServiceRestartRequestHandler() = default;
    ~ServiceRestartRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
