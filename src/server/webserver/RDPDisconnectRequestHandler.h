#pragma once
// The remote-desktop disconnect endpoint "/auth/rdp-disconnect".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The remote-desktop disconnect endpoint "/auth/rdp-disconnect". Checks the method and the CSRF token; the endpoint's work itself is
/// not available in this build and is answered 501. One object per request.
class RDPDisconnectRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    RDPDisconnectRequestHandler() = default;
    ~RDPDisconnectRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
