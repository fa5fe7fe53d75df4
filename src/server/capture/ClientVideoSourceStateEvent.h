#pragma once
// A video-source change the hub tells every client proxy about; the proxy
// passes it on to its video sessions.

#include "KivEvent.h"
#include "VideoSourceEvent.h"

#include <cstdint>
#include <string>

namespace kiv {

/// Type VS_ParameterChanged for all displays, with the video-source event
/// code and the tick count at posting.
class ClientVideoSourceStateEvent : public ClientInternalEvent
{
public:
    ClientVideoSourceStateEvent(VideoSourceEvent event, uint64_t tick)
        : ClientInternalEvent(KivEvent::VS_ParameterChanged, -1), m_event(event), m_tick(tick)
    {
    }
    /// Type name, ", display ", index, ", evt ", event name, ", time ", tick.
    std::string toString() override
    {
        return KivEvent::toString(m_type) + ", display " + std::to_string(m_display) + ", evt " + vseToString(m_event) +
               ", time " + std::to_string(m_tick);
    }

    VideoSourceEvent m_event;
    uint64_t m_tick;
};

} // namespace kiv
