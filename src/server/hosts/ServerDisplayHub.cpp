#include "ServerDisplayHub.h"

#include "CaffeinateConnection.h"
#include "KivExit.h"
#include "OSSession.h"
#include "Server.h"

namespace kiv {

void ServerDisplayHub::postToHub(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

uint64_t ServerDisplayHub::clientCount()
{
    return Server::clientListSize();
}

void ServerDisplayHub::resetKeepAwake()
{
    CaffeinateConnection::reset();
}

bool ServerDisplayHub::atLoginWindow()
{
    return OSSession::needsQuartzDisplay();
}

void ServerDisplayHub::exitProcess(int status, const std::string& reason)
{
    kivExit(status, false, reason);
}

void ServerDisplayHub::endWithoutDisplays()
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

void installServerDisplayHub()
{
    static ServerDisplayHub host;
    DisplayHub::install(&host);
}

} // namespace kiv
