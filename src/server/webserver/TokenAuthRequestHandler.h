#pragma once
// "/auth/token-signin": signs a user in with a token that TesselAuth issued,
// posted from a page of an allowed other origin.

#include "ConfigStringValue.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// One token sign-in. Cross-origin headers go only to allowed origins (the
/// TesselAuth URL's origin and Server.Auth.TesselAuth.AllowedOrigins);
/// failed tokens count toward the per-address retry lock. Every request is
/// answered. One object per request.
class TokenAuthRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    TokenAuthRequestHandler() = default;
    ~TokenAuthRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// Whether a page of this origin ("scheme://host[:port]") may sign in.
    static bool isAllowedOrigin(const std::string& origin);

    /// "Server.Auth.TesselAuth.AllowedOrigins": further origins, separated
    /// by commas or blanks (file-only).
    static ConfigStringValue s_allowedOrigins;
};

} // namespace kiv
