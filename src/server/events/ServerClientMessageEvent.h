#pragma once
// A clipboard request of one client, with its message, for the hub.

#include "KivMessage.h"
#include "ServerClientEvent.h"

namespace kiv {

/// A ServerClientEvent that also carries the client's message.
class ServerClientMessageEvent : public ServerClientEvent
{
public:
    ServerClientMessageEvent(KivEvent::KivEventType type, const std::string& clientId, const KivMessage& message)
        : ServerClientEvent(type, clientId), m_message(message)
    {
    }
    KivMessage m_message;
};

} // namespace kiv
