/*
 * Packs a new tunnel WebSocket with its user name and tunnel URI into a WS_TunnelRequest event.
 */
#include "ServerTunnelSocketEvent.h"

#include "KivWebSocket.h"

namespace kiv {

ServerTunnelSocketEvent::ServerTunnelSocketEvent(KivWebSocket* socket, const std::string& userName,
                                                 const std::string& tunnelUri)
    : BaseInternalEvent(KivEvent::WS_TunnelRequest), m_socket(socket), m_userName(userName), m_tunnelUri(tunnelUri)
{
}

// The socket belongs to whoever consumed the event.
ServerTunnelSocketEvent::~ServerTunnelSocketEvent() = default;

std::string ServerTunnelSocketEvent::toString()
{
    std::string text = KivEvent::toString(m_type);
    // The id is read from the socket itself, so a non-null socket must still exist here.
    if (m_socket != nullptr)
        text += ", " + m_socket->m_socketID;
    return text;
}

} // namespace kiv
