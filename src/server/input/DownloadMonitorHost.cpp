/*
 * Gives DownloadMonitorHost's destructor its one out-of-line definition, with default behaviour.
 */
#include "DownloadMonitorHost.h"

namespace kiv {

DownloadMonitorHost::~DownloadMonitorHost() = default;

} // namespace kiv
