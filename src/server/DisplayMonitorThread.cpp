/*
 * Logs one debug line and returns true, so runServer passes its display check.
 */
#include "DisplayMonitorThread.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

bool DisplayMonitorThread::initializeDisplayConfig()
{
    KIV_COMP_DEBUG(KIV_COMP_VS, "Display configuration: no display monitor in this build");
    return true;
}

} // namespace kiv
