/*
 * Lets the video sources read and change the server's cursor and access-limit state by direct
 * calls, while their display reports are queued as events for the hub; install() registers the
 * single instance.
 */
#include "ServerVideoHub.h"

#include "Server.h"
#include "ServerClientProxyDisplayEvent.h"

namespace kiv {

bool ServerVideoHub::isCapturingCursor()
{
    return Server::isCapturingCursor();
}

bool ServerVideoHub::accessLimited(bool limitedOnly)
{
    return Server::accessLimited(limitedOnly);
}

bool ServerVideoHub::enableAccessLimitation(bool fromTimer)
{
    return Server::enableAccessLimitation(fromTimer);
}

bool ServerVideoHub::disableAccessLimitation(bool fromTimer)
{
    return Server::disableAccessLimitation(fromTimer);
}

void ServerVideoHub::postVideoSourceEvent(KivEvent::KivEventType type, const std::string& sourceId, int display)
{
    // Only queued here, so the reporting source does not handle the event itself.
    Server::getServer()->addEvent(new ServerClientProxyDisplayEvent(type, sourceId, display));
}

void ServerVideoHub::install()
{
    static ServerVideoHub hub;
    VideoHub::setInstance(&hub);
}

} // namespace kiv
