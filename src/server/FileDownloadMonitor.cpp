/*
 * Logs one debug line where start-up or a configuration write calls it.
 */
#include "FileDownloadMonitor.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

void FileDownloadMonitor::initInstance()
{
    KIV_COMP_DEBUG(KIV_COMP_FILEDWNLD, "File download monitor: not available in this build");
}

} // namespace kiv
