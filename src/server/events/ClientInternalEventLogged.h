#pragma once
// An outbound control message on its way to a client's send thread.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// Type CtrlFrame, display -1: the JSON text, its short name for the log and
/// whether the send thread logs the text before sending.
class ClientInternalEventLogged : public ClientInternalEvent
{
public:
    ClientInternalEventLogged(const std::string& text, const std::string& name, bool log)
        : ClientInternalEvent(KivEvent::CtrlFrame, -1), m_messageText(text), m_messageName(name), m_logMessage(log)
    {
    }

    std::string m_messageText;
    std::string m_messageName;
    bool m_logMessage;
};

} // namespace kiv
