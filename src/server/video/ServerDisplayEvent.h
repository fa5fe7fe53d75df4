#pragma once
// The event that tells the server hub about a change of the displays.

#include "KivEvent.h"

namespace kiv {

/// A display change for the hub: the event type and the display it concerns
/// (-1 all displays, -2 the number of displays changed). Made by the display
/// code on any thread and owned by the hub's queue once posted.
class ServerDisplayEvent : public BaseInternalEvent
{
public:
    ServerDisplayEvent(KivEvent::KivEventType type, int display) : BaseInternalEvent(type), m_display(display) {}

    int32_t m_display;
};

} // namespace kiv
