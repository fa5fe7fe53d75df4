#pragma once
// Process table read from /proc.

#include "ProcessTable.h"

namespace kiv {

/// ProcessTable over /proc: readlink of /proc/PID/exe for the executable and
/// /proc/PID/stat for the parent. Stateless; any thread.
class LinuxProcessTable : public ProcessTable
{
public:
    int snapshot(std::vector<ProcessEntry>& entries) const override;
    std::string executablePath(int pid) const override;
    int parentPid(int pid) const override;

    /// Parent pid from the text of /proc/PID/stat, or -1 when it does not parse.
    static int parentPidFromStat(const std::string& statText);
    /// A link target as the kernel gives it, without the " (deleted)" mark of a
    /// removed file.
    static std::string stripDeleted(const std::string& linkTarget);
};

} // namespace kiv
