#pragma once
// The client end of a tunnel (type 0): local programs connect to its
// listener on 127.0.0.1, and the relay announces each connection to the peer.

#include "KivTunnelInterface.h"

namespace kiv {

class KivTunnelClientListener;

/// Client end: owns its listener. The constructor starts the relay first and
/// then the listener, so that no accepted connection meets a relay that is
/// not yet running; without a listening socket it starts neither and closes
/// the WebSocket. Constructed and deleted by the owner's thread.
class KivTunnelClientInterface : public KivTunnelInterface
{
public:
    KivTunnelClientInterface(std::string clientId, std::string name, int port, KivWebSocket* webSocket);
    ~KivTunnelClientInterface() override;

    /// True while the listener holds its listening socket.
    bool isConnected();
    /// The relay's stop, and the listener's, without waiting for either.
    void requestStop() override;

private:
    KivTunnelClientListener* m_listener = nullptr;
};

} // namespace kiv
