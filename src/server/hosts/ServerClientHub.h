/*
 * Declares the adapter that stands between the client proxies and Server, so that they need to
 * know only ClientHub. Calls fall into three groups: events and client bookkeeping, settings read
 * at the moment of the call, and USB device requests.
 */
#pragma once
// The server core's side of ClientHub.

#include "ClientHub.h"

namespace kiv {

/// Answers the client proxies from Server's static operations and settings.
/// Stateless; install() installs the one instance.
class ServerClientHub final : public ClientHub
{
public:
    static void install();

    bool addEvent(BaseEvent* event) override;
    unsigned int getError() override;
    KivThread* hubThread() override;

    bool processHostConnect(ClientProxy* proxy) override;
    bool processGuestConnect(ClientProxy* proxy) override;
    bool processHostLeave(ClientProxy* proxy) override;
    bool processGuestLeave(ClientProxy* proxy) override;
    void requestSendWarningToSingleClient(std::string clientId) override;
    // True as soon as one proxy passes; test is called under the client list mutex.
    bool anyClient(const std::function<bool(ClientProxy*)>& test) override;
    void requestRestart() override;

    int32_t ctrlReceiveTimeout() override;
    bool guestVideoPaused() override;
    bool guestAudioPaused() override;
    bool useLocalCursor() override;
    bool guestsEnabled() override;
    int maxClientCount() override;

    bool usbDeviceAllowedToConnect(std::string name) override;
    // Strings come by value so that the implementation can move them on to Server.
    bool usbDeviceConnected(std::string userName, std::string address, std::string name, std::string serverName,
                            std::string owner) override;
    bool usbDeviceDisconnected(std::string userName, std::string address, std::string name,
                               std::string serverName) override;
    bool allUsbDevicesDisconnected(std::string userName, std::string owner) override;
};

} // namespace kiv
