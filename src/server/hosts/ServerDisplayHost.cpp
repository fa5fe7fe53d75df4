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
    kivExit(status, false, reason);
}

void ServerDisplayHost::endWithoutDisplays()
{
    if (Server::m_ServerInstance.load() != nullptr)
    {
        // The clients still connected hear why (those told their display went
        // offline already keep that message); then the orderly shutdown.
        Server::shutdown(110, false);
        shutdownServer(110, 42);
    }
    kivExit(42, false, "No displays found");
}

void installServerDisplayHost()
{
    static ServerDisplayHost host;
    DisplayHost::install(&host);
}

} // namespace kiv
