#pragma once
// The OAuth2 sign-in against the single sign-on of Red Hat Virtualization:
// its six settings, the link endpoint and the sign-in pages' placeholder.

#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "OAuth2LinkRequestHandler.h"

#include <string>

namespace kiv {

extern ConfigStringValue s_rhvOAuth2Host;           ///< "Server.Auth.RHV.OAuth2.Host"
extern ConfigStringValue s_rhvOAuth2ClientID;       ///< "Server.Auth.RHV.OAuth2.ClientID"
extern ConfigPasswordValue s_rhvOAuth2ClientSecret; ///< "Server.Auth.RHV.OAuth2.ClientSecret"
extern ConfigStringValue s_rhvOAuth2AuthorizePath;  ///< "Server.Auth.RHV.OAuth2.AuthorizePath"
extern ConfigStringValue s_rhvOAuth2TokenPath;      ///< "Server.Auth.RHV.OAuth2.TokenPath"
extern ConfigStringValue s_rhvOAuth2TokenInfoPath;  ///< "Server.Auth.RHV.OAuth2.TokenInfoPath"

/// "/rhv/oauth2/link": the link handler filled from the RHV settings, with
/// the RHV redirect path. One object per request.
class RHVOAuth2LinkRequestHandler : public OAuth2LinkRequestHandler
{
public:
    RHVOAuth2LinkRequestHandler();
    ~RHVOAuth2LinkRequestHandler() override;

    static const std::string PATH;

    /// Registers the six settings (once). The web server's configuration calls it.
    static void initialize();
    /// The page with every "XXX_RHV_OAUTH2_ENABLED_XXX" replaced by "true"
    /// when Host, ClientID and ClientSecret are all set, else by "false".
    static std::string translate(std::string html);
};

} // namespace kiv
