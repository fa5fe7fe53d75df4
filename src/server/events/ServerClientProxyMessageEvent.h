#pragma once
// A client's control message handed from its receive thread to the hub.

#include "KivMessage.h"
#include "ServerClientProxyEvent.h"

namespace kiv {

/// A ServerClientProxyEvent that also carries the client's message (shared copy).
class ServerClientProxyMessageEvent : public ServerClientProxyEvent
{
public:
    ServerClientProxyMessageEvent(KivEvent::KivEventType type, const std::string& clientId, ClientProxy* proxy,
                                  const KivMessage& message)
        : ServerClientProxyEvent(type, clientId, proxy), m_message(message)
    {
    }

    KivMessage m_message;
};

} // namespace kiv
