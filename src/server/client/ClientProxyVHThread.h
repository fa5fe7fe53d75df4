#pragma once
// A client's USB forwarding requests, checked on the receive thread and
// carried out one at a time against the USB forwarding client program and
// the server's device records.

#include "KivEvent.h"
#include "KivEventThread.h"
#include "VHUsbEntry.h"

#include <mutex>
#include <string>

namespace kiv {

class KivMessage;

/// One USB forwarding request of a client; the texts are copies.
class VHRequestEvent : public BaseInternalEvent
{
public:
    VHRequestEvent(KivEvent::KivEventType type, const std::string& address, const std::string& prettyName,
                   const std::string& serverName, const std::string& userName);
    ~VHRequestEvent() override = default;

    std::string m_address;
    std::string m_prettyName;
    std::string m_serverName;
    std::string m_userName;
};

/// The per-client USB forwarding thread, a member of its client proxy. The
/// receive thread produces (forwardVHMessage, forceVHClientConnect); the
/// thread alone consumes, in arrival order. The name is locked: the loop
/// may already log while the proxy names it.
class ClientProxyVHThread : public KivEventThread
{
public:
    /// Starts the thread at once.
    ClientProxyVHThread();
    ~ClientProxyVHThread() override;

    /// Names the thread "<id> (VH)".
    void setID(const std::string& id);
    std::string id() override;

    /// Queues a device request of message 326, 327, 332 or 333 once its
    /// texts pass the checks; true when the queue took it.
    bool forwardVHMessage(KivMessage& message, std::string userName);
    /// Queues a forced connection; true.
    bool forceVHClientConnect(std::string serverName);
    /// Queues a connection request; true.
    bool vhClientConnect(std::string serverName);

    /// Restarts the client program when it does not answer and points it
    /// at the tunnel's port again.
    static bool checkAndStartVHClient();

protected:
    void work() override;

private:
    void processConnectDeviceEvent(VHRequestEvent* event);
    void processDeviceConnectedEvent(VHRequestEvent* event);
    void processDisconnectDeviceEvent(VHRequestEvent* event);
    void processDeviceDisconnectedEvent(VHRequestEvent* event);

    /// The proxy's id: the owner of the devices this thread records.
    std::string ownerName();

    std::mutex m_nameMutex;
    std::string m_name;
    std::string m_owner;
    /// Kept for the client's device list; the server records the devices in use.
    VHUsbEntryList m_deviceList;
};

} // namespace kiv
