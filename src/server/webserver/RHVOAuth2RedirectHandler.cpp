/*
 * Passes the RHV settings to the generic OAuth2 redirect handler, with the token and token-info
 * paths where the link handler passes the authorize path.
 */
#include "RHVOAuth2RedirectHandler.h"

#include "RHVOAuth2LinkRequestHandler.h"

namespace kiv {

const std::string RHVOAuth2RedirectHandler::PATH = "/rhv/oauth2/redirect";

RHVOAuth2RedirectHandler::RHVOAuth2RedirectHandler()
    : OAuth2RedirectHandler(s_rhvOAuth2ClientID.get(), s_rhvOAuth2ClientSecret.get(), s_rhvOAuth2Host.get(),
                            s_rhvOAuth2TokenPath.get(), s_rhvOAuth2TokenInfoPath.get())
{
}

RHVOAuth2RedirectHandler::~RHVOAuth2RedirectHandler() = default;

} // namespace kiv
