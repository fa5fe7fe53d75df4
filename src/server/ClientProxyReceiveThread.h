#pragma once
// The thread that reads a client's control WebSocket and turns its messages
// into events for the hub.

#include "KivThread.h"

#include <atomic>
#include <string>

namespace kiv {

class ClientProxy;
class KivMessage;
class KivWebSocket;

/// Receive thread of one client proxy ("<proxy>: Receiver"). It owns no
/// socket; it reads the proxy's control socket until the peer closes it or an
/// error occurs, then tells the proxy (CP_SocketError) so that its loop ends.
/// Multi-user requests go to the hub as client events.
class ClientProxyReceiveThread : public KivThread
{
public:
    explicit ClientProxyReceiveThread(ClientProxy* proxy);
    ~ClientProxyReceiveThread() override;

    bool addWebClientCtrlSocket(KivWebSocket* socket);
    bool addNativeClientCtrlSocket(KivWebSocket* socket);
    void work() override;
    /// Shuts the control sockets down so that a blocked read returns.
    void shutdownSockets();
    /// Hands one client message to its consumer; public for the native path.
    void processMessage(const std::string& text);

private:
    ClientProxy* m_proxy;
    std::atomic<KivWebSocket*> m_socket{nullptr};
    std::atomic<KivWebSocket*> m_nativeSocket{nullptr};
    std::string m_socketAddress;
};

} // namespace kiv
