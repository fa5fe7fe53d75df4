#pragma once
// A clipboard request of one client for the hub.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// A BaseInternalEvent with the client id (the proxy's name).
class ServerClientEvent : public BaseInternalEvent
{
public:
    ServerClientEvent(KivEvent::KivEventType type, const std::string& clientId)
        : BaseInternalEvent(type), m_clientId(clientId)
    {
    }
    std::string m_clientId;
};

} // namespace kiv
