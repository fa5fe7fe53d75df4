#pragma once
// The server end of a tunnel (type 1): the peer opens each connection, and
// the relay connects to 127.0.0.1 at the end's port.

#include "KivTunnelInterface.h"

namespace kiv {

/// Server end: no listener; the relay thread starts with the constructor.
/// Constructed and deleted by the owner's thread.
class KivTunnelServerInterface : public KivTunnelInterface
{
public:
    KivTunnelServerInterface(std::string clientId, std::string name, int port, KivWebSocket* webSocket);
    ~KivTunnelServerInterface() override;
};

} // namespace kiv
