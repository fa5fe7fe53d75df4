/*
 * Starts external programs and, where wanted, collects their output. The command functions lead
 * down to executeCmdArgvInOut, which prepares everything in the parent, spawns runChild and waits
 * on a status pipe until the exec has succeeded or failed; launchProgram takes a shorter way
 * without pipes or a report. Between fork and exec the child may not allocate, log or take locks,
 * because another thread may have held one at the fork. A caller that gets a pid and a descriptor
 * back has to reap the one and close the other; retrieveCmdOutput does both itself.
 */
#include "KivExecuteCmd.h"

#include "ChildLauncher.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivMutex.h"
#include "KivOSCmd.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace kiv {

namespace {

// Longest wait for the next piece of output, not for the whole run: at 16000 a program that prints
// something every ten seconds never times out.
std::atomic<int> s_outputWaitMS{16000};

/// What a child tells its parent, through a close-on-exec pipe, when it cannot
/// become the program. Nothing arrives when the exec succeeds.
enum ChildStage : int
{
    STAGE_SETGROUPS = 1,
    STAGE_SETGID = 2,
    STAGE_SETUID = 3,
    STAGE_EXEC = 4
};

// Travels through the pipe as raw bytes, which works because parent and child are the same program
// image. It is far smaller than PIPE_BUF, so the kernel writes it in one piece.
struct ChildReport
{
    int stage;
    int error;
};

std::string errorText(int error)
{
    return std::strerror(error);
}

// Our own descriptors are moved above 0..2 so that wiring the child's standard
// descriptors can never overwrite one of them.
int moveAboveStdio(int fd)
{
    // A failed descriptor (-1) passes through unchanged. If the server runs with descriptor 0
    // closed, a new pipe may get 0; the duplicate is the lowest free number from 3 up.
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may overwrite errno, and the caller reports the reason why fcntl failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Both ends are close-on-exec, so they do not leak into programs that other threads start. After a
// failure the array may still hold numbers of descriptors already closed here; the caller must not
// close them again.
bool makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fds[0] = moveAboveStdio(fds[0]);
    fds[1] = moveAboveStdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0)
    {
        const int error = errno;
        if (fds[0] >= 0)
            ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
        errno = error;
        return false;
    }
    return true;
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // The -1 makes a second call harmless, so the error paths can close all descriptors without
    // knowing which were opened.
    fd = -1;
}

// Child side, async-signal-safe only from here on, and straight to the
// kernel where a sanitizer would intercept the call (see resetChildSignals).

[[noreturn]] void reportAndExit(int statusFd, int stage, int error)
{
    // Built on the stack and written with one system call, since the child must not allocate.
    const ChildReport report{stage, error};
    if (::syscall(SYS_write, statusFd, &report, sizeof report) < 0)
    {
        // The parent learns of the failure from the exit status alone.
    }
    childExit(127);
}

void clearCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// Closes every descriptor from 3 up but keep.
void closeFrom3Except(int keep, long openMax)
{
    // Closes the ranges on both sides of keep: for keep 9 these are 3 to 8 and 10 upwards. For
    // keep 3 or 2 there is nothing below to close, and the second call alone covers the rest.
    bool closed = true;
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0)
        closed = false;
    if (closed && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0)
        closed = false;
    if (closed)
        return;
    // Kernels without close_range.
    for (long fd = 3; fd < openMax; ++fd)
    {
        if (fd != keep)
            ::syscall(SYS_close, static_cast<int>(fd));
    }
}

struct UserSwitch
{
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Looks up what the child needs to become uid, before the fork: the user
// database is not safe to read between fork and exec.
bool prepareUserSwitch(const std::string& label, int uid, UserSwitch& change)
{
    // 0 and negative values mean no switch: change stays inactive and the child keeps the server's
    // user.
    if (uid <= 0)
        return true;
    // sysconf gives only a suggested size, or -1 for none. An entry that does not fit returns
    // ERANGE, and the buffer doubles until it does. The strings in entry point into buffer, so it
    // has to live until getgrouplist has used the name.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry;
    struct passwd* found = nullptr;
    int result = 0;
    while ((result = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (result != 0 || found == nullptr)
    {
        KivLogger::error(label + ": Can't set uid to " + std::to_string(uid) + ", err '" +
                         (result != 0 ? errorText(result) : std::string("no such user")) + "'");
        return false;
    }
    change.active = true;
    change.uid = found->pw_uid;
    change.gid = found->pw_gid;
    // When the array is too small, getgrouplist fails and sets count to the number needed. A user
    // with 40 groups fails at 32, gets room for 72 on the second try, and the list is then cut to
    // 40.
    int count = 32;
    change.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(found->pw_name, found->pw_gid, change.groups.data(), &count) < 0)
    {
        change.groups.resize(static_cast<size_t>(count) + 32);
        count = static_cast<int>(change.groups.size());
    }
    change.groups.resize(static_cast<size_t>(count));
    return true;
}

// Waits for the child's report: end of data means the exec succeeded.
bool readChildReport(int statusFd, ChildReport& report)
{
    // Blocks until the child writes or the last write end is closed. The parent must therefore
    // close its own copy first, or a successful exec would never show as end of data.
    size_t got = 0;
    char* target = reinterpret_cast<char*>(&report);
    while (got < sizeof report)
    {
        const ssize_t count = ::read(statusFd, target + got, sizeof report - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        got += static_cast<size_t>(count);
    }
    // Only a complete report counts; an end of data before that is taken as a started program.
    return got == sizeof report;
}

void logChildReport(const std::string& label, const char* program, const ChildReport& report, int uid,
                    const UserSwitch& change)
{
    switch (report.stage)
    {
    case STAGE_SETGROUPS:
        KivLogger::error("Can't set groups for uid " + std::to_string(uid) + ", err '" + errorText(report.error) + "'");
        break;
    case STAGE_SETGID:
        KivLogger::error("Can't set gid to " + std::to_string(change.gid) + ", err '" + errorText(report.error) + "'");
        break;
    case STAGE_SETUID:
        KivLogger::error("Can't set uid to " + std::to_string(uid) + ", err '" + errorText(report.error) + "'");
        break;
    default:
        KivLogger::error(label + ": Can't start program '" + program + "': '" + errorText(report.error) + "'");
        break;
    }
}

/// What the child needs, prepared by the parent before the fork.
struct ChildSetup
{
    int statusFd;
    int writeFd;
    int inputFd;
    bool mergeStderr;
    long openMax;
    const UserSwitch* change;
    const char* program;
    char* const* args;
    char** env;
};

// Child: async-signal-safe calls only until execve.
void runChild(void* context)
{
    const ChildSetup& setup = *static_cast<const ChildSetup*>(context);
    const int statusFd = setup.statusFd;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the program
    // would lose its output; that case clears the flag by hand. A real dup2 gives a copy without
    // the flag.
    if (setup.writeFd == 1)
        clearCloseOnExec(1);
    else
        ::syscall(SYS_dup2, setup.writeFd, 1);
    if (setup.inputFd >= 0)
    {
        if (setup.inputFd == 0)
        {
            clearCloseOnExec(0);
        }
        else
        {
            ::syscall(SYS_dup2, setup.inputFd, 0);
            // Inputs 1 and 2 are left alone: those numbers belong to the standard descriptors
            // being wired here.
            if (setup.inputFd > 2)
                ::syscall(SYS_close, setup.inputFd);
        }
    }
    // Has to follow the wiring of descriptor 1, because standard error becomes a copy of the new
    // output and not of the server's own.
    if (setup.mergeStderr)
        ::syscall(SYS_dup2, 1, 2);
    else
        ::syscall(SYS_close, 2);
    // The status descriptor survives for the reports below and closes by itself when execve
    // succeeds, which is the parent's sign of success.
    closeFrom3Except(statusFd, setup.openMax);
    const UserSwitch& change = *setup.change;
    // Groups and gid come before the uid: once root is given up, the process may no longer change
    // them.
    if (change.active)
    {
        const pid_t parent = ::getppid();
        // Raw system calls: the C library's wrappers make every thread
        // switch and take its thread-stack lock for that, which a thread of
        // the parent may have held at the fork; the child is one thread and
        // would wait for ever.
        if (::syscall(SYS_setgroups, change.groups.size(), change.groups.data()) != 0)
            reportAndExit(statusFd, STAGE_SETGROUPS, errno);
        if (::syscall(SYS_setgid, change.gid) != 0)
            reportAndExit(statusFd, STAGE_SETGID, errno);
        if (::syscall(SYS_setuid, change.uid) != 0)
            reportAndExit(statusFd, STAGE_SETUID, errno);
        // The new credentials cleared the request to end with the server.
        if (!bindChildToParent(parent))
            childExit(127);
    }
    ::execve(setup.program, setup.args, setup.env);
    // execve returns only on failure, so errno here is its reason.
    reportAndExit(statusFd, STAGE_EXEC, errno);
}

} // namespace

// Unless noFork is set, true means that a child was spawned, not that its program runs: a failed
// exec is logged, and the child then ends with status 127. With outFd the child writes to the
// caller's descriptor and readFd is that same number; without it readFd is the read end of a new
// pipe, which the caller closes. The unnamed flag is ignored. A uid of 0 or below keeps the
// current user.
bool executeCmdArgvInOut(std::string label, const char** argv, int& pid, int* inFd, int* outFd, int& readFd,
                         bool mergeStderr, bool, bool noFork, int uid)
{
    const char* program = argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    // A start can take long (the fork of a large process, a slow exec); no
    // other thread may wait for a lock the caller holds meanwhile.
    LockCheck::checkNoScopedLockHeld(label + ": starting '" + program + "'");
    if (checkFileAttributes(program, EXISTS) != 0)
    {
        KivLogger::error(label + ": Can't locate '" + program + "'");
        return false;
    }
    if (!checkCommandPath(program))
    {
        KivLogger::critical(label + ": Location banned, will not start '" + program + "'");
        return false;
    }

    // Start at -1 so that the clean-up after an exception skips what was never opened.
    int pipeFds[2] = {-1, -1};
    int statusFds[2] = {-1, -1};
    try
    {
        UserSwitch change;
        if (!prepareUserSwitch(label, uid, change))
            return false;
        char* const* args = const_cast<char* const*>(argv);
        char** env = environ;

        // This branch never returns: the process either turns into the program or exits with 127.
        // No pipe is made and inFd, outFd and mergeStderr have no effect, so the program inherits
        // the standard descriptors as they are.
        if (noFork)
        {
            // This process becomes the program; it may log, since no fork of
            // ours precedes this.
            pid = 0;
            // The short circuit keeps the order groups, gid, uid and leaves errno from the call
            // that failed.
            if (change.active && (::setgroups(change.groups.size(), change.groups.data()) != 0 ||
                                  ::setgid(change.gid) != 0 || ::setuid(change.uid) != 0))
            {
                KivLogger::error("Can't set uid to " + std::to_string(uid) + ", err '" + errorText(errno) + "'");
                ::_exit(127);
            }
            resetChildSignals();
            ::execve(program, args, env);
            KivLogger::error(label + ": Can't start program '" + program + "': '" + errorText(errno) + "'");
            ::_exit(127);
        }

        int writeFd = -1;
        if (outFd != nullptr)
        {
            writeFd = *outFd;
            readFd = *outFd;
        }
        else
        {
            if (!makePipe(pipeFds))
            {
                KivLogger::error(label + ": pipe failed '" + errorText(errno) + "'");
                return false;
            }
            writeFd = pipeFds[1];
            readFd = pipeFds[0];
        }
        if (!makePipe(statusFds))
        {
            KivLogger::error(label + ": pipe failed '" + errorText(errno) + "'");
            closeQuietly(pipeFds[0]);
            closeQuietly(pipeFds[1]);
            // readFd already held the pipe end just closed; a stale number could later name some
            // other file. A descriptor the caller passed in stays open and stays in readFd.
            if (outFd == nullptr)
                readFd = -1;
            return false;
        }
        const int inputFd = inFd != nullptr ? *inFd : -1;
        const long openMax = ::sysconf(_SC_OPEN_MAX);

        ChildSetup setup{statusFds[1], writeFd, inputFd, mergeStderr, openMax, &change, program, args, env};
        pid = spawnBoundChild(&runChild, &setup);
        if (pid == -1)
        {
            // Saved first, because the closes below may change errno before the log line uses it.
            const int error = errno;
            closeQuietly(pipeFds[0]);
            closeQuietly(pipeFds[1]);
            closeQuietly(statusFds[0]);
            closeQuietly(statusFds[1]);
            if (outFd == nullptr)
                readFd = -1;
            KivLogger::error(label + ": fork failed '" + errorText(error) + "'");
            return false;
        }

        // The parent's write ends go now. While it held them, the reader of readFd would never see
        // the end of the output, and readChildReport would wait for ever.
        closeQuietly(pipeFds[1]);
        closeQuietly(statusFds[1]);
        ChildReport report{0, 0};
        // Holds the caller until the exec is decided, so that the argument strings are no longer
        // needed once this function returns.
        if (readChildReport(statusFds[0], report))
            logChildReport(label, program, report, uid, change);
        closeQuietly(statusFds[0]);
        return true;
    }
    catch (const Poco::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }
    KivLogger::error(label + ": Failed to start '" + program + "'");
    // Compared before closeQuietly resets pipeFds[0]; a descriptor from the caller does not match
    // and is kept.
    if (pipeFds[0] >= 0 && readFd == pipeFds[0])
        readFd = -1;
    closeQuietly(pipeFds[0]);
    closeQuietly(pipeFds[1]);
    closeQuietly(statusFds[0]);
    closeQuietly(statusFds[1]);
    return false;
}

namespace {

// Carries no status descriptor: a program started this way reports a failed exec through exit
// status 127 alone.
struct LaunchSetup
{
    long openMax;
    const char* program;
    char* const* args;
    char** env;
};

// Child: async-signal-safe calls only until execve.
void runLaunched(void* context)
{
    const LaunchSetup& setup = *static_cast<const LaunchSetup*>(context);
    closeFrom3Except(STDERR_FILENO, setup.openMax); // keeps nothing above 2
    ::execve(setup.program, setup.args, setup.env);
    childExit(127);
}

} // namespace

// Returns what the spawn call returns, without waiting for the exec. The program keeps the
// server's standard descriptors, and the path checks of executeCmdArgvInOut are not made here.
int launchProgram(const std::string& program, const std::vector<std::string>& args, bool endsWithServer)
{
    // All words are in place before pointers to them are taken; a vector that grew later would
    // move the strings and leave argv dangling. Each argument stays one word, spaces included.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    LaunchSetup setup{::sysconf(_SC_OPEN_MAX), program.c_str(), argv.data(), environ};
    return endsWithServer ? spawnBoundChild(&runLaunched, &setup) : spawnUntiedChild(&runLaunched, &setup);
}

bool executeCmdArgv(std::string label, const char** argv, int& pid, int& readFd, bool mergeStderr)
{
    // Neither descriptor is passed, so the output comes through a new pipe and the child inherits
    // standard input; -1 keeps the user.
    return executeCmdArgvInOut(label, argv, pid, nullptr, nullptr, readFd, mergeStderr, false, false, -1);
}

// Counts the space-separated words plus one for the program: "-a  -b" gives 3, since a run of
// spaces separates only once. Null or blank text gives 2.
int getArgCount(const char* args)
{
    int words = 0;
    bool inWord = false;
    for (const char* c = args != nullptr ? args : ""; *c != '\0'; ++c)
    {
        if (*c == ' ')
        {
            inWord = false;
        }
        else if (!inWord)
        {
            inWord = true;
            ++words;
        }
    }
    return words == 0 ? 2 : words + 1;
}

// Splits at spaces only; quotes and tabs are ordinary characters. The words point into argsCopy,
// while argv[0] is a copy of its own, so the caller frees argv[0], argv and argsCopy but not the
// single words. A null result leaves nothing to free.
char** setArgs(const char* program, const char* args, char*& argsCopy)
{
    argsCopy = ::strdup(args != nullptr ? args : "");
    if (argsCopy == nullptr)
        return nullptr;
    size_t words = 0;
    bool inWord = false;
    for (const char* c = argsCopy; *c != '\0'; ++c)
    {
        if (*c == ' ')
        {
            inWord = false;
        }
        else if (!inWord)
        {
            inWord = true;
            ++words;
        }
    }
    // Two more than the words, for the program and the closing null: "-l /tmp" has two words and
    // needs four pointers.
    char** argv = static_cast<char**>(std::malloc((words + 2) * sizeof(char*)));
    if (argv == nullptr)
    {
        std::free(argsCopy);
        argsCopy = nullptr;
        return nullptr;
    }
    argv[0] = ::strdup(program != nullptr ? program : "");
    size_t index = 1;
    char* save = nullptr;
    for (char* word = ::strtok_r(argsCopy, " ", &save); word != nullptr; word = ::strtok_r(nullptr, " ", &save))
        argv[index++] = word;
    argv[index] = nullptr;
    return argv;
}

bool executeCmdBase(std::string label, std::string program, std::string args, int& pid, int& readFd, bool mergeStderr)
{
    if (!program.empty() && checkFileAttributes(program, IS_EXECUTABLE) != 0)
    {
        KivLogger::warning("Can't find program '" + program + "', '" + errorText(errno) + "'");
        return false;
    }
    char* argsCopy = nullptr;
    char** argv = setArgs(program.c_str(), args.c_str(), argsCopy);
    if (argv == nullptr)
        return false;
    const bool started = executeCmdArgvInOut(label, const_cast<const char**>(argv), pid, nullptr, nullptr, readFd,
                                             mergeStderr, false, false, -1);
    // The child has its program or has failed by now, so the strings can go.
    std::free(argv[0]);
    std::free(argv);
    std::free(argsCopy);
    return started;
}

bool retrieveCmdOutput(std::string label, std::string program, std::string args, char* buffer, int bufferSize,
                       int& received, bool& started, bool mergeStderr)
{
    // Stays -1 when nothing was started, which tells that case from a program without output (0).
    received = -1;
    int pid = 0;
    int readFd = -1;
    started = executeCmdBase(label, program, args, pid, readFd, mergeStderr);
    if (!started || pid <= 0)
    {
        KIV_DEBUG(label + ": Can't execute " + program + " with '" + args + "'");
        return false;
    }
    KIV_TRACE(label + ": Successfully launched " + program + " " + args);

    received = 0;
    // Ends when the buffer is full, at the end of the output, on a time-out or on an error. What
    // arrived before a time-out is kept and still counts as success.
    while (received < bufferSize)
    {
        // poll rather than select: the descriptor may lie above FD_SETSIZE in a busy server.
        struct pollfd waitFor = {readFd, POLLIN, 0};
        // The wait starts afresh for each read, and also after an interrupting signal. Hang-up
        // without data makes poll return 1 as well, and the read then gives 0.
        int ready = ::poll(&waitFor, 1, s_outputWaitMS.load(std::memory_order_relaxed));
        while (ready < 0 && errno == EINTR)
            ready = ::poll(&waitFor, 1, s_outputWaitMS.load(std::memory_order_relaxed));
        if (ready != 1)
        {
            KIV_DEBUG(label + ": Select on input returned '" + std::to_string(ready) + "', '" + errorText(errno) + "'");
            break;
        }
        ssize_t count = ::read(readFd, buffer + received, static_cast<size_t>(bufferSize - received));
        while (count < 0 && errno == EINTR)
            count = ::read(readFd, buffer + received, static_cast<size_t>(bufferSize - received));
        if (count <= 0)
            break;
        received += static_cast<int>(count);
    }
    KIV_TRACE(label + ": Received total of " + std::to_string(received) + " bytes");

    ::kill(pid, SIGKILL);
    // The program is not left to finish: once reading ends it has been killed, and waitpid
    // collects it so that no zombie remains. Its exit status is not passed on.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (readFd > 0)
        ::close(readFd);
    return received > 0;
}

// Output is cut at the first NUL byte and at 65000 bytes; a program that writes more is killed
// when the buffer is full. The result tells whether bytes arrived.
bool executeCmd(std::string label, std::string program, std::string args, std::string& output, bool mergeStderr)
{
    output.clear();
    std::vector<char> buffer(65000);
    int received = 0;
    bool started = false;
    if (retrieveCmdOutput(label, program, args, buffer.data(), static_cast<int>(buffer.size()), received, started,
                          mergeStderr))
        output.assign(buffer.data(), ::strnlen(buffer.data(), static_cast<size_t>(received)));
    return received > 0;
}

// hasOutput is read as well as written: the caller sets it to true to have the output examined.
// Coming in false it stays false, and so does the result.
bool checkCmdOutput(std::string label, std::string program, std::string args, bool& hasOutput, bool& started,
                    bool mergeStderr)
{
    std::vector<char> buffer(65000);
    int received = 0;
    if (!retrieveCmdOutput(label, program, args, buffer.data(), static_cast<int>(buffer.size()), received, started,
                           mergeStderr))
    {
        hasOutput = false;
        return false;
    }
    if (hasOutput && received > 0)
    {
        // Output of nothing but NUL bytes counts as none; a single other byte is enough.
        bool notNul = false;
        for (int i = 0; i < received && !notNul; ++i)
            notNul = buffer[static_cast<size_t>(i)] != '\0';
        hasOutput = notNul;
    }
    return hasOutput && received > 0;
}

bool encoderSupported(std::string label, std::string program, std::string args, bool& hasOutput, bool& started)
{
    // Without merging, only standard output counts, so a program that prints just error messages
    // gives false. hasOutput has to come in true here too.
    return checkCmdOutput(label, program, args, hasOutput, started, false);
}

void setCmdOutputWaitMS(int milliseconds)
{
    // Applies to all threads from their next poll on; a wait already running keeps its old limit.
    // A negative value makes poll wait without limit.
    s_outputWaitMS.store(milliseconds, std::memory_order_relaxed);
}

} // namespace kiv
