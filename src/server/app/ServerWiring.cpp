/*
 * Connects the lower layers to the server at start-up: some adapters install themselves, the
 * clipboard and cursor hubs go in as addresses of their shared instances, and the client count and
 * shutdown as function pointers.
 */
#include "ServerWiring.h"

#include "ClipboardHub.h"
#include "KivExit.h"
#include "CursorHub.h"
#include "QoSIntervalStats.h"
#include "Server.h"
#include "ServerClientHub.h"
#include "ServerClipboardHub.h"
#include "ServerCursorHub.h"
#include "ServerDisplayHub.h"
#include "ServerDownloadHub.h"
#include "ServerShutdown.h"
#include "ServerVideoHub.h"
#include "ServerWebHub.h"

namespace kiv {

namespace {

uint64_t hubClientCount()
{
    return Server::clientListSize();
}

} // namespace

void wireServer()
{
    ServerWebHub::install();
    ServerVideoHub::install();
    installServerDisplayHub();
    ServerDownloadHub::install();
    ClipboardHub::install(&ServerClipboardHub::instance());
    CursorHub::install(&ServerCursorHub::instance());
    ServerClientHub::install();
    // Passes the function, not a number, so each call reads the current count.
    QoSIntervalStats::setClientCount(&hubClientCount);
    setShutdownHandler(&orderlyShutdown);
}

} // namespace kiv
