#pragma once
// The hub's shutdown request.

#include "KivEvent.h"

namespace kiv {

/// Type SVR_Shutdown with the user-message code and the stop-application flag.
class ServerShutdownEvent : public BaseInternalEvent
{
public:
    ServerShutdownEvent(int code, bool stopApplication)
        : BaseInternalEvent(KivEvent::SVR_Shutdown), m_code(code), m_stopApplication(stopApplication)
    {
    }

    int m_code;
    bool m_stopApplication;
};

} // namespace kiv
