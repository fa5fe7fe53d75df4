#pragma once
// "/auth/guest-signin": a guest signs in with a name and a host's invite key,
// after the host's approval.

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace kiv {

/// One guest sign-in; every outcome after the method and CSRF checks is a
/// 200 JSON reply. The waiting slot (the name of a guest let in whose
/// control WebSocket has not arrived yet) is process-wide and locked.
class GuestAuthRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    GuestAuthRequestHandler() = default;
    ~GuestAuthRequestHandler() override = default;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    /// The waiting slot; empty when no admitted guest is still to connect.
    static std::string guestWaitingToConnect();
    /// Empties the slot (the WebSocket entry, when a guest's control connection arrives).
    static void resetGuestWaitingToConnect();
    /// Sets the slot (tests).
    static void setGuestWaitingToConnect(const std::string& name);
};

} // namespace kiv
