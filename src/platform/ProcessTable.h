#pragma once
// The machine's process table, as the process queries need it: every process
// with its id, its parent's id and the path of its executable.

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

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<ProcessTable> create();
};

} // namespace kiv
