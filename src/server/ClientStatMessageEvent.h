#pragma once
// A client's statistics message on its way to one video capture session.

#include "ClientJSONMessageEvent.h"

namespace kiv {

/// Type RC_CS_Stats, display -1, with the session's frame number at the
/// moment the statistics arrived.
class ClientStatMessageEvent : public ClientJSONMessageEvent
{
public:
    ClientStatMessageEvent(int frameNumber, const KivMessage& message)
        : ClientJSONMessageEvent(KivEvent::RC_CS_Stats, -1, message), m_frameNumber(frameNumber)
    {
    }
    int m_frameNumber;
};

} // namespace kiv
