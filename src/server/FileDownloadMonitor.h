#pragma once
// The download-folder monitor's start-up entry.

namespace kiv {

/// Static start-up entry of the download monitor; main thread. This build
/// has no download monitor yet: the set-up only reports itself.
class FileDownloadMonitor
{
public:
    static void initInstance();
};

} // namespace kiv
