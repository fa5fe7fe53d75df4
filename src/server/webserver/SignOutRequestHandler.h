#pragma once
// "/auth/signout": ends the browser's own web session and expires its
// session and reconnect cookies. Also decides whether a GET of the sign-out
// page may sign out without a token.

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

    /// Whether a GET of the sign-out page came from one of this server's own
    /// pages or from the address bar, and so may sign out without a token:
    /// "Sec-Fetch-Site" same-origin or none; without that header, an Origin
    /// (else Referer) of this server. A request that names no source proves
    /// nothing and is not one.
    static bool isOwnSignOutRequest(const Poco::Net::HTTPServerRequest& request);
};

} // namespace kiv
