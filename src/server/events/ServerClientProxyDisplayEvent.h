#pragma once
// A client event that concerns one display, posted to the hub.

#include "ServerClientProxyEvent.h"

namespace kiv {

/// A ServerClientProxyEvent with a display index; the proxy pointer stays null.
class ServerClientProxyDisplayEvent : public ServerClientProxyEvent
{
public:
    ServerClientProxyDisplayEvent(KivEvent::KivEventType type, const std::string& clientId, int display)
        : ServerClientProxyEvent(type, clientId, nullptr), m_display(display)
    {
    }

    int m_display;
};

} // namespace kiv
