#pragma once
// "/rhv/oauth2/redirect": the OAuth2 redirect endpoint of the RHV sign-in.

#include "OAuth2RedirectHandler.h"

#include <string>

namespace kiv {

/// The redirect handler filled from the RHV settings (see
/// RHVOAuth2LinkRequestHandler.h). One object per request.
class RHVOAuth2RedirectHandler : public OAuth2RedirectHandler
{
public:
    RHVOAuth2RedirectHandler();
    ~RHVOAuth2RedirectHandler() override;

    static const std::string PATH;
};

} // namespace kiv
