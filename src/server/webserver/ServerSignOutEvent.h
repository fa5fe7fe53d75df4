#pragma once
// The event that tells the server hub that a web session was signed out, so
// that the clients connected under it end too.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Event type SVR_SignedOut with the signed-out session's id. Made on a web
/// handler thread after the session was removed, consumed on the hub's thread.
class ServerSignOutEvent : public BaseInternalEvent
{
public:
    explicit ServerSignOutEvent(const std::string& sessionID)
        : BaseInternalEvent(KivEvent::SVR_SignedOut), m_sessionID(sessionID)
    {
    }

    const std::string m_sessionID;
};

} // namespace kiv
