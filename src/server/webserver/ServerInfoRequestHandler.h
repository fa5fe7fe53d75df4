#pragma once
// The server information endpoint "/svrinfo.html", which another copy of the
// server asks at start-up to learn which server holds the port.

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// Answers a GET that carries this protocol's major version, a client version
/// and the message type 1201 with the process's server record; anything else
/// with {"success": false}. One object per request; no sign-in needed.
class ServerInfoRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ServerInfoRequestHandler() = default;
    ~ServerInfoRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
