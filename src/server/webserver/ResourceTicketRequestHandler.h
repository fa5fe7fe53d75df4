#pragma once
// POST "/resource-ticket": issues a one-time ticket for opening a WebSocket.

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// Issues one ticket per request, then sweeps expired tickets. One object
/// per request, run on a web-server handler thread.
class ResourceTicketRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ResourceTicketRequestHandler() = default;
    ~ResourceTicketRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
