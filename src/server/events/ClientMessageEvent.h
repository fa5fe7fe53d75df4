#pragma once
// An event the hub posts to every client proxy, with an optional text.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// A client event of any type for one display (or -1) with a text; the text
/// is empty when Server::sendEventToClients builds it.
class ClientMessageEvent : public ClientInternalEvent
{
public:
    ClientMessageEvent(KivEvent::KivEventType type, int display, const std::string& text = std::string())
        : ClientInternalEvent(type, display), m_text(text)
    {
    }

    std::string m_text;
};

} // namespace kiv
