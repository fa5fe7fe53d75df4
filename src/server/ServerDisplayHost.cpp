/*
 * Lets the display code reach the hub, the keep-awake connection, the session query and the
 * process exit through the DisplayHost interface, without naming those classes itself.
 */
#include "ServerDisplayHost.h"

#include "CaffeinateConnection.h"
#include "KivExit.h"
#include "OSSession.h"
#include "Server.h"

namespace kiv {

void ServerDisplayHost::postToHub(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

uint64_t ServerDisplayHost::clientCount()
{
    return Server::clientListSize();
}

void ServerDisplayHost::resetKeepAwake()
{
    CaffeinateConnection::reset();
}

bool ServerDisplayHost::atLoginWindow()
{
    return OSSession::needsQuartzDisplay();
}

void ServerDisplayHost::exitProcess(int status, const std::string& reason)
{
    // Not immediate, so a call on the main thread still runs the static destructors.
    kivExit(status, false, reason);
}

void installServerDisplayHost()
{
    // Static, because the installed pointer must outlive this function.
    static ServerDisplayHost host;
    DisplayHost::install(&host);
}

} // namespace kiv
