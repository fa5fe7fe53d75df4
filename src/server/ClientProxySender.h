#pragma once
// The thread that writes a client's control messages to its control WebSocket.

#include "KivEventThread.h"

#include <atomic>
#include <string>

namespace kiv {

class ClientInternalEventLogged;
class ClientProxy;
class KivWebSocket;

/// Send thread of one client proxy ("<proxy>: Sender"). Producers on any
/// thread queue control messages; only this thread writes to the socket, one
/// text frame per message, in queue order. The socket belongs to the proxy.
class ClientProxySender : public KivEventThread
{
public:
    explicit ClientProxySender(ClientProxy* proxy);
    ~ClientProxySender() override;

    /// Stores the control socket once; false when one is held already.
    bool addCtrlSocket(KivWebSocket* socket);
    /// Queues the message; false (and the event released) without a socket
    /// or with a full queue.
    bool addControlMessage(ClientInternalEventLogged* event);
    void work() override;

private:
    /// Writes one queued message and releases its event.
    void send(BaseEvent* raw);

    ClientProxy* m_proxy;
    std::atomic<KivWebSocket*> m_socket{nullptr};
    std::string m_socketAddress;
};

} // namespace kiv
