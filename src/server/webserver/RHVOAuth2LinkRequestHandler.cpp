/*
 * Defines the RHV sign-in settings and feeds them to the generic OAuth2 link handler. The settings
 * are globals shared with RHVOAuth2RedirectHandler, which reads the token paths that the link step
 * doesn't need. Host, client ID and secret default to empty, and translate() reports the sign-in
 * as disabled until all three are filled.
 */
#include "RHVOAuth2LinkRequestHandler.h"

#include "KivAuth.h"
#include "KivCompToken.h"
#include "RHVOAuth2RedirectHandler.h"

#include <mutex>

namespace kiv {

// File-only settings (flag 1): none is listed on the advanced-settings page.
ConfigStringValue s_rhvOAuth2Host("Server.Auth.RHV.OAuth2.Host", "", {}, 1, KIV_COMP_AUTH);
ConfigStringValue s_rhvOAuth2ClientID("Server.Auth.RHV.OAuth2.ClientID", "", {}, 1, KIV_COMP_AUTH);
ConfigPasswordValue s_rhvOAuth2ClientSecret("Server.Auth.RHV.OAuth2.ClientSecret", "", 1, KIV_COMP_AUTH);
ConfigStringValue s_rhvOAuth2AuthorizePath("Server.Auth.RHV.OAuth2.AuthorizePath", "/ovirt-engine/sso/oauth/authorize",
                                           {}, 1, KIV_COMP_AUTH);
ConfigStringValue s_rhvOAuth2TokenPath("Server.Auth.RHV.OAuth2.TokenPath", "/ovirt-engine/sso/oauth/token", {}, 1,
                                       KIV_COMP_AUTH);
ConfigStringValue s_rhvOAuth2TokenInfoPath("Server.Auth.RHV.OAuth2.TokenInfoPath", "/ovirt-engine/sso/oauth/token-info",
                                           {}, 1, KIV_COMP_AUTH);

const std::string RHVOAuth2LinkRequestHandler::PATH = "/rhv/oauth2/link";

// The settings are read anew for each object, so a changed value counts from the next request on.
// The last argument is the path of the redirect endpoint that belongs to this link.
RHVOAuth2LinkRequestHandler::RHVOAuth2LinkRequestHandler()
    : OAuth2LinkRequestHandler(s_rhvOAuth2ClientID.get(), s_rhvOAuth2ClientSecret.get(), s_rhvOAuth2Host.get(),
                               s_rhvOAuth2AuthorizePath.get(), RHVOAuth2RedirectHandler::PATH)
{
}

RHVOAuth2LinkRequestHandler::~RHVOAuth2LinkRequestHandler() = default;

void RHVOAuth2LinkRequestHandler::initialize()
{
    static std::once_flag once;
    // Later calls, also from other threads, return without registering the settings a second time.
    std::call_once(once, [] {
        // The cast gives the secret's pointer the same type as the others, without which the
        // braced list has no single element type.
        for (ConfigStringValue* entry :
             {&s_rhvOAuth2Host, &s_rhvOAuth2ClientID, static_cast<ConfigStringValue*>(&s_rhvOAuth2ClientSecret),
              &s_rhvOAuth2AuthorizePath, &s_rhvOAuth2TokenPath, &s_rhvOAuth2TokenInfoPath})
            entry->registerValue(1, true, false, nullptr);
    });
}

std::string RHVOAuth2LinkRequestHandler::translate(std::string html)
{
    // The reload comes before the three reads, so that the flag is worked out from the settings as
    // they stand after it.
    KivAuth::reloadAuthConfig();
    const bool enabled =
        !s_rhvOAuth2Host.get().empty() && !s_rhvOAuth2ClientID.get().empty() && !s_rhvOAuth2ClientSecret.get().empty();
    static const std::string kPlaceholder = "XXX_RHV_OAUTH2_ENABLED_XXX";
    const std::string value = enabled ? "true" : "false";
    // The search goes on behind the inserted text: a "true" put in at offset 10 makes it resume at
    // 14. A page without the placeholder comes back unchanged.
    for (std::string::size_type at = html.find(kPlaceholder); at != std::string::npos;
         at = html.find(kPlaceholder, at + value.size()))
        html.replace(at, kPlaceholder.size(), value);
    return html;
}

} // namespace kiv
