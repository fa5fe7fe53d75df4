#pragma once
// "/advanced-settings.html": the administration page, behind the checks of
// the settings it shows.

#include "PageRequestHandler.h"

namespace kiv {

/// Serves the administration page only to a request that the
/// advanced-settings API would answer: with sign-in on a user-role session
/// (never a guest's) with access to the configuration, and the tool switched
/// on. Any other request gets a 403 page that says why. One object per
/// request on a web-server handler thread; keeps no state.
class AdvancedSettingsPageHandler : public PageRequestHandler
{
public:
    AdvancedSettingsPageHandler() = default;
    ~AdvancedSettingsPageHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    static const char* const kPath;
};

} // namespace kiv
