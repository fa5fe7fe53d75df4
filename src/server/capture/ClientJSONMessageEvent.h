#pragma once
// A client's control message handed to the proxy or to one of its sessions.

#include "KivEvent.h"
#include "KivMessage.h"

namespace kiv {

/// A ClientInternalEvent that carries the client's parsed JSON message.
/// Built by the control receive thread, consumed by one event thread.
class ClientJSONMessageEvent : public ClientInternalEvent
{
public:
    ClientJSONMessageEvent(KivEvent::KivEventType type, int display, const KivMessage& message)
        : ClientInternalEvent(type, display), m_message(message)
    {
    }

    KivMessage m_message;
};

/// A client statistics message (RC_CS_Stats) with the session's frame
/// number read when it arrived.
class ClientStatMessageEvent : public ClientJSONMessageEvent
{
public:
    ClientStatMessageEvent(int display, const KivMessage& message, int frameNumber)
        : ClientJSONMessageEvent(KivEvent::RC_CS_Stats, display, message), m_frameNumber(frameNumber)
    {
    }

    int m_frameNumber;
};

} // namespace kiv
