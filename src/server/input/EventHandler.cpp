/*
 * Defines the handler base's destructor, which derived classes need although it is pure, plus a
 * debug print and an empty process.
 */
#include "EventHandler.h"

#include "KivLogger.h"

namespace kiv {

EventHandler::~EventHandler() = default;

void EventHandler::print(std::string& text)
{
    if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        KivLogger::debug("MouseEventHandler:print() : " + text);
}

void EventHandler::process(std::string& /*text*/) {}

} // namespace kiv
