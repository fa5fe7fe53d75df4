#pragma once
// A user-message warning that a video session posts to itself, so that its
// loop applies the warning's switch before the client sees it.

#include "KivEvent.h"

namespace kiv {

/// CP_SVR_WarningUpdate with a user-message code and its set flag.
class CSWarningEvent : public ClientInternalEvent
{
public:
    CSWarningEvent(int code, bool set, int display)
        : ClientInternalEvent(KivEvent::CP_SVR_WarningUpdate, display), m_code(code), m_set(set)
    {
    }

    int m_code;
    bool m_set;
};

} // namespace kiv
