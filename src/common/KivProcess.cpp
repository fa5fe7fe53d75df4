/*
 * Answers questions about processes from snapshots of the process table and sends signals by pid
 * or by executable name. Each query takes a fresh snapshot, so a pid it returns may already have
 * ended when the caller uses it. Name lookups meet in getPID(), on which the name forms of
 * isRunning() and terminateProcess() rest. A failed snapshot reads as "nothing found" except in
 * getBSDProcessList(), which passes the error code on.
 */
#include "KivProcess.h"

#include "KivLogger.h"
#include "ProcessTable.h"

#include <Poco/Path.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv {

namespace {

const ProcessTable& processTable()
{
    // Created on the first call, which C++ makes safe among threads, and then shared by all
    // queries.
    static const std::unique_ptr<ProcessTable> table = ProcessTable::create();
    return *table;
}

std::string fileNameOf(const std::string& path)
{
    return Poco::Path(path).getFileName();
}

// The quick substring filter first, then the exact file-name comparison.
bool matchesName(const std::string& executablePath, const std::string& fileName)
{
    // The file name can occur elsewhere in the path: for "kivd", "/opt/kivd/bin/run" passes find()
    // but its file name is "run", so the second test rejects it. The cheap test spares most
    // entries the path parsing.
    return executablePath.find(fileName) != std::string::npos && fileNameOf(executablePath) == fileName;
}

} // namespace

int getBSDProcessList(kinfo_proc** list, unsigned long* count)
{
    *count = 0;
    *list = nullptr;
    std::vector<ProcessEntry> entries;
    const int error = processTable().snapshot(entries);
    if (error != 0)
        return error;
    // calloc() may return null for a size of 0, which would look like ENOMEM below. One spare
    // record avoids that, so an empty table gives a non-null list with count 0.
    kinfo_proc* records =
        static_cast<kinfo_proc*>(std::calloc(entries.empty() ? 1 : entries.size(), sizeof(kinfo_proc)));
    if (records == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        records[i].kp_proc.p_pid = entries[i].pid;
        records[i].kp_eproc.e_ppid = entries[i].parentPid;
    }
    *list = records;
    *count = entries.size();
    return 0;
}

int getPID(std::string name, int index)
{
    const std::string fileName = fileNameOf(name);
    std::vector<ProcessEntry> entries;
    if (processTable().snapshot(entries) != 0)
        return 0;
    const int self = static_cast<int>(::getpid());
    int matches = 0;
    for (const ProcessEntry& entry : entries)
    {
        // Skipping ourselves lets a server look for another instance under its own name.
        if (entry.pid == self || entry.executablePath.empty())
            continue;
        if (!matchesName(entry.executablePath, fileName))
            continue;
        // The counter moves only for index >= 0. With index 1 the first match compares 0 and is
        // passed over, the second compares 1 and is returned.
        if (index >= 0 && matches++ != index)
            continue;
        KIV_TRACE("Found process " + std::to_string(entry.pid) + " " + entry.executablePath);
        return entry.pid;
    }
    return 0;
}

bool isRunning(std::string name, bool)
{
    return getPID(name, -1) > 0;
}

bool isRunning(int pid)
{
    std::vector<ProcessEntry> entries;
    if (processTable().snapshot(entries) != 0)
        return false;
    for (const ProcessEntry& entry : entries)
    {
        if (entry.pid == pid)
            return true;
    }
    return false;
}

bool terminateProcess(std::string name)
{
    const int pid = getPID(name, -1);
    if (pid <= 0)
        return false;
    if (::kill(pid, SIGTERM) != 0)
    {
        KivLogger::error("Can't terminate " + name + ", '" + std::strerror(errno) + "'");
        return false;
    }
    return true;
}

// kill() with 0 or a negative pid signals a whole process group or every
// process: only a single process is ever meant here.
bool terminateProcess(int pid)
{
    return pid > 0 && ::kill(pid, SIGTERM) == 0;
}

bool killProcess(int pid)
{
    // SIGKILL can't be caught, so the target gets no chance to clean up as it does with SIGTERM.
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

void listProcesses(std::string name)
{
    const std::string fileName = fileNameOf(name);
    std::vector<ProcessEntry> entries;
    if (processTable().snapshot(entries) != 0)
        return;
    const int self = static_cast<int>(::getpid());
    for (const ProcessEntry& entry : entries)
    {
        if (entry.executablePath.empty())
            continue;
        KIV_DEBUG([&] {
            const bool match = fileNameOf(entry.executablePath) == fileName;
            // Our own process is listed here with its own marker, although getPID() leaves it out.
            const char* marker = !match ? " " : (entry.pid == self ? " (*, Me)" : " (*)");
            return "Found process " + std::to_string(entry.pid) + " " + entry.executablePath + marker;
        }());
    }
}

bool isProcessElevated()
{
    // The two ids differ in a set-uid program: started by a normal user, it has that user's real
    // id but root's effective id.
    return ::getuid() == 0 || ::geteuid() == 0;
}

} // namespace kiv
