#pragma once
// An audio status change the hub forwards to client proxies.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Type SVR_AudioStatusChange for all displays, with a text and the audio status.
class ClientAudioStatusChangeEvent : public ClientInternalEvent
{
public:
    ClientAudioStatusChangeEvent(const std::string& text, int status)
        : ClientInternalEvent(KivEvent::SVR_AudioStatusChange, -1), m_text(text), m_status(status)
    {
    }

    std::string m_text;
    int m_status;
};

} // namespace kiv
