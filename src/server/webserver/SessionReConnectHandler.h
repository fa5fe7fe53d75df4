#pragma once
// Reconnects a browser whose session was lost with a server restart, from its
// "RID" cookie.

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// One request for the main page without a valid session but with a
/// reconnect cookie: a new session and cookie, then on to the main page;
/// otherwise back to the sign-in page. One object per request.
class SessionReConnectHandler : public Poco::Net::HTTPRequestHandler
{
public:
    SessionReConnectHandler() = default;
    ~SessionReConnectHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
