#pragma once
// A client's message for the hub that concerns one display.

#include "KivEvent.h"
#include "KivMessage.h"

namespace kiv {

/// A display event (display index, -1 for none) with the client's message.
class ServerMessageDisplayEvent : public BaseInternalEvent
{
public:
    ServerMessageDisplayEvent(KivEvent::KivEventType type, int display, const KivMessage& message)
        : BaseInternalEvent(type), m_display(display), m_message(message)
    {
    }
    int m_display;
    KivMessage m_message;
};

} // namespace kiv
