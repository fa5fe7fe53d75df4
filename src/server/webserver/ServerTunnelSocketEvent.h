#pragma once
// The event that carries a newly opened tunnel WebSocket to the server hub.

#include "KivEvent.h"

#include <string>

namespace kiv {

class KivWebSocket;

/// Event type 29 (WS_TunnelRequest). Made on a handler thread, consumed on
/// the hub's thread, which takes the socket over.
class ServerTunnelSocketEvent : public BaseInternalEvent
{
public:
    ServerTunnelSocketEvent(KivWebSocket* socket, const std::string& userName, const std::string& tunnelUri);
    ~ServerTunnelSocketEvent() override;

    std::string toString() override;

    KivWebSocket* m_socket;
    std::string m_userName;
    std::string m_tunnelUri;
};

} // namespace kiv
