#pragma once
// A warning the hub posts to one client proxy.

#include "WarningEvent.h"

#include <string>

namespace kiv {

/// Type CP_SVR_WarningUpdate with a display index (-1 here) and an extra text.
class ClientWarningEvent : public WarningEvent
{
public:
    ClientWarningEvent(int code, bool set, int display, const std::string& text)
        : WarningEvent(KivEvent::CP_SVR_WarningUpdate, code, set), m_display(display), m_text(text)
    {
    }

    int m_display;
    std::string m_text;
};

} // namespace kiv
