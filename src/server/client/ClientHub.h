#pragma once
// What a client connection needs of the hub above it: admission and leave,
// the hub's queue, the settings it reports, the forwarded USB devices and a
// walk over the other clients.

#include <cstdint>
#include <functional>
#include <string>

namespace kiv {

class BaseEvent;
class KivThread;
class ClientProxy;

/// The hub as its client proxies and their threads see it; the server
/// installs one implementation at start-up. Every operation may be called
/// from a proxy's own threads.
class ClientHub
{
public:
    virtual ~ClientHub();

    /// The installed hub; throws Poco::IllegalStateException when none is.
    static ClientHub& get();
    /// The installed hub's thread, for thread-rule checks; null when no hub
    /// is installed or its thread does not exist.
    static KivThread* thread();
    static void install(ClientHub* hub);

    /// Appends an event to the hub's queue; the hub releases it.
    virtual bool addEvent(BaseEvent* event) = 0;
    /// The hub's start-up error code (0 when none).
    virtual unsigned int getError() = 0;
    /// The thread that runs the hub's event loop; null while there is none.
    virtual KivThread* hubThread() = 0;

    // ---- admission and leave (the client's own thread) ----
    virtual bool processHostConnect(ClientProxy* proxy) = 0;
    virtual bool processGuestConnect(ClientProxy* proxy) = 0;
    virtual bool processHostLeave(ClientProxy* proxy) = 0;
    virtual bool processGuestLeave(ClientProxy* proxy) = 0;
    /// Asks the hub to send the current warnings to that client only.
    virtual void requestSendWarningToSingleClient(std::string clientId) = 0;
    /// True when test holds for a client; walks the list under its lock.
    virtual bool anyClient(const std::function<bool(ClientProxy*)>& test) = 0;
    /// Stops the server for a restart (a display change the session needs).
    virtual void requestRestart() = 0;

    // ---- settings and shared state ----
    virtual int32_t ctrlReceiveTimeout() = 0;
    virtual bool guestVideoPaused() = 0;
    virtual bool guestAudioPaused() = 0;
    virtual bool useLocalCursor() = 0;
    virtual bool guestsEnabled() = 0;
    virtual int maxClientCount() = 0;

    // ---- forwarded USB devices ----
    virtual bool usbDeviceAllowedToConnect(std::string name) = 0;
    virtual bool usbDeviceConnected(std::string userName, std::string address, std::string name, std::string serverName,
                                    std::string owner) = 0;
    virtual bool usbDeviceDisconnected(std::string userName, std::string address, std::string name,
                                       std::string serverName) = 0;
    virtual bool allUsbDevicesDisconnected(std::string userName, std::string owner) = 0;
};

} // namespace kiv
