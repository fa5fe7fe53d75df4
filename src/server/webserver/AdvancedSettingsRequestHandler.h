#pragma once
// The advanced-settings endpoint "/api/advanced-settings".

#include <Poco/Net/HTTPRequestHandler.h>

namespace kiv {

/// The advanced-settings endpoint "/api/advanced-settings". Checks the method and answers 501
/// to a request that passes. One object per request.
class AdvancedSettingsRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    AdvancedSettingsRequestHandler() = default;
    ~AdvancedSettingsRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
