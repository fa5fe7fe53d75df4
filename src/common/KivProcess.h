#pragma once
// Queries of the machine's processes by their executable's file name, signals
// to them, and whether the server runs with root rights.

#include <string>

namespace kiv {

/// One record of a process table snapshot: the process id and its parent's.
struct kinfo_proc
{
    struct
    {
        int p_pid;
    } kp_proc;
    struct
    {
        int e_ppid;
    } kp_eproc;
};

/// A malloc'ed snapshot of every process (the caller frees it) and its length.
/// 0 on success, else an errno value with *list null and *count 0.
int getBSDProcessList(kinfo_proc** list, unsigned long* count);

/// Pid of a process other than this one whose executable's file name equals
/// the file name of name; index < 0 gives the first, else the index-th match
/// (from 0) in table order. 0 when there is none.
int getPID(std::string name, int index);
/// getPID(name, -1) > 0; the flag has no effect.
bool isRunning(std::string name, bool unused);
/// True when the table holds a process with that id.
bool isRunning(int pid);
/// SIGTERM to the first match; true when it was delivered.
bool terminateProcess(std::string name);
bool terminateProcess(int pid);
bool killProcess(int pid);
/// One debug line per process with a known executable; matches are marked.
void listProcesses(std::string name);
/// True when the real or the effective user id is root.
bool isProcessElevated();

} // namespace kiv
