/*
 * Runs the server under a supervisor and controls that supervisor through launchctl. runService
 * loads the library, then runBasicService loops: startServer forks a child that runs the server
 * inside this same program, waitForServer reaps it, and its wait status decides on delay, restart
 * or giving up. The signal handler, the loop and the notice pipe are tied together by file-level
 * variables, so one process can supervise one server at a time. The library must be loaded before
 * startServer, which calls through its function pointers. The start and stop functions run
 * launchctl and then judge the result from the process list, not from launchctl's answer alone.
 */
#include "kivService.h"

#include "KivAppPaths.h"
#include "LaunchDaemons.h"
#include "ServingNotice.h"
#include "kivConfigKeeper.h"
#include "kivGlobals.h"
#include "kivLibrary.h"
#include "kivMacOSSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {

// Seconds. Used both as the base pause before a restart and as the shortest run that escapes an
// extra pause in runBasicService.
int g_restartDelay = 5;
// Counted ends within the time window that make the supervisor give up; 0 or less switches the
// limit off.
int g_restartLimit = 0;
// False until the first startServer call, which therefore starts without a delay; every later call
// sleeps first.
bool gInitialServerStart = false;

} // extern "C"

namespace {

// Set by the termination handler; the supervisor is single-threaded, so the
// handler and the loop share only these two.
volatile sig_atomic_t s_terminateRequested = 0;
// 0 while no server runs. startServer sets it after the fork and runBasicService clears it once
// the child is reaped, so the handler does not signal a pid that may since belong to another
// process.
volatile sig_atomic_t s_serverPid = 0;

// The supervisor loop's configuration guard, and the read end of the pipe on
// which the running server tells that it serves (-1 without one).
ConfigurationKeeper* s_keeper = nullptr;
// startServer stores the descriptor here and waitForServer takes it over, resets this to -1 and
// closes it.
int s_servingNoticeFd = -1;

// Only async-signal-safe work is allowed here: set the flag, pass SIGTERM on. SIGINT and SIGHUP
// also reach the server as SIGTERM. The supervisor itself ends later, when the loop or
// sleepSeconds sees the flag.
void onTerminate(int)
{
    s_terminateRequested = 1;
    const pid_t pid = static_cast<pid_t>(s_serverPid);
    // The check matters: kill with pid 0 would signal the whole process group.
    if (pid > 0)
        kill(pid, SIGTERM);
}

void installTerminationHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a termination ends the waits and sleeps at once.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    // Run from a terminal, an interrupt or a hang-up ends the supervisor and
    // its server alike; one its starter ignores (a background job, nohup)
    // stays ignored.
    for (const int signalNumber : {SIGINT, SIGHUP})
    {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaction(signalNumber, &action, nullptr);
    }
}

[[noreturn]] void endSupervisor()
{
    logMsg(KIV_LOG_NOTICE, "Stopping service\n");
    std::exit(0);
}

// Does not return once a termination was requested, but ends the process. A negative count sleeps
// not at all, yet still makes that check.
void sleepSeconds(int seconds)
{
    struct timespec left;
    left.tv_sec = seconds > 0 ? seconds : 0;
    left.tv_nsec = 0;
    while (!s_terminateRequested && (left.tv_sec > 0 || left.tv_nsec > 0))
    {
        // On an interruption nanosleep writes the remaining time back into left, so a signal other
        // than a termination does not lengthen or shorten the pause.
        if (nanosleep(&left, &left) == 0)
            break;
        if (errno != EINTR)
            break;
    }
    if (s_terminateRequested)
        endSupervisor();
}

// checkServiceStatus gives one of the kStatus values combined with the kFlag bits. 68 is 64 + 4
// and 72 is 64 + 8, so these two already contain the kFlagAdditional bit, which stopService tests.
const int kStatusRunning = 1;
const int kStatusDown = 2;
const int kStatusServerOnly = 68;
const int kStatusDaemonOnly = 72;
const int kStatusOther = 16;
const int kFlagSeveral = 16;
const int kFlagAdditional = 64;

// The mask keeps the 16 bit but drops the 64 bit. A word of 1 or 65 (1 + 64) counts as running; 17
// (1 + 16, several instances) does not, nor do 68 and 72, which leave 4 and 8.
bool isRunningWord(int word)
{
    return (word & 0x1f) == kStatusRunning;
}

std::unique_ptr<kiv::LaunchDaemons> launchDaemons()
{
    return kiv::LaunchDaemons::create(kiv::KivAppPaths::bundlePath("/Applications/tessel-desk.app/Contents/Resources"));
}

// Runs "launchctl <verb> -w <folder>/<label>.plist" from its argument vector;
// the formatted command, which is what gets logged, must fit the buffer.
bool runLaunchctl(const char* verb)
{
    const std::string list = launchDaemons()->folder() + "/" + KIV_BUNDLE_ID + ".plist";
    char command[2048];
    // snprintf returns the full length without the terminator, so 2047 characters still fit and
    // 2048 are refused below rather than logged cut short.
    const int length = std::snprintf(command, sizeof command, "launchctl %s -w %s", verb, list.c_str());
    if (length < 0 || static_cast<size_t>(length) >= sizeof command)
    {
        errno = ENAMETOOLONG;
        return false;
    }
    logMsg(KIV_LOG_DEBUG, "Executing '%s'\n", command);
    const std::string program = toolPath("launchctl");
    if (program.empty())
    {
        errno = ENOENT;
        return false;
    }
    // startService and stopService log errno after a failure; clearing it keeps an older error
    // from being reported as this one.
    errno = 0;
    return runArgumentVector({program, verb, "-w", list}) == 0;
}

// Sleeps out the full second whatever signals arrive; unlike sleepSeconds it does not look at the
// termination flag.
void sleepOneSecond()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

// Signals that arrive while blocked stay pending and are delivered on unblocking, so each block
// needs its unblock on every path, in the child too.
void setTerminationBlocked(bool blocked)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Waits for the server to end and takes its serving notice meanwhile, which
// makes its configuration file the last good one at once; gives waitpid's
// result. served tells whether the notice came.
pid_t waitForServer(pid_t pid, int& status, bool& served)
{
    served = false;
    // Takes ownership of the descriptor: from here on each way out closes it. Without a pipe the
    // loop is skipped and the blocking wait below does all the work.
    const int fd = s_servingNoticeFd;
    s_servingNoticeFd = -1;
    while (fd >= 0)
    {
        struct pollfd entry;
        entry.fd = fd;
        entry.events = POLLIN;
        entry.revents = 0;
        // The pipe ends with the server, so its end shows at once; the
        // timeout only covers a write end that outlived the server.
        const int ready = poll(&entry, 1, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
        {
            // Reached after a timeout or a signal. WNOHANG gives 0 while the server still runs,
            // and the loop then polls again.
            const pid_t result = waitpid(pid, &status, WNOHANG);
            if (result == pid || (result < 0 && errno != EINTR))
            {
                close(fd);
                return result;
            }
            continue;
        }
        char notice = 0;
        ssize_t got;
        do
        {
            got = read(fd, &notice, 1);
        } while (got < 0 && errno == EINTR);
        // One byte is the notice; 0 bytes mean the pipe ended without one, so served stays false.
        // Either way the pipe has nothing more to tell.
        if (got == 1)
        {
            served = true;
            if (s_keeper != nullptr)
                s_keeper->startServed();
        }
        break;
    }
    if (fd >= 0)
        close(fd);
    pid_t result;
    do
    {
        // A termination interrupts this wait, but the handler has already passed it on, so waiting
        // again lets the supervisor outlast its server and reap it.
        result = waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

extern "C" {

// Milliseconds from the monotonic clock, so setting the system time does not disturb run times or
// the restart window. Only differences between two values mean anything.
long long getTickCount(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The result and its strings are heap copies that the caller releases with freeServerArguments.
// The options are searched as substrings, so "--logFile=x" counts as given as well.
char** buildServerArguments(const char* program, char** args, int count, int* resultCount)
{
    bool hasLogFile = false;
    bool hasLogLevel = false;
    for (int i = 0; i < count; ++i)
    {
        if (std::strstr(args[i], "--logFile") != nullptr)
            hasLogFile = true;
        if (std::strstr(args[i], "--logLevel") != nullptr)
            hasLogLevel = true;
    }
    // Six extra slots: the program, two options with a value each, and the terminating null. With
    // count 0 and both options added, n ends at 5 and the null takes the sixth slot.
    char** vector = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 6, sizeof(char*)));
    int n = 0;
    vector[n++] = strdup(program);
    for (int i = 0; i < count; ++i)
        vector[n++] = strdup(args[i]);
    if (g_serverLogFile != nullptr && !hasLogFile)
    {
        vector[n++] = strdup("--logFile");
        vector[n++] = strdup(g_serverLogFile);
    }
    // A level the caller gave already is not repeated: the server refuses a
    // repeated option.
    if (g_serverLogLevel != nullptr && !hasLogLevel)
    {
        vector[n++] = strdup("--logLevel");
        vector[n++] = strdup(g_serverLogLevel);
    }
    vector[n] = nullptr;
    if (resultCount != nullptr)
        *resultCount = n;
    return vector;
}

// Relies on the terminating null to find the end, so no entry before it may be set to null.
void freeServerArguments(char** vector)
{
    if (vector == nullptr)
        return;
    for (char** entry = vector; *entry != nullptr; ++entry)
        std::free(*entry);
    std::free(vector);
}

// Runs the server in the calling process. It returns only when the library fails to load (42) or
// g_echoExitCode is set; otherwise the process exits with the server's code.
int runCommand(const char* program, char** args, int count)
{
    if (!loadServerLibrary(false))
    {
        logMsg(KIV_LOG_FATAL, "Can't load library. exiting ...\n");
        return 42;
    }
    int argc = 0;
    char** argv = buildServerArguments(program, args, count, &argc);
    if (isActiveLogLevel(KIV_LOG_TRACE))
    {
        char line[4096];
        line[0] = '\0';
        size_t used = 0;
        for (int i = 0; i < argc; ++i)
        {
            const int written = std::snprintf(line + used, sizeof line - used, i == 0 ? "%s" : " %s", argv[i]);
            // A line that does not fit is logged cut off; stopping here keeps used below the
            // buffer size, so the remaining size cannot wrap around.
            if (written < 0 || used + static_cast<size_t>(written) >= sizeof line)
                break;
            used += static_cast<size_t>(written);
        }
        logMsg(KIV_LOG_TRACE, "Starting: %s\n", line);
    }
    const int code = g_kivStartServer(argc, argv);
    logMsg(KIV_LOG_TRACE, "Server returned %d\n", code);
    freeServerArguments(argv);
    if (g_echoExitCode)
        return code;
    std::exit(code);
}

// Gives the child's pid, or -1 when the fork fails. May sleep before starting, and a termination
// during that sleep ends the process here.
int startServer(const char* program, int count, char** args, int delay)
{
    // Called before the fork, so the child inherits whatever state these two leave in memory.
    g_kivGenerateGuids();
    g_kivSetIsMacOSXService();
    if (gInitialServerStart)
        sleepSeconds(delay);
    gInitialServerStart = true;
    markRestart();

    if (s_keeper != nullptr)
        s_keeper->noteStart();
    if (s_servingNoticeFd >= 0)
        close(s_servingNoticeFd);
    s_servingNoticeFd = -1;
    // Close-on-exec: only the server itself holds the write end, not the
    // programs it runs, so the pipe ends with the server.
    int notice[2] = {-1, -1};
    if (pipe2(notice, O_CLOEXEC) != 0)
    {
        logMsg(KIV_LOG_WARNING, "Can't make the server's notice pipe, %s: its configuration file is not kept\n",
               std::strerror(errno));
        notice[0] = notice[1] = -1;
    }

    // Nothing buffered may be written twice, and a termination must not slip
    // in before the parent knows the child's pid.
    std::fflush(nullptr);
    setTerminationBlocked(true);
    const pid_t pid = fork();
    if (pid < 0)
    {
        // Saved first, because the calls before the log line may change errno.
        const int error = errno;
        setTerminationBlocked(false);
        for (const int fd : notice)
            if (fd >= 0)
                close(fd);
        logMsg(KIV_LOG_ERROR, "Server start failed, %s\n", std::strerror(error));
        return -1;
    }
    if (pid == 0)
    {
        // Single-threaded until the server starts: the environment may change.
        if (notice[1] >= 0)
        {
            // The child keeps just the write end and learns its number through the environment;
            // the descriptor survives the fork, as close-on-exec acts only on exec.
            close(notice[0]);
            setenv(kiv::kServingNoticeVariable, std::to_string(notice[1]).c_str(), 1);
        }
        else
        {
            // Removes a value inherited from the supervisor's own environment, which would name a
            // descriptor that is not this pipe.
            unsetenv(kiv::kServingNoticeVariable);
        }
        // The server takes these itself; an ignored one stays ignored.
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        {
            struct sigaction current;
            if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == onTerminate)
                signal(signalNumber, SIG_DFL);
        }
        // Only after the handlers are reset: a termination caught by the inherited handler would
        // merely set a flag that the server does not read.
        setTerminationBlocked(false);
        runCommand(program, args, count);
        std::exit(0);
    }
    s_serverPid = pid;
    setTerminationBlocked(false);
    // While the supervisor held a write end, the pipe would not end with the server and
    // waitForServer would notice its death only by timeout.
    if (notice[1] >= 0)
        close(notice[1]);
    s_servingNoticeFd = notice[0];
    logMsg(KIV_LOG_INFORMATION, "Started server with pid %d\n", static_cast<int>(pid));
    return pid;
}

// Never returns; it ends through endSupervisor or, at the restart limit, with
// kSupervisorGaveUpExitCode. s_keeper points at the local keeper, which stays valid because the
// loop has no way out but exiting.
void runBasicService(const char* program)
{
    installTerminationHandler();
    logMsg(KIV_LOG_NOTICE, "Starting service\n");
    ConfigurationKeeper keeper(ConfigurationKeeper::configFileOf(program));
    s_keeper = &keeper;
    int currentDelay = g_restartDelay;
    std::deque<long long> ends;
    for (;;)
    {
        if (s_terminateRequested)
            endSupervisor();
        const int pid = startServer(program, 0, nullptr, currentDelay);
        const long long started = getTickCount();
        if (pid < 0)
        {
            logMsg(KIV_LOG_ERROR, "Failed to start server\n");
            // Failed forks back off step by step: with a delay of 5 the next attempts wait 10,
            // then 15 seconds, and a successful fork sets it back to 5.
            currentDelay += g_restartDelay;
            continue;
        }
        currentDelay = g_restartDelay;

        int status = 0;
        bool served = false;
        const pid_t result = waitForServer(pid, status, served);
        s_serverPid = 0;
        if (result < 0)
        {
            logMsg(KIV_LOG_ERROR, "Failed to wait for process with pid %d\n", pid);
            sleepSeconds(g_restartDelay);
            continue;
        }
        // Checked before the status is judged, so an end caused by a requested stop neither counts
        // toward the limit nor blames the configuration file.
        if (s_terminateRequested)
            endSupervisor();

        // A death by signal restarts as an end with 0 does, but it counts
        // toward the limit and the log says which signal it was.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        if (WIFSIGNALED(status))
        {
            logMsg(KIV_LOG_INFORMATION, "Server ended by signal %d\n", WTERMSIG(status));
        }
        else if (code == 2)
        {
            logMsg(KIV_LOG_DEBUG, "User login, restarting server\n");
            // Drops only the pause in startServer; a server that ran too briefly still gets the
            // pause at the end of the loop.
            currentDelay = 0;
        }
        else if (code == 1)
        {
            logMsg(KIV_LOG_DEBUG, "Session change, restarting server\n");
        }
        else
        {
            logMsg(KIV_LOG_INFORMATION, "Server exited with '%d'\n", code);
        }
        // A configuration file the server could not start with gives way to
        // the one of the last start that served.
        if (WIFEXITED(status) && !served)
            keeper.startFailed(code);
        const long long ended = getTickCount();
        if (restartLimitReached(ends, ended, status))
        {
            logMsg(KIV_LOG_CRITICAL, "Server ended %d times within %lld seconds, not restarting it\n", g_restartLimit,
                   kRestartLimitWindowMs / 1000);
            std::exit(kSupervisorGaveUpExitCode);
        }
        // Whole seconds: with a delay of 5, a run of 4999 ms gives 4 and sleeps, one of 5000 ms
        // does not. This pause adds to the one in startServer, so a server that fails at once
        // restarts after about 10 seconds.
        if ((ended - started) / 1000 < g_restartDelay)
            sleepSeconds(g_restartDelay);
    }
}

// Returns only when the library cannot be loaded, and then false.
bool runService(const char* program)
{
    if (!loadServerLibrary(false))
    {
        logMsg(KIV_LOG_FATAL, "Can't load library. exiting ...\n");
        return false;
    }
    g_kivSetIsMacOSXService();
    runBasicService(program);
}

// Considers root-owned processes of the application's executable other than this one. A child of
// launchd is the daemon and a child of the daemon is the server. With launchd 1, daemon 50, server
// 51 under 50 and a process 70 under 900, the word is 1 | 64 = 65.
int checkServiceStatus(void)
{
    std::vector<kiv::ProcessEntry> list;
    size_t count = 0;
    GetBSDProcessList(list, count);
    const std::string executable = applicationExecutable();
    const int launchd = launchDaemons()->launchdPid();
    const int self = static_cast<int>(getpid());

    std::vector<const kiv::ProcessEntry*> candidates;
    for (const kiv::ProcessEntry& entry : list)
    {
        if (entry.pid == self || entry.executablePath != executable)
            continue;
        if (entry.uid < 0)
        {
            logMsg(KIV_LOG_WARNING, "Cannot get process info for pid '%d'\n", entry.pid);
            continue;
        }
        if (entry.uid != 0)
            continue;
        candidates.push_back(&entry);
    }

    int flags = 0;
    int daemon = -1;
    for (const kiv::ProcessEntry* entry : candidates)
    {
        logMsg(KIV_LOG_DEBUG, "pid: %d, ppid: %d, uid: %d, gid %d, %s\n", entry->pid, entry->parentPid, entry->uid,
               entry->gid, entry->executablePath.c_str());
        if (entry->parentPid != launchd)
            continue;
        if (daemon < 0)
        {
            logMsg(KIV_LOG_DEBUG, "Found daemon process '%d'\n", entry->pid);
            daemon = entry->pid;
        }
        else
        {
            logMsg(KIV_LOG_WARNING, "Found another daemon process '%d' (first daemon detected '%d')\n", entry->pid,
                   daemon);
            flags |= kFlagSeveral;
        }
    }
    int server = -1;
    // A second pass, because the list may name a server before its daemon. Children of a second
    // daemon count as additional, since only the first daemon's pid is compared.
    for (const kiv::ProcessEntry* entry : candidates)
    {
        if (daemon >= 0 && entry->parentPid == daemon)
        {
            if (server < 0)
            {
                logMsg(KIV_LOG_DEBUG, "Found server process '%d'\n", entry->pid);
                server = entry->pid;
            }
            else
            {
                logMsg(KIV_LOG_WARNING, "Found another server process '%d' (first server detected '%d')\n", entry->pid,
                       server);
                flags |= kFlagSeveral;
            }
        }
        else if (entry->parentPid != launchd)
        {
            logMsg(KIV_LOG_WARNING, "Found additional server process '%d'\n", entry->pid);
            flags |= kFlagAdditional;
        }
    }

    int base = kStatusOther;
    if (daemon >= 0 && server >= 0)
        base = kStatusRunning;
    else if (daemon < 0 && server < 0)
        base = kStatusDown;
    else if (daemon >= 0)
        base = kStatusDaemonOnly;
    else
        base = kStatusServerOnly;
    return base | flags;
}

bool getServiceStatus(int* word)
{
    *word = checkServiceStatus();
    return isRunningWord(*word);
}

bool startServiceLauncher(void)
{
    return runLaunchctl("load");
}

bool stopServiceLaucher(void)
{
    return runLaunchctl("unload");
}

// True once the process list shows the service running. word is written only if launchctl
// succeeded.
bool startService(int* word)
{
    const bool loaded = startServiceLauncher();
    // Saved at once, as the sleep may change errno.
    const int error = errno;
    sleepOneSecond();
    if (!loaded)
    {
        logMsg(KIV_LOG_WARNING, "Couldn't execute launchctl (%d)\n", error);
        return false;
    }
    for (int poll = 0; poll < 4; ++poll)
    {
        // The first check is made for everyone, the up to three further ones only with elevated
        // rights.
        if (poll > 0 && !isElevated())
            break;
        sleepOneSecond();
        if (getServiceStatus(word))
            return true;
    }
    return false;
}

// Stopped means that the word no longer counts as running. With stopAll, a set 64 bit also has to
// go before the result is true.
bool stopService(int* word, bool stopAll)
{
    const bool unloaded = stopServiceLaucher();
    const int error = errno;
    // Done even when launchctl failed, so running instances are dealt with either way.
    killRunningServiceInstances(false);
    if (!unloaded)
    {
        logMsg(KIV_LOG_WARNING, "Couldn't execute launchctl (%d)\n", error);
    }
    else
    {
        int counter = 0;
        for (;;)
        {
            sleepOneSecond();
            if (!getServiceStatus(word))
            {
                if (!(stopAll && (*word & kFlagAdditional) != 0))
                    return true;
                // The kill pass: every other process of the application.
                killRunninginstances(true);
                sleepOneSecond();
                killRunninginstances(false);
                ++counter;
            }
            // Without a kill pass the counter allows four checks, a second apart. A kill pass
            // counts twice, so two of them use up the attempts. Without elevated rights one check
            // is all.
            if (counter > 2 || !isElevated())
                break;
            ++counter;
        }
    }
    killRunningServiceInstances(true);
    return false;
}

} // extern "C"

// Codes 0, 1 and 2 are ordinary ends, 1 and 2 being the session change and user login that
// runBasicService restarts for. Death by a signal always counts.
bool endCountsTowardRestartLimit(int waitStatus)
{
    if (!WIFEXITED(waitStatus))
        return true;
    const int code = WEXITSTATUS(waitStatus);
    return code != 0 && code != 1 && code != 2;
}

// The caller keeps ends between calls, oldest first. As now never runs backwards, dropping from
// the front is enough.
bool restartLimitReached(std::deque<long long>& ends, long long now, int waitStatus)
{
    if (g_restartLimit <= 0)
        return false;
    if (endCountsTowardRestartLimit(waitStatus))
        ends.push_back(now);
    // An end exactly one window old is dropped. With a limit of 3, three counted ends reach it
    // only if the first is less than a window older than now.
    while (!ends.empty() && now - ends.front() >= kRestartLimitWindowMs)
        ends.pop_front();
    return static_cast<int>(ends.size()) >= g_restartLimit;
}
