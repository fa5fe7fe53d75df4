#pragma once
// A request to replay the active warnings to one client, posted to the hub.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Type SVR_RequestWarning with the client id.
class ServerRequestWarningEvent : public BaseInternalEvent
{
public:
    explicit ServerRequestWarningEvent(const std::string& clientId)
        : BaseInternalEvent(KivEvent::SVR_RequestWarning), m_clientId(clientId)
    {
    }

    std::string m_clientId;
};

} // namespace kiv
