#pragma once
// A client's message for the hub that needs no client id.

#include "KivEvent.h"
#include "KivMessage.h"

namespace kiv {

/// A BaseInternalEvent with the client's message (shared copy).
class ServerMessageEvent : public BaseInternalEvent
{
public:
    ServerMessageEvent(KivEvent::KivEventType type, const KivMessage& message)
        : BaseInternalEvent(type), m_message(message)
    {
    }
    KivMessage m_message;
};

} // namespace kiv
