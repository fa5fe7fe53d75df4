#include "ServerWiring.h"

#include "ClipboardHost.h"
#include "KivExit.h"
#include "LocalCursorHost.h"
#include "QoSIntervalStats.h"
#include "Server.h"
#include "ServerClientHub.h"
#include "ServerClipboardHost.h"
#include "ServerCursorHost.h"
#include "ServerDisplayHost.h"
#include "ServerDownloadHost.h"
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
    installServerDisplayHost();
    ServerDownloadHost::install();
    ClipboardHost::install(&ServerClipboardHost::instance());
    LocalCursorHost::install(&ServerCursorHost::instance());
    ServerClientHub::install();
    QoSIntervalStats::setClientCount(&hubClientCount);
    setShutdownHandler(&orderlyShutdown);
}

} // namespace kiv
