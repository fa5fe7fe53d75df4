#pragma once
// A ping request for a client's send thread, or a measured round trip for
// its proxy.

#include "ClientInternalEventLogged.h"

#include <cstdint>

namespace kiv {

/// Type PingFrame: with 0 it asks the send thread to ping now; from the
/// receive thread it carries the round-trip time in milliseconds.
class ClientPingEvent : public ClientInternalEventLogged
{
public:
    explicit ClientPingEvent(int roundTripTime)
        : ClientInternalEventLogged("ping", "ping", true), m_roundTripTime(roundTripTime)
    {
        m_type = KivEvent::PingFrame;
    }
    int32_t m_roundTripTime;
};

} // namespace kiv
