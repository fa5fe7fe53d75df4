/*
 * Answers questions about processes and the macOS release, and signals or lists the application's
 * own processes. The signalling and dump functions all start from one snapshot by
 * GetBSDProcessList and filter it by executable path; the service variant also inspects each
 * candidate's arguments. Tools are run in two ways: runArgumentVector starts a program directly
 * without a shell, while getOSVersion reads the output of a small shell pipeline. No state is kept
 * between calls.
 */
#include "kivMacOSSupport.h"

#include "KivAppPaths.h"
#include "KivOSCmd.h"
#include "kivGlobals.h"
#include "kivPermissions.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The bundle carries its own sw_vers stand-in beside the executable; the
// system folder is the fallback.
std::string swVersPath()
{
    // X_OK makes a bundled file without execute permission fall back to the system tool.
    const std::string bundled = kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER "/sw_vers");
    if (access(bundled.c_str(), X_OK) == 0)
        return bundled;
    return "/usr/bin/sw_vers";
}

// Makes one shell word of any text: inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen. The text a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The application path of the process table's entry; the path is compared
// as the kernel gives it.
bool isApplicationProcess(const kiv::ProcessEntry& entry, const std::string& executable)
{
    // The own pid is left out because this process may run from the same executable and would
    // otherwise signal itself.
    return entry.pid != static_cast<int>(getpid()) && entry.executablePath == executable;
}

// Padding that right-aligns a number in five columns: 42 gets three spaces, 12345 gets none.
const char* columnPad(int value)
{
    if (value < 10)
        return "    ";
    if (value < 100)
        return "   ";
    if (value < 1000)
        return "  ";
    if (value < 10000)
        return " ";
    return "";
}

} // namespace

std::string applicationExecutable()
{
    return kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER "/tessel-desk");
}

bool GetBSDProcessList(std::vector<kiv::ProcessEntry>& list, size_t& count)
{
    // /proc is read entry by entry, so a table that grows meanwhile needs no
    // second attempt.
    const int error = kiv::ProcessTable::create()->snapshot(list);
    // A failed read looks like an empty table, so the callers here can ignore the result and
    // simply find nothing to signal or list.
    if (error != 0)
        list.clear();
    count = list.size();
    return error == 0;
}

std::string toolPath(const std::string& name, bool bundleOnly)
{
    std::vector<std::string> folders;
    folders.push_back(kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER "/"));
    // The system list ends at its empty string. Folder and name are joined without a separator, so
    // every entry needs its trailing slash.
    for (int i = 0; !bundleOnly && kiv::osPathList[i][0] != '\0'; ++i)
        folders.push_back(kiv::osPathList[i]);
    for (const std::string& folder : folders)
    {
        const std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

int runArgumentVector(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
    {
        errno = ENOENT;
        return -1;
    }
    // posix_spawn takes pointers to writable char, so the arguments are copied; the copy has to
    // outlive the call because the vector points into it.
    std::vector<std::string> copy = argv;
    std::vector<char*> vector;
    for (std::string& arg : copy)
        vector.push_back(&arg[0]);
    vector.push_back(nullptr);
    // Writes out buffered output first, so that it appears ahead of what the child prints to the
    // same place.
    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH and returns its error instead of setting errno, hence the
    // full path and the assignment below.
    const int error = posix_spawn(&pid, vector[0], nullptr, nullptr, vector.data(), environ);
    if (error != 0)
    {
        errno = error;
        return -1;
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait; giving up then would leave the
    // child unreaped.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status))
    {
        // EINTR stands for a child ended by a signal, which has no exit status to return.
        errno = EINTR;
        return -1;
    }
    return WEXITSTATUS(status);
}

bool isServiceArgumentArea(const std::string& area)
{
    static const char word[] = "--service";
    std::string::size_type at = 0;
    for (;;)
    {
        // sizeof counts the closing NUL, so ten bytes are compared and "--service-x" does not
        // match.
        at = area.find(word, at, sizeof word);
        if (at == std::string::npos)
            return false;
        // Only the whole argument counts: it starts the area or follows a NUL.
        if (at == 0 || area[at - 1] == '\0')
            break;
        at += 1;
    }
    // In "/app\0--service\0run" the word starts at 5, so next is 15, the "r" of "run". Further
    // NULs are skipped, and "runner" would match as well.
    std::string::size_type next = at + sizeof word;
    while (next < area.size() && !std::isprint(static_cast<unsigned char>(area[next])))
        ++next;
    return area.compare(next, 3, "run") == 0;
}

extern "C" {

bool isElevated()
{
    return geteuid() == 0;
}

void getOSVersion(int* major, int* minor, int* patch)
{
    *major = -1;
    *minor = -1;
    *patch = -1;
    // The bundle path can contain spaces or quotes, and popen hands this line to a shell.
    const std::string command =
        shellQuoted(swVersPath()) + " | /usr/bin/grep ProductVersion | /usr/bin/awk '{print $2}'";
    std::fflush(nullptr);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return;
    char text[65];
    const size_t length = std::fread(text, 1, sizeof text - 1, pipe);
    pclose(pipe);
    text[length] = '\0';
    if (length == 0)
        return;

    // strsep cuts at the dots and yields null once the text is used up: "10.15.7" gives 10, 15, 7,
    // "10.15" gives patch 0, and "11" leaves minor and patch at -1. strtol stops at the line end
    // that follows the last number.
    char* rest = text;
    const char* first = strsep(&rest, ".");
    const char* second = strsep(&rest, ".");
    const char* third = strsep(&rest, ".");
    *major = static_cast<int>(std::strtol(first, nullptr, 10));
    if (second == nullptr)
        return;
    *minor = static_cast<int>(std::strtol(second, nullptr, 10));
    *patch = third != nullptr ? static_cast<int>(std::strtol(third, nullptr, 10)) : 0;
}

int killRunninginstances(bool graceful)
{
    std::vector<kiv::ProcessEntry> list;
    size_t count = 0;
    GetBSDProcessList(list, count);
    const std::string executable = applicationExecutable();
    int signalled = 0;
    for (const kiv::ProcessEntry& entry : list)
    {
        if (!isApplicationProcess(entry, executable))
            continue;
        // The graceful case is logged at information level, the forced one only at debug level.
        if (graceful)
            logMsg(KIV_LOG_INFORMATION, "Terminating process '%d'\n", entry.pid);
        else
            logMsg(KIV_LOG_DEBUG, "Stopping process '%d'\n", entry.pid);
        kill(entry.pid, graceful ? SIGTERM : SIGKILL);
        ++signalled;
    }
    return signalled;
}

int killRunningServiceInstances(bool graceful)
{
    std::vector<kiv::ProcessEntry> list;
    size_t count = 0;
    GetBSDProcessList(list, count);
    const std::string executable = applicationExecutable();
    const std::unique_ptr<kiv::ProcessTable> table = kiv::ProcessTable::create();
    int signalled = 0;
    for (const kiv::ProcessEntry& entry : list)
    {
        // The argument area is read only for processes that already match the executable, not for
        // the whole table.
        if (!isApplicationProcess(entry, executable) || !isServiceArgumentArea(table->argumentArea(entry.pid)))
            continue;
        if (graceful)
            logMsg(KIV_LOG_INFORMATION, "Terminating service process '%d'\n", entry.pid);
        else
            logMsg(KIV_LOG_DEBUG, "Stopping server process '%d'\n", entry.pid);
        kill(entry.pid, graceful ? SIGTERM : SIGKILL);
        ++signalled;
    }
    return signalled;
}

void dumpProcesses(bool appOnly)
{
    std::vector<kiv::ProcessEntry> list;
    size_t count = 0;
    GetBSDProcessList(list, count);
    logMsg(KIV_LOG_DEBUG, "Process count: %d\n", static_cast<int>(count));
    const std::string folder = kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER);
    for (const kiv::ProcessEntry& entry : list)
    {
        if (entry.executablePath.empty())
            continue;
        // A substring test, so helpers anywhere below the bundle's MacOS folder are listed too.
        if (appOnly && entry.executablePath.find(folder) == std::string::npos)
            continue;
        if (entry.uid < 0)
        {
            logMsg(KIV_LOG_WARNING, "Cannot get process info for pid '%d'\n", entry.pid);
            continue;
        }
        logMsg(KIV_LOG_INFORMATION, "pid: %s%d  ppid: %s%d  uid: %s%d  gid: %s%d  cmd: %s\n", columnPad(entry.pid),
               entry.pid, columnPad(entry.parentPid), entry.parentPid, columnPad(entry.uid), entry.uid,
               columnPad(entry.gid), entry.gid, entry.executablePath.c_str());
    }
}

// The flags combine: 6 logs the application's processes and then the whole table. The calls for 8
// and 16 pass no search terms, so nothing matches and the full lists are logged.
void runOSMonitor(int flags)
{
    if (flags & 2)
        dumpProcesses(true);
    if (flags & 4)
        dumpProcesses(false);
    if (flags & 8)
        logRunningApps(nullptr, -1, false);
    if (flags & 16)
        logOpenWindows(nullptr, nullptr, false);
}

bool testOSSupport()
{
    int major = -1;
    int minor = -1;
    int patch = -1;
    getOSVersion(&major, &minor, &patch);
    // An unreadable version leaves major at -1 and is refused here.
    if (major != 10)
    {
        logMsg(KIV_LOG_WARNING, "Only MacOS X systems supported, found %d\n", major);
        return false;
    }
    // 10.12.6 is refused, 10.13 to 10.15 are named below, and a higher minor is accepted as
    // experimental.
    if (minor <= 12)
    {
        logMsg(KIV_LOG_INFORMATION, "Pre-High Sierra is not supported, running %d.%d.%d\n", major, minor, patch);
        return false;
    }
    if (minor == 13)
        logMsg(KIV_LOG_INFORMATION, "High Sierra is supported\n");
    else if (minor == 14)
        logMsg(KIV_LOG_INFORMATION, "Mojave is supported\n");
    else if (minor == 15)
        logMsg(KIV_LOG_INFORMATION, "Catalina is supported\n");
    else
        logMsg(KIV_LOG_INFORMATION, "Post-Catalina support is experimental, running %d.%d.%d\n", major, minor, patch);
    return true;
}

} // extern "C"
