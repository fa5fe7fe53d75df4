#pragma once
// Process table read from /proc.

#include "ProcessTable.h"

namespace kiv {

/// ProcessTable over /proc: readlink of /proc/PID/exe for the executable,
/// /proc/PID/status for parent, user and group, /proc/PID/cmdline for the
/// argument area. Stateless; any thread.
class LinuxProcessTable : public ProcessTable
{
public:
    int snapshot(std::vector<ProcessEntry>& entries) const override;
    std::string executablePath(int pid) const override;
    int parentPid(int pid) const override;
    bool processInfo(int pid, ProcessEntry& entry) const override;
    std::string argumentArea(int pid) const override;

    /// Parent pid from the text of /proc/PID/stat, or -1 when it does not parse.
    static int parentPidFromStat(const std::string& statText);
    /// Parent, effective user and effective group from the text of /proc/PID/status;
    /// false when one of them is missing.
    static bool infoFromStatus(const std::string& statusText, ProcessEntry& entry);
    /// A link target as the kernel gives it, without the " (deleted)" mark of a
    /// removed file.
    static std::string stripDeleted(const std::string& linkTarget);
};

} // namespace kiv
