#pragma once
// The sign-in page asked for by a browser that needs no sign-in any more.

#include "PageRequestHandler.h"

namespace kiv {

/// Sends a browser with a valid session (or any, while sign-in is off) on to
/// the main page; one object per request.
class MainPageRequestHandler : public PageRequestHandler
{
public:
    MainPageRequestHandler() = default;
    ~MainPageRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace kiv
