#pragma once
// A client's control message handed from its receive thread to the proxy or
// to one of the proxy's capture sessions.

#include "KivEvent.h"
#include "KivMessage.h"

namespace kiv {

/// A ClientInternalEvent that carries the client's parsed message; the
/// receive thread and every event built from one frame share the JSON object.
class ClientJSONMessageEvent : public ClientInternalEvent
{
public:
    ClientJSONMessageEvent(KivEvent::KivEventType type, int display, const KivMessage& message)
        : ClientInternalEvent(type, display), m_message(message)
    {
    }
    KivMessage m_message;
};

} // namespace kiv
