#pragma once
// The remote-desktop disconnect endpoint "/auth/rdp-disconnect".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The remote-desktop disconnect endpoint "/auth/rdp-disconnect". Checks the method and the CSRF token, and answers 501
/// to a request that passes them. One object per request.
class RDPDisconnectRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    RDPDisconnectRequestHandler() = default;
    ~RDPDisconnectRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
