#pragma once
// Log lines of the tunnel and of USB forwarding: under the VH component a
// line of any level is written at information level with the token prefix,
// otherwise at its own level.

#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Message.h>

#include <string>

namespace kiv {

/// A VH line at a Poco::Message priority (debug lines only when debug is on).
inline void vhLog(int priority, const std::string& text)
{
    if (compDebugLifted(KIV_COMP_VH))
    {
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_VH, false) + ":" + text);
        return;
    }
    switch (priority)
    {
    case Poco::Message::PRIO_FATAL:
        KivLogger::fatal(text);
        break;
    case Poco::Message::PRIO_CRITICAL:
        KivLogger::critical(text);
        break;
    case Poco::Message::PRIO_ERROR:
        KivLogger::error(text);
        break;
    case Poco::Message::PRIO_WARNING:
        KivLogger::warning(text);
        break;
    case Poco::Message::PRIO_NOTICE:
        KivLogger::notice(text);
        break;
    case Poco::Message::PRIO_INFORMATION:
        KivLogger::information(text);
        break;
    default:
        if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
            KivLogger::debug(text);
        break;
    }
}

} // namespace kiv
