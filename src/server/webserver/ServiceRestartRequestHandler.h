#pragma once
// The service restart endpoint "/api/service/restart" and its shutdown timer.

#include <Poco/Net/HTTPRequestHandler.h>

namespace Poco {
class Timer;
}

namespace kiv {

/// Answers a restart request at once and ends the server process two
/// seconds later (a supervisor then starts a fresh one). Needs sign-in on, a
/// user session with configuration access and its CSRF token. One object
/// per request, on a web handler thread.
class ServiceRestartRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ServiceRestartRequestHandler() = default;
    ~ServiceRestartRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

/// The one-shot timer's callback that ends the process; runs on the timer's
/// own thread and does not return.
class ShutdownTimer
{
public:
    void onTimer(Poco::Timer& timer);
};

} // namespace kiv
