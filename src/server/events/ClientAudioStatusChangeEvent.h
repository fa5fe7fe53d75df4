#pragma once
// A change of a client's audio state to announce to the client.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Type SVR_AudioStatusChange for all displays, with a text and the audio status.
class ClientAudioStatusChangeEvent : public ClientInternalEvent
{
public:
    ClientAudioStatusChangeEvent(const std::string& text, int status)
        : ClientInternalEvent(KivEvent::SVR_AudioStatusChange, -1), m_statusText(text), m_audioStatus(status)
    {
    }

    std::string m_statusText;
    int m_audioStatus;
};

} // namespace kiv
