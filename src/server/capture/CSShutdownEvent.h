#pragma once
// The request that ends a video capture session's loop.

#include "KivEvent.h"

namespace kiv {

/// CS_ShutdownRequest for a display; with m_keepSocket the session's
/// clean-up leaves the video socket open.
class CSShutdownEvent : public ClientInternalEvent
{
public:
    CSShutdownEvent(int display, bool keepSocket)
        : ClientInternalEvent(KivEvent::CS_ShutdownRequest, display), m_keepSocket(keepSocket)
    {
    }

    bool m_keepSocket;
};

} // namespace kiv
