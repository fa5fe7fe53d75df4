#pragma once
// Server warnings travelling as events: set or clear one user-message code.

#include "KivEvent.h"

namespace kiv {

/// A user-message code and whether the warning is set (true) or cleared.
class WarningEvent : public BaseInternalEvent
{
public:
    WarningEvent(KivEvent::KivEventType type, int code, bool set) : BaseInternalEvent(type), m_code(code), m_set(set) {}

    int m_code;
    bool m_set;
};

} // namespace kiv
