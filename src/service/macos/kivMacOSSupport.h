#pragma once
// Process and OS queries of the service library: the process table, the
// application's processes and signalling them, running a tool from its
// argument vector, whether it runs as root and which macOS release the system
// reports, and diagnostic dumps.

#include "ProcessTable.h"

#include <string>
#include <vector>

/// The application executable, moved to the running bundle.
std::string applicationExecutable();
/// The kernel's table of all processes; false (and an empty list) when it
/// cannot be read.
bool GetBSDProcessList(std::vector<kiv::ProcessEntry>& list, size_t& count);
/// The tool's full path: the bundle's MacOS folder first, then (unless
/// bundleOnly) the system folders; "" when none holds it.
std::string toolPath(const std::string& name, bool bundleOnly = false);
/// Runs argv (argv[0] a full path) without a shell and waits for it: its exit
/// status, or -1 with errno set when it could not be started or ended by a
/// signal.
int runArgumentVector(const std::vector<std::string>& argv);
/// Whether the saved argument area holds the argument "--service" followed
/// by an argument beginning with "run" (non-printable bytes between skipped).
bool isServiceArgumentArea(const std::string& area);

extern "C" {

// The service functions are the library's interface: default visibility.
#pragma GCC visibility push(default)

/// The effective user id is 0.
bool isElevated();
/// The OS version from sw_vers: all -1 when it cannot be read, a missing
/// patch gives 0, a missing minor leaves minor and patch at -1.
void getOSVersion(int* major, int* minor, int* patch);
/// SIGTERM (graceful) or SIGKILL to every other process of the application
/// executable; the number signalled.
int killRunninginstances(bool graceful);
/// The same for the application's processes started as the service.
int killRunningServiceInstances(bool graceful);
/// Logs the process table (only the application's processes with appOnly).
void dumpProcesses(bool appOnly);
/// Diagnostics: 2 the application's processes, 4 all processes, 8 the
/// running applications, 16 the open windows.
void runOSMonitor(int flags);
/// Whether the OS release is one the service supports.
bool testOSSupport();

#pragma GCC visibility pop

} // extern "C"
