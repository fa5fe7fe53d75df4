#pragma once
// The users endpoint "/api/users".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// Lists the users of the connected clients ("service") and the console
/// user ("console"). The router admits broker and user sessions (anyone with
/// sign-in off); the handler checks only the method. One object per
/// request, on a web handler thread; the client list comes from the hub as
/// one consistent text.
class UsersRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    UsersRequestHandler() = default;
    ~UsersRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
