#pragma once
// A change of the server's cursor image, posted to every client proxy.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Type SVR_CursorUpdate with the cursor image name and the pointer position.
class ServerCursorEvent : public BaseInternalEvent
{
public:
    ServerCursorEvent(const std::string& name, int x, int y)
        : BaseInternalEvent(KivEvent::SVR_CursorUpdate), m_name(name), m_x(x), m_y(y)
    {
    }

    std::string m_name;
    int m_x;
    int m_y;
};

} // namespace kiv
