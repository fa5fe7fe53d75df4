#pragma once
// The machine's process table, as the process queries need it: every process
// with its id, its parent's id, its user and group, the path of its
// executable and its saved argument area.

#include <memory>
#include <string>
#include <vector>

namespace kiv {

/// One process of a snapshot. executablePath is empty when the system does
/// not tell it (kernel threads, zombies, processes we may not look at).
struct ProcessEntry
{
    int pid = 0;
    int parentPid = 0;
    /// Effective user and group id; -1 when the process's information cannot be read.
    int uid = -1;
    int gid = -1;
    std::string executablePath;
};

/// Read-only view of the process table. Implementations keep no state between
/// calls, so one instance may be used from any thread at once.
class ProcessTable
{
public:
    virtual ~ProcessTable();

    /// Fills entries with every process, in table order. Returns 0, or an
    /// errno value (entries then empty) when the table cannot be read.
    virtual int snapshot(std::vector<ProcessEntry>& entries) const = 0;
    /// Path of the process's executable; empty when it is not available.
    virtual std::string executablePath(int pid) const = 0;
    /// Parent process id, or -1 when the process is unknown.
    virtual int parentPid(int pid) const = 0;
    /// The process's parent, user and group into entry (pid and path are left
    /// alone); false when they cannot be read.
    virtual bool processInfo(int pid, ProcessEntry& entry) const = 0;
    /// The saved argument area: every argument, each ended by a NUL byte;
    /// empty when it cannot be read.
    virtual std::string argumentArea(int pid) const = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<ProcessTable> create();
};

} // namespace kiv
