#pragma once
// "/auth/signout": ends the browser's own web session and expires its
// session and reconnect cookies.

#include "PageRequestHandler.h"

namespace kiv {

/// One sign-out request (POST with the CSRF token). One object per request
/// on a web-server handler thread.
class SignOutRequestHandler : public PageRequestHandler
{
public:
    SignOutRequestHandler() = default;
    ~SignOutRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Removes the request's session and sends both cookies back expired;
    /// true when a session was removed. Without a session cookie nothing is
    /// sent. The page handler calls it too.
    static bool signout(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
};

} // namespace kiv
