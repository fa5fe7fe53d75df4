/*
 * Starts outside programs with argument lists and keeps hold of them through a pid and a stdio
 * stream. Attached starts go through executeCmdArgvInOut and record the child in m_pid; the pipe
 * variants also wrap its output, or the descriptor it writes to, in m_file. m_reaped tells whether
 * that pid has been waited for, and the wait and kill paths check it so that a recycled pid is not
 * signalled. Background starts use their own double fork and leave nothing in the object. The
 * pipeline functions join two or three runners, each of which goes on owning its own process and
 * stream.
 */
#include "KivExternalCmd.h"

#include "ChildLauncher.h"
#include "KivExecuteCmd.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivMutex.h"
#include "KivOSCmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kiv {

namespace {

// Two entries more than args: one for the program and one for the closing null that execve needs.
// With two arguments, calloc gives four zeroed entries and the last stays null. The caller
// releases the result with freeArgv.
char** makeArgv(const std::string& program, const std::vector<std::string>& args)
{
    char** argv = static_cast<char**>(std::calloc(args.size() + 2, sizeof(char*)));
    if (argv == nullptr)
        return nullptr;
    argv[0] = ::strdup(program.c_str());
    bool complete = argv[0] != nullptr;
    for (size_t i = 0; i < args.size() && complete; ++i)
    {
        argv[i + 1] = ::strdup(args[i].c_str());
        complete = argv[i + 1] != nullptr;
    }
    if (!complete)
    {
        // The entries after the failed one are still null from calloc, and free accepts null, so
        // the whole range can be walked.
        for (size_t i = 0; i < args.size() + 1; ++i)
            std::free(argv[i]);
        std::free(argv);
        return nullptr;
    }
    return argv;
}

void freeArgv(char** argv)
{
    if (argv == nullptr)
        return;
    for (char** entry = argv; *entry != nullptr; ++entry)
        std::free(*entry);
    std::free(argv);
}

// Copies the text into a string at once, because strerror may reuse its buffer. It allocates, so
// it belongs in the parent and not between fork and exec.
std::string errorText(int error)
{
    return std::strerror(error);
}

// Returns whether the child was reaped: its pid may then belong to another
// process, so nothing may signal it again.
bool waitRecording(int pid, int& exitCode, bool& exited)
{
    int status = 0;
    int result = ::waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR)
        result = ::waitpid(pid, &status, 0);
    // A program ended by a signal is reaped as well, but has no exit status: exitCode and exited
    // then keep their earlier values.
    if (result == pid && WIFEXITED(status))
    {
        exitCode = WEXITSTATUS(status);
        exited = true;
    }
    return result == pid;
}

/// What the detached start's children report to the server, which logs it:
/// they may not log themselves between fork and exec.
enum DetachStage : int
{
    DETACH_SETSID = 1,
    DETACH_FORK = 2,
    DETACH_EXEC = 3
};

// The fixed-size record that crosses the status pipe. It is far below PIPE_BUF, so the records of
// child and grandchild cannot interleave.
struct DetachReport
{
    int stage;
    int error;
};

// Runs in the forked children, hence a single raw write of a record on the stack: no allocation,
// no lock, no stream.
void report(int statusFd, int stage, int error)
{
    const DetachReport record{stage, error};
    if (::syscall(SYS_write, statusFd, &record, sizeof record) < 0)
    {
        // Nothing else can tell the server; it sees no report.
    }
}

} // namespace

KivExternalCmd::KivExternalCmd() : m_file(nullptr), m_pid(0), m_exitCode(0), m_exited(false) {}

// A program still held by this object is killed here, so the object must live as long as its
// program should. Programs started with runCommandBackground are not held and run on.
KivExternalCmd::~KivExternalCmd()
{
    exitCmd();
}

bool KivExternalCmd::runCommand(const std::string& label, const std::string& program,
                                const std::vector<std::string>& args, bool wait, bool noFork)
{
    m_file = nullptr;
    char** argv = makeArgv(program, args);
    if (argv == nullptr)
        return false;
    // Descriptor 1 as the output target lets the program print to the server's own standard
    // output, with its standard error merged in. No pipe is made, so readFd needs no closing.
    int output = 1;
    int readFd = -1;
    m_reaped = false;
    const bool started = executeCmdArgvInOut(label, const_cast<const char**>(argv), m_pid, nullptr, &output, readFd,
                                             true, false, noFork, -1);
    freeArgv(argv);
    // The result tells whether the program was started, not how it ended; after waiting, the exit
    // status is in m_exitCode.
    if (wait && m_pid > 0)
        waitForExit();
    return started;
}

// Detaches by forking twice: the first child opens a new session, forks the grandchild that
// becomes the program, and exits. The grandchild is thereby orphaned, so the server never has to
// reap it. Failures come back through a close-on-exec pipe and are logged here. The result says
// that the first child was reaped; an exec failure shows in the log, not in the result.
bool KivExternalCmd::runCommandBackground(const std::string& label, const std::string& program,
                                          const std::vector<std::string>& args, bool)
{
    LockCheck::checkNoScopedLockHeld(label + ": starting '" + program + "'");
    // Everything that may allocate, lock or log happens here, before the first
    // fork: the children run async-signal-safe calls only.
    if (checkFileAttributes(program, EXISTS) != 0)
    {
        KivLogger::error(label + ": Can't locate '" + program + "'");
        return false;
    }
    // This path does not pass through executeCmdArgvInOut, so the existence and folder checks have
    // to be made here.
    if (!checkCommandPath(program))
    {
        KivLogger::critical(label + ": Location banned, will not start '" + program + "'");
        return false;
    }
    char** argv = makeArgv(program, args);
    if (argv == nullptr)
        return false;
    int status[2];
    // Close-on-exec is what signals success: a working execve closes the grandchild's write end,
    // and the server reads end of file without any record.
    if (::pipe2(status, O_CLOEXEC) != 0)
    {
        KivLogger::critical("Error during fork(), err '" + errorText(errno) + "'");
        freeArgv(argv);
        return false;
    }
    char** env = environ;

    // No fork handlers for either fork (see forkWithoutHandlers): the
    // children only exec.
    const pid_t pid = forkWithoutHandlers();
    if (pid < 0)
    {
        KivLogger::critical("Error during fork(), err '" + errorText(errno) + "'");
        ::close(status[0]);
        ::close(status[1]);
        freeArgv(argv);
        return false;
    }
    if (pid == 0)
    {
        // Straight to the kernel where a sanitizer would intercept the call
        // (see resetChildSignals).
        ::syscall(SYS_close, status[0]);
        // A failed setsid is reported but does not stop the start; the program then runs in the
        // server's session.
        if (::setsid() < 0)
            report(status[1], DETACH_SETSID, errno);
        ignoreSignalInChild(SIGCHLD);
        ignoreSignalInChild(SIGHUP);
        // After a successful setsid the first child leads the session. The grandchild does not, so
        // it cannot acquire a controlling terminal by opening one.
        const pid_t grandchild = ::_Fork();
        if (grandchild < 0)
        {
            report(status[1], DETACH_FORK, errno);
            childExit(255);
        }
        if (grandchild == 0)
        {
            // Detached for good: no tie to the server, but none of its
            // blocked or ignored signals either.
            resetChildSignals();
            ::execve(argv[0], argv, env);
            // Reached only when execve failed, since on success it does not return.
            report(status[1], DETACH_EXEC, errno);
            childExit(127);
        }
        childExit(0);
    }

    ::close(status[1]);
    freeArgv(argv);
    int childStatus = 0;
    // A short wait, as the first child exits right after its fork and does not wait for the
    // program.
    int waited = ::waitpid(pid, &childStatus, 0);
    while (waited < 0 && errno == EINTR)
        waited = ::waitpid(pid, &childStatus, 0);
    const bool reaped = waited == pid;
    if (!reaped)
        KivLogger::critical("Failed to wait for process with pid " + std::to_string(pid));

    // The reports end when the grandchild has executed the program (the pipe
    // closes on exec) or has given up.
    for (;;)
    {
        // One record per round. If both setsid and execve fail, two records arrive, two errors are
        // logged, and the third round meets end of file.
        DetachReport record{0, 0};
        size_t got = 0;
        // A read may return part of a record: after 3 bytes, the next read asks for the remaining
        // sizeof record - 3 and stores them behind the first.
        while (got < sizeof record)
        {
            const ssize_t count = ::read(status[0], reinterpret_cast<char*>(&record) + got, sizeof record - got);
            if (count < 0 && errno == EINTR)
                continue;
            // End of file needs every write end closed, the server's own copy included; that is
            // why it is closed before this loop, which would otherwise block for good.
            if (count <= 0)
                break;
            got += static_cast<size_t>(count);
        }
        if (got != sizeof record)
            break;
        if (record.stage == DETACH_SETSID)
            KivLogger::error("Child(1): Can't change session leader '" + errorText(record.error) + "'");
        else if (record.stage == DETACH_FORK)
            KivLogger::error("Child(1, " + std::to_string(pid) + "): Error during fork(), err '" +
                             errorText(record.error) + "'");
        else
            KivLogger::error(label + ": Can't start program '" + program + "': '" + errorText(record.error) + "'");
    }
    ::close(status[0]);
    return reaped;
}

// Blocks without a time limit. m_pid stays set afterwards, and m_reaped makes a second call return
// at once and keeps exitCmd from signalling the pid.
void KivExternalCmd::waitForExit()
{
    if (m_pid > 0 && !m_reaped)
    {
        LockCheck::checkNoScopedLockHeld("Waiting for process " + std::to_string(m_pid));
        m_reaped = waitRecording(m_pid, m_exitCode, m_exited);
    }
}

FILE* KivExternalCmd::openPipe(const std::string& label, const std::string& program,
                               const std::vector<std::string>& args, int* fdOut, bool mergeStderr)
{
    return openPipeInOut(label, program, args, nullptr, nullptr, fdOut, mergeStderr);
}

// The stream's direction depends on outFd. Without it, the stream reads the program's output from
// a new pipe. With it, the program writes to *outFd and m_file becomes a write stream over that
// same descriptor, which must then be closed through the stream, as releaseConnection does. The
// descriptor stored in *fdOut also belongs to the stream, so closing it separately would close it
// twice.
FILE* KivExternalCmd::openPipeInOut(const std::string& label, const std::string& program,
                                    const std::vector<std::string>& args, int* inFd, int* outFd, int* fdOut,
                                    bool mergeStderr)
{
    m_file = nullptr;
    char** argv = makeArgv(program, args);
    if (argv == nullptr)
        return nullptr;
    int fd = -1;
    m_reaped = false;
    const bool started = executeCmdArgvInOut(label, const_cast<const char**>(argv), m_pid, inFd, outFd, fd, mergeStderr,
                                             false, false, -1);
    freeArgv(argv);
    if (!started)
        return nullptr;

    FILE* stream = nullptr;
    if (outFd != nullptr)
    {
        stream = ::fdopen(fd, "w");
        if (stream == nullptr)
            KivLogger::error(label + ": Error re-opening pipe output (w) '" + errorText(errno) + "'");
    }
    else
    {
        stream = ::fdopen(fd, "r");
        if (stream == nullptr)
            KivLogger::error(label + ": Error re-opening pipe output '" + errorText(errno) + "'");
    }
    if (fdOut != nullptr)
        *fdOut = fd;
    m_file = stream;
    return stream;
}

// Kills without asking, reaps, then closes the stream. Clearing m_pid and m_file makes a repeated
// call harmless, and the object can be used for another start.
void KivExternalCmd::exitCmd()
{
    if (m_pid > 0 && !m_reaped)
    {
        ::kill(m_pid, SIGKILL);
        waitRecording(m_pid, m_exitCode, m_exited);
    }
    m_pid = 0;
    m_reaped = false;
    if (m_file != nullptr)
    {
        ::fclose(m_file);
        m_file = nullptr;
    }
}

bool KivExternalCmd::checkIfRunning()
{
    if (m_pid == 0)
        return false;
    // Asks without waiting, so that a running program does not block the caller.
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program runs and the pid once it has ended. That
    // second case reaps the child, so m_pid is cleared to keep later calls from using it.
    const int result = ::waitpid(m_pid, &status, WNOHANG);
    if (result == m_pid)
    {
        if (WIFEXITED(status))
        {
            m_exitCode = WEXITSTATUS(status);
            m_exited = true;
        }
        m_pid = 0;
        return false;
    }
    return true;
}

// Reads to find out, so up to four bytes are taken from the stream and are missing for later
// readers. It blocks until four bytes have come or the stream ends.
bool KivExternalCmd::hasData()
{
    if (m_file == nullptr)
        return false;
    char bytes[4];
    return std::fread(bytes, 1, sizeof bytes, m_file) > 0;
}

void KivExternalCmd::releaseConnection(int fd)
{
    // A runner whose program writes into the connection holds a write stream
    // over this very descriptor; closing it through the stream is the one close.
    if (m_file != nullptr && ::fileno(m_file) == fd)
    {
        ::fclose(m_file);
        m_file = nullptr;
        return;
    }
    ::close(fd);
}

// Runs left | right and returns the stream with the right program's output, which stays owned by
// the right runner. The right program starts first, so the reader exists before anything is
// written. If the left one fails to start, that is logged and the right one's stream is still
// returned.
FILE* KivExternalCmd::createPipe2(const std::string& label, int* inFd, KivExternalCmd& left,
                                  const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                                  KivExternalCmd& right, const std::string& rightProgram,
                                  const std::vector<std::string>& rightArgs)
{
    int connection[2];
    if (::pipe2(connection, O_CLOEXEC) != 0)
    {
        KivLogger::error(label + ": Opening connecting pipe failed");
        return nullptr;
    }
    FILE* output =
        right.openPipeInOut(label + " (right)", rightProgram, rightArgs, &connection[0], nullptr, nullptr, false);
    if (output == nullptr)
    {
        KivLogger::error(label + ": Starting " + rightProgram + " failed");
    }
    else if (left.openPipeInOut(label + " (left)", leftProgram, leftArgs, inFd, &connection[1], nullptr, false) ==
             nullptr)
    {
        KivLogger::error(label + ": Starting " + leftProgram + " failed");
    }
    ::close(connection[0]);
    // The server must give up both ends: while it held the write end, the right program would
    // never see the end of its input.
    left.releaseConnection(connection[1]);
    return output;
}

// Data flows left, toMiddle, middle, toRight, right, while the programs start in the opposite
// order. A failed start skips the programs further left; the stream returned is the right
// runner's, or null if that one failed.
FILE* KivExternalCmd::createPipe3(const std::string& label, int* inFd, KivExternalCmd& left,
                                  const std::string& leftProgram, const std::vector<std::string>& leftArgs,
                                  KivExternalCmd& middle, const std::string& middleProgram,
                                  const std::vector<std::string>& middleArgs, KivExternalCmd& right,
                                  const std::string& rightProgram, const std::vector<std::string>& rightArgs)
{
    int toMiddle[2];
    int toRight[2];
    if (::pipe2(toMiddle, O_CLOEXEC) != 0)
    {
        KivLogger::error(label + ": Opening connecting pipe failed, '" + errorText(errno) + "'");
        return nullptr;
    }
    if (::pipe2(toRight, O_CLOEXEC) != 0)
    {
        // Saved first because the close calls may change errno.
        const int error = errno;
        ::close(toMiddle[0]);
        ::close(toMiddle[1]);
        KivLogger::error(label + ": Opening connecting pipe failed, '" + errorText(error) + "'");
        return nullptr;
    }
    FILE* output =
        right.openPipeInOut(label + " (right)", rightProgram, rightArgs, &toRight[0], nullptr, nullptr, false);
    if (output == nullptr)
    {
        KivLogger::error(label + ": Starting " + rightProgram + " failed");
    }
    else if (middle.openPipeInOut(label + " (left)", middleProgram, middleArgs, &toMiddle[0], &toRight[1], nullptr,
                                  false) == nullptr)
    {
        KivLogger::error(label + ": Starting " + middleProgram + " failed");
    }
    else if (left.openPipeInOut(label + " (left)", leftProgram, leftArgs, inFd, &toMiddle[1], nullptr, false) ==
             nullptr)
    {
        KivLogger::error(label + ": Starting " + leftProgram + " failed");
    }
    ::close(toMiddle[0]);
    // Each write end is released through the runner that writes into it: left for toMiddle, middle
    // for toRight. Only that runner can hold a stream over the descriptor.
    left.releaseConnection(toMiddle[1]);
    ::close(toRight[0]);
    middle.releaseConnection(toRight[1]);
    return output;
}

// Builds one line of text, for example -i "my file" from the two arguments -i and my file. The
// starts in this file pass their arguments on unescaped and do not use it.
std::string KivExternalCmd::cmdArgsToString(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
    {
        const std::string escaped = escapeArg(arg);
        if (text.empty())
            text = escaped;
        else
            text += " " + escaped;
    }
    return text;
}

// Quotes an argument containing blanks or quotes, following the Windows convention in which
// backslashes matter only before a double quote. An argument already enclosed in quotes is
// returned unchanged.
std::string KivExternalCmd::escapeArg(const std::string& arg)
{
    if (arg.find_first_of(" \t\n\v\"") == std::string::npos ||
        (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"'))
        return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : arg)
    {
        if (c == '\\')
        {
            ++backslashes;
            continue;
        }
        // The pending backslashes are doubled and one more escapes the quote: one backslash before
        // a quote becomes three. Before other characters they are written as they came.
        if (c == '"')
            quoted.append(2 * backslashes + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

// Cuts the text in place at its first newline and returns the same pointer; null and lines without
// a newline pass through unchanged.
char* cleanLineEnd(char* line)
{
    if (line == nullptr)
        return line;
    char* newline = std::strchr(line, '\n');
    if (newline != nullptr)
        *newline = '\0';
    return line;
}

} // namespace kiv
