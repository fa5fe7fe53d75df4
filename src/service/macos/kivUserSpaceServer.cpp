/*
 * Carries out requests that a server sends through a command FIFO on behalf of the console user,
 * and answers through a response FIFO: clipboard, notifications, file transfer below the home
 * folder and an audio scraper child. runUserSpaceServer makes and opens the pipes, then
 * commandLoop waits for input or a signal, reads a four-byte code and lets handleCommand pick the
 * handler. Nothing in the stream marks where a command begins, so a handler has to read exactly
 * the parameters of its command. Descriptors, the scraper's pid, its last command and the signal
 * flags are file-wide state; signal handlers just set flags and wake the loop through a self-pipe.
 */
#include "kivUserSpaceServer.h"

#include "ConsoleUser.h"
#include "KivAppPaths.h"
#include "Pasteboard.h"
#include "UserSpacePipe.h"
#include "kivAudioScraper.h"
#include "kivGlobals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Matched as literal text in paths from the pipe; expandHome puts the value of HOME in its place.
const char* const kHomeVariable = "${HOME}";
// Goes to the server as the reply as well as to the log, so a change here changes what the server
// receives.
const char* const kDeleteError = "User-space server: Error deleting file";
// Longest start command without its NUL: 1024 bytes are accepted, 1025 end the mode.
const size_t kMaxStartCommand = 1024;
// Timeout of one poll. It sets how often the "Audio capture active" line can appear; commands and
// signals wake the poll at once.
const int kWaitSliceMs = 60000;
// Files and folders this process creates are its user's only.
const mode_t kPrivateMask = 077;
// A pipe that cannot be made or opened is tried again after this long.
const int kPipeRetryMs = 2000;

// Loop state.
pid_t s_audioServerPid = 0;
// Keeps the last start command so that a restart can repeat it. An empty string means that none
// has arrived since the mode began.
char s_cmdBuffer[kMaxStartCommand + 1] = {0};
// Self-pipe: the signal handler writes to [1] and the wait polls [0]. Both stay -1 when it could
// not be made, and the wait then watches the command pipe alone.
int signalPipe[2] = {-1, -1};
// Not cleared once set, so each loop that tests it ends, from the retry wait up to
// runUserSpaceServer.
volatile sig_atomic_t receivedSigTerm = 0;
// Cleared at the start of each wait and read by the wait's log lines; the decision to reap rests
// on the byte in the self-pipe.
volatile sig_atomic_t receivedSigChild = 0;
// Number of a signal other than SIGTERM and SIGCHLD, here SIGINT. It is logged and the loop goes
// on.
volatile sig_atomic_t receivedOther = 0;
// Both descriptors are -1 while no server is connected.
int s_cmdFd = -1;
int s_respFd = -1;
// A reply could not be written: the server has gone.
bool s_replyFailed = false;
// Exists from the start of runUserSpaceServer to its end. The clipboard handlers use it without a
// null check, so they may run only in between.
std::unique_ptr<kiv::Pasteboard> s_pasteboard;

// Tells runUserSpaceServer how to go on: Failed leaves its loop with false, Broken leads to a new
// connection, and after SigTerm the loop's own condition ends it.
enum class LoopEnd
{
    Broken,  // the server went away: wait for the next one
    SigTerm, // end of the mode with success
    Failed   // a failure that ends the mode
};

// Go keeps the command loop running, also after a request that was refused; Failed makes
// commandLoop stop the scraper and end the mode.
enum class Handled
{
    Go,
    Failed
};

// Callers copy errno into a local first, because the calls made while logging may change it.
const char* errorText(int err)
{
    return std::strerror(err);
}

// ----- Console user -----

bool isNobody(const std::string& name)
{
    // While the login screen shows, the console belongs to "loginwindow", so that name counts as
    // nobody.
    return name.empty() || name == "root" || name == "loginwindow";
}

// The console user from the session store: its "Name" and the first
// session on the console must both name a real user.
bool getCurrentConsoleUserName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    // From here on each false return leaves an empty string in the buffer.
    buffer[0] = '\0';
    std::unique_ptr<kiv::ConsoleUser> source = kiv::ConsoleUser::create();
    kiv::ConsoleUserRecord record;
    const int result = source->read(record);
    if (result == kiv::ConsoleUser::STORE_UNAVAILABLE)
    {
        std::printf("Can't open store\n");
        return false;
    }
    if (result != kiv::ConsoleUser::OK)
    {
        std::printf("Can't open State:/Users/ConsoleUser\n");
        return false;
    }
    if (!record.hasName || isNobody(record.name))
        return false;
    for (const kiv::ConsoleSessionInfo& session : record.sessions)
    {
        // The first session on the console decides. If its name is missing or unusable the result
        // is false, and later sessions are not tried.
        if (!session.onConsole)
            continue;
        // A name as long as the buffer is refused because its NUL would not fit: with 1024 bytes,
        // 1023 characters are the most.
        if (!session.hasUserName || isNobody(session.userName) || session.userName.size() >= size)
            return false;
        std::memcpy(buffer, session.userName.c_str(), session.userName.size() + 1);
        return true;
    }
    return false;
}

// ----- Signals -----

void kivAudioScrapeSignalHandler(int signalNumber)
{
    // Only the flag and the byte: the loop writes the log lines once awake.
    const int savedErrno = errno;
    if (signalNumber == SIGTERM)
        receivedSigTerm = 1;
    else if (signalNumber == SIGCHLD)
        receivedSigChild = 1;
    else
        receivedOther = signalNumber;
    // Without a self-pipe the flags are noticed once the interrupted poll returns.
    if (signalPipe[1] >= 0)
    {
        // The value of the byte means nothing. The pipe is nonblocking, so a full one drops the
        // byte, and the bytes already in it still wake the poll.
        const char byte = 'x';
        (void)!::write(signalPipe[1], &byte, 1);
    }
    // The write may have changed errno under the code that the signal interrupted.
    errno = savedErrno;
}

// Keeps a reply to a server that has gone from ending the process: the
// write fails with EPIPE instead. A handler, not SIG_IGN, so that programs
// started from here get the default action back at exec.
void kivPipeSignalIgnore(int) {}

// Because calls are not restarted, readFully, writeFully and openPipe each repeat theirs on EINTR.
void setHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // interrupted calls fail instead of restarting
    ::sigaction(signalNumber, &action, nullptr);
}

// SIGTERM and SIGINT are left out here; runUserSpaceServer switches their handlers around the
// blocking opens.
void signalPipeSetup()
{
    // O_NONBLOCK keeps the handler from blocking and lets the wait empty the pipe until read
    // fails. O_CLOEXEC keeps both ends out of programs started from here.
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, " Can't create pipe, error '%s' (%d)\n", errorText(err), err);
        // Not fatal: with -1 the handler skips its write and the wait polls one descriptor.
        signalPipe[0] = signalPipe[1] = -1;
    }
    setHandler(SIGCHLD, kivAudioScrapeSignalHandler);
    setHandler(SIGPIPE, kivPipeSignalIgnore);
}

// receivedSigTerm stays set and logSignals runs again on the way out, so this keeps the line from
// being written twice.
bool s_loggedSigTerm = false;

// The handler's log lines, written by the loop once it is awake.
void logSignals()
{
    if (receivedSigTerm && !s_loggedSigTerm)
    {
        s_loggedSigTerm = true;
        logMsg(KIV_LOG_DEBUG, "Received sigterm signal (%d)\n", SIGTERM);
    }
    // The flag is left set. The next wait clears it, and until then it holds back the "Audio
    // capture active" line.
    if (receivedSigChild)
        logMsg(KIV_LOG_DEBUG, "Received sigchld signal (%d)\n", SIGCHLD);
    if (receivedOther != 0)
    {
        logMsg(KIV_LOG_DEBUG, "Received signal %d\n", static_cast<int>(receivedOther));
        receivedOther = 0;
    }
}

// Returns 0 when the command pipe has data or was closed, the child's pid when that child ended,
// -1 on SIGTERM or a failed waitpid, and -2 for a signal that asks nothing of the loop.
int signalPipeSelectAndWaitpid(pid_t child, int fd)
{
    // A SIGCHLD that came before this line is not lost: its byte is still in the self-pipe and
    // ends the first poll.
    receivedSigChild = 0;
    for (;;)
    {
        struct pollfd entries[2] = {{fd, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        const int count = signalPipe[0] >= 0 ? 2 : 1;
        const int ready = ::poll(entries, count, kWaitSliceMs);
        const bool selfPipe = count == 2 && (entries[1].revents & POLLIN) != 0;
        // A hangup or error counts as a command. The read that follows then finds the end of the
        // file, and commandLoop reports the connection as broken.
        const bool command = (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        // Timeout, interrupted poll, or no event of interest: log and wait again, unless SIGTERM
        // has come.
        if (ready <= 0 || (!selfPipe && !command))
        {
            if (ready < 0)
                logSignals();
            if (child != 0 && !receivedSigChild)
                logMsg(KIV_LOG_DEBUG, "Audio capture active (pid: %d)\n", static_cast<int>(child));
            // This check also covers a SIGTERM seen through the interrupted poll, before its byte
            // has been read.
            if (receivedSigTerm)
                return -1;
            continue;
        }
        // When both are ready the signal is served first; the unread command stays in the pipe and
        // ends the next poll at once.
        if (!selfPipe)
            return 0;
        char scratch[64];
        // Several signals may have left a byte each. Emptying the pipe turns them into one
        // wake-up, and the loop ends when the nonblocking read finds nothing more.
        while (::read(signalPipe[0], scratch, sizeof(scratch)) > 0)
        {
        }
        logSignals();
        if (receivedSigTerm)
        {
            logMsg(KIV_LOG_DEBUG, "User-space server: Received sigterm, exiting ...\n");
            return -1;
        }
        // Pid 0 asks for a child of this process group, which takes in the notifiers that
        // handleNotify starts, so they are reaped here too.
        pid_t ended;
        do
            ended = ::waitpid(0, nullptr, WNOHANG);
        while (ended < 0 && errno == EINTR);
        if (ended > 0 && ended == child)
        {
            logMsg(KIV_LOG_DEBUG, "User-space server: Child (%d) exited\n", static_cast<int>(ended));
            return ended;
        }
        // Either no child has ended (0, as after SIGINT), another child was reaped, or there are
        // no children. None of these concerns the current scraper.
        if (ended >= 0 || errno == ECHILD)
        {
            logMsg(KIV_LOG_DEBUG, "User-space server: Ignored signal from previous scraper\n");
            return -2;
        }
        // Any other waitpid error gives -1 without SIGTERM set, which commandLoop answers by
        // dropping the connection and starting over.
        const int err = errno;
        logMsg(KIV_LOG_DEBUG, "User-space server: Got wpid %d, error %s, errno %d\n", -1, errorText(err), err);
        return -1;
    }
}

// ----- Pipes -----

bool ownedAndPrivate(const struct stat& info)
{
    // Any permission bit for group or others fails the test: 0700 and 0600 pass, 0640 does not.
    return info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

// The pipe opens (blocking until the server opens the other end) without
// following a link, and must be one of this user's private FIFOs.
int openPipe(const std::string& path, int flags)
{
    int fd;
    // SIGCHLD can interrupt the blocking open, which is then repeated. SIGTERM has its default
    // action during this call and ends the process instead.
    do
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info;
    // The check uses the open descriptor, not the path, so what was checked is the very object
    // that is read or written later.
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || !ownedAndPrivate(info))
    {
        ::close(fd);
        // fstat may have succeeded and left errno meaningless, so the caller gets a definite error
        // to log.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Reads n bytes; returns how many arrived before end of file or an error.
ssize_t readFully(int fd, void* dest, size_t n)
{
    char* p = static_cast<char*>(dest);
    size_t got = 0;
    while (got < n)
    {
        const ssize_t count = ::read(fd, p + got, n - got);
        if (count < 0 && errno == EINTR)
            continue;
        // An error after some bytes is returned as a short count; -1 means that nothing arrived.
        if (count < 0)
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        // End of file leaves errno untouched. If 8 bytes are wanted and 3 arrive before it, the
        // result is 3, so callers compare the result with the size they asked for.
        if (count == 0)
            break;
        got += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(got);
}

bool writeFully(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0)
    {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0 && errno == EINTR)
            continue;
        // commandLoop tests s_replyFailed after each command, which is why handlers may ignore the
        // result of their last write.
        if (written <= 0)
        {
            s_replyFailed = true;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

bool sendText(const std::string& text)
{
    // The length counts the NUL: "Can't save file" has 15 characters and goes out as length 16. An
    // empty text is therefore length 1, unlike the reply of sendEmpty.
    return sendBuffer(s_respFd, text.c_str(), static_cast<int32_t>(text.size() + 1));
}

// A bare length of 0 is the success reply of save, append and delete; a text in its place is the
// error message.
bool sendEmpty()
{
    return sendBuffer(s_respFd, nullptr, 0);
}

// ----- Paths -----

// "${HOME}" expanded. False with reason "HOME" when HOME is unset, or
// "memory" when the replacement fails.
bool expandHome(const char* text, std::string& expanded, const char*& failure)
{
    failure = nullptr;
    // A text without the variable is accepted even when HOME is unset.
    if (std::strstr(text, kHomeVariable) == nullptr)
    {
        expanded = text;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr)
    {
        failure = "HOME";
        return false;
    }
    // strReplace returns memory that belongs to the caller, hence the copy into the string and the
    // free.
    char* replaced = strReplace(text, kHomeVariable, home);
    if (replaced == nullptr)
    {
        failure = "memory";
        return false;
    }
    expanded = replaced;
    std::free(replaced);
    return true;
}

// Paths from the pipe stay inside the console user's home folder: the path
// must be absolute, and with "..", "." and every symbolic link of its folders
// resolved it must lie below HOME (or be HOME itself where allowHome). The
// last component is not resolved; the callers open it without following a
// link. Gives the resolved path.
bool insideHome(const std::string& path, bool allowHome, std::string& resolved)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || path.empty() || path[0] != '/')
        return false;
    std::error_code error;
    // HOME may itself lead through a link. It is resolved like the path below, so that the
    // comparison is between two resolved paths.
    const fs::path homePath = fs::canonical(home, error);
    if (error)
        return false;
    fs::path normal = fs::path(path).lexically_normal();
    // A trailing slash leaves an empty last component, which would break the split into folder and
    // name: "/h/u/x/../d/" normalizes to "/h/u/d/" and becomes "/h/u/d" here.
    if (normal.has_filename() == false && normal != normal.root_path())
        normal = normal.parent_path();
    fs::path candidate;
    if (normal == normal.root_path())
        candidate = normal;
    else
    {
        // weakly_canonical resolves the part that exists and accepts a missing rest, so a folder
        // several new levels deep can still be checked before it is created.
        const fs::path folder = fs::weakly_canonical(normal.parent_path(), error);
        if (error)
            return false;
        candidate = folder / normal.filename();
    }
    // HOME itself is fine to list or to create, but not as the target of a save, load or delete,
    // whose handlers pass false.
    if (candidate == homePath)
    {
        if (!allowHome)
            return false;
        resolved = candidate.string();
        return true;
    }
    const std::string homeText = homePath.string();
    const std::string text = candidate.string();
    // The closing slash keeps a sibling out: with home "/h/ab" the prefix is "/h/ab/", which
    // "/h/abc/f" does not match. A home of "/" already ends in one.
    const std::string prefix = homeText == "/" ? homeText : homeText + "/";
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    // The save, append, load and delete handlers work on this text, not on the path they received,
    // so they open or remove what was checked.
    resolved = text;
    return true;
}

bool opensForReading(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO without a writer from holding up a listing. Folders open this way
    // too, so they pass.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A file's modification time in nanoseconds since the epoch.
uint64_t modifiedNs(const struct stat& info)
{
    // 2 s and 5 ns give 2000000005. handleLoadFile compares this number for equality with the one
    // that a listing sent, so both must use the same unit.
    return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(info.st_mtim.tv_nsec);
}

// Looks at a link itself, not at its target, and gives 0 when the path can't be examined.
uint64_t modifiedNs(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? modifiedNs(info) : 0;
}

// One file entry of a listing: index, path with its NUL, size, modification
// time; the server offers a file only once both hold still.
bool sendFileEntry(int32_t index, const std::string& path, uint64_t size, uint64_t modified)
{
    // Each field is written by itself, so there is no padding: for "/a" it is 4 bytes of index, 4
    // of length, 3 of text and twice 8, 27 in all. The first failed write skips the rest.
    return writeFully(s_respFd, &index, sizeof(index)) && sendText(path) && writeFully(s_respFd, &size, sizeof(size)) &&
           writeFully(s_respFd, &modified, sizeof(modified));
}

// Stands where the index of a next entry would be; the entries themselves count up from 1.
bool sendListEnd()
{
    return writeFully(s_respFd, &kiv::kUserSpaceListEnd, sizeof(kiv::kUserSpaceListEnd));
}

// ----- Commands -----

// Only a failed fork ends the mode. No child for another reason (no loopback
// device, a program without a full path) was logged by the scraper; the loop
// goes on, and the server's audio source gives up when no data arrives.
Handled startCapture(const char* command)
{
    // The running scraper ends first, even if the new one then can't be started.
    stopAudioScraper(&s_audioServerPid);
    char user[1024];
    if (!getCurrentConsoleUserName(user, sizeof(user)))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Failed to get user name, error '%s' (%d)\n", errorText(err), err);
        logMsg(KIV_LOG_ERROR, "Failed to start scraper, with '%s', error '%s' (%d)\n", command, errorText(err), err);
        return Handled::Go;
    }
    // Cleared so that a start that fails without setting errno can be told apart; such a failure
    // is reported as ENOENT below.
    errno = 0;
    const pid_t pid = startAudioScraper(command, user);
    if (pid > 0)
    {
        s_audioServerPid = pid;
        return Handled::Go;
    }
    const int err = errno != 0 ? errno : ENOENT;
    s_audioServerPid = 0;
    logMsg(KIV_LOG_ERROR, "Failed to start scraper, with '%s', error '%s' (%d)\n", command, errorText(err), err);
    return pid < 0 ? Handled::Failed : Handled::Go;
}

Handled handleStartAudioCapture()
{
    logMsg(KIV_LOG_DEBUG, "Audio capture: START_AUDIO_CAPTURE\n");
    int32_t length = 0;
    char* text = readCmdParameter(s_cmdFd, &length);
    if (text == nullptr)
    {
        logMsg(KIV_LOG_ERROR, "Audio capture: Error reading start-up parameter\n");
        stopAudioScraper(&s_audioServerPid);
        return Handled::Failed;
    }
    // readCmdParameter refuses negative lengths, so the cast keeps the value.
    if (static_cast<size_t>(length) > kMaxStartCommand)
    {
        logMsg(KIV_LOG_ERROR, "Audio capture: Command length too large: %d bytes\n", length);
        std::free(text);
        stopAudioScraper(&s_audioServerPid);
        return Handled::Failed;
    }
    // Stored before the start is tried, so a restart can repeat the command even if this start
    // fails. The terminator is added whether or not the server sent one.
    std::memcpy(s_cmdBuffer, text, static_cast<size_t>(length));
    s_cmdBuffer[length] = '\0';
    std::free(text);
    logMsg(KIV_LOG_DEBUG, "Audio capture: Command '%s' (%d length)\n", s_cmdBuffer, length);
    return startCapture(s_cmdBuffer);
}

Handled handleStopAudioCapture()
{
    logMsg(KIV_LOG_DEBUG, "Audio capture: STOP_AUDIO_CAPTURE\n");
    // A stop without a scraper can happen in normal use: when the scraper dies by itself,
    // commandLoop sets the pid to 0.
    if (s_audioServerPid != 0)
        stopAudioScraper(&s_audioServerPid);
    else
        logMsg(KIV_LOG_NOTICE, "Audio capture: Unexpected stop command, ignoring stop request\n");
    return Handled::Go;
}

Handled handleRestartAudioCapture()
{
    logMsg(KIV_LOG_DEBUG, "Audio capture: RESTART_AUDIO_CAPTURE\n");
    if (s_cmdBuffer[0] == '\0')
    {
        logMsg(KIV_LOG_ERROR, "Audio scraper never started, unable to restart\n");
        return Handled::Go;
    }
    stopAudioScraper(&s_audioServerPid);
    logMsg(KIV_LOG_DEBUG, "Audio scraper stopped\n");
    return startCapture(s_cmdBuffer);
}

Handled handlePaste()
{
    int32_t length = 0;
    char* text = readCmdParameter(s_cmdFd, &length);
    if (text == nullptr)
    {
        logMsg(KIV_LOG_ERROR, "User-space server: Error reading paste buffer\n");
        // No status goes out here; the end of the mode closes the response pipe instead.
        return Handled::Failed;
    }
    // The text comes with its NUL; what follows a NUL is not text.
    const std::string pasted(text, ::strnlen(text, static_cast<size_t>(length)));
    std::free(text);
    // The server acknowledges a paste to its client only on OK.
    int32_t status = kiv::USER_SPACE_OK;
    if (!s_pasteboard->setText(pasted))
    {
        logMsg(KIV_LOG_ERROR, "User-space server: Can't set the clipboard\n");
        status = kiv::USER_SPACE_FAILED;
    }
    writeFully(s_respFd, &status, sizeof(status));
    return Handled::Go;
}

Handled handleCopy()
{
    logMsg(KIV_LOG_DEBUG, "Command: COPY\n");
    std::string text;
    // The reply's length is an int32, so a text it can't express is answered like a missing one,
    // with length 0.
    if (!s_pasteboard->getText(text) || text.size() > static_cast<size_t>(INT32_MAX))
        text.clear();
    sendBuffer(s_respFd, text.data(), static_cast<int32_t>(text.size()));
    return Handled::Go;
}

std::string notifierPath()
{
    // The bundle's own notifier comes first, then the system's.
    const std::string bundled = kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER "/osascript");
    if (::access(bundled.c_str(), X_OK) == 0)
        return bundled;
    return "/usr/bin/osascript";
}

Handled handleNotify()
{
    int32_t length = 0;
    char* text = readCmdParameter(s_cmdFd, &length);
    if (text == nullptr)
        return Handled::Failed;
    logMsg(KIV_LOG_DEBUG, "Received message %s\n", text);
    // No shell: the script takes the message as its own argument, so no
    // character of it can become code.
    const std::string program = notifierPath();
    // Each "-e" adds one line of the script. What follows the last of them is handed to the
    // script's run handler, where the message is item 1 of argv.
    std::vector<std::string> args = {
        program, "-e",      "on run argv",    "-e", "display notification (item 1 of argv) with title \"Tessel Desk\"",
        "-e",    "end run", std::string(text)};
    std::free(text);
    // These pointers lead into the strings of args, which must not change until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the log line uses result.
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        logMsg(KIV_LOG_ERROR, "Can't start '%s', error '%s' (%d)\n", program.c_str(), errorText(result), result);
    // The notifier is reaped by the loop's wait when it ends.
    return Handled::Go;
}

// The file name of SAVE_FILE and APPEND_FILE, "${HOME}" expanded. On a
// failure the reply has gone out and the mode ends.
bool readSaveFileName(std::string& fileName)
{
    int32_t nameLength = 0;
    char* name = readCmdParameter(s_cmdFd, &nameLength);
    if (name == nullptr)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Save file: Can't read file name, error '%s' (%d)\n", errorText(err), err);
        sendText("Internal Error");
        return false;
    }
    // Assigned as a C string, so the name ends at its first NUL.
    fileName = name;
    std::free(name);
    if (fileName.find(kHomeVariable) == std::string::npos)
        return true;
    // A missing HOME is caught before expandHome so that the server gets a message of its own for
    // it; what can still fail in expandHome is the memory.
    const char* home = std::getenv("HOME");
    if (home == nullptr)
    {
        logMsg(KIV_LOG_ERROR, "Save file: Can't replace ${HOME} in file name, no such var\n");
        sendText("Variable HOME not found");
        return false;
    }
    logMsg(KIV_LOG_DEBUG, "Save file: Replacing ${HOME} with '%s'\n", home);
    const char* failure = nullptr;
    std::string expanded;
    if (!expandHome(fileName.c_str(), expanded, failure))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Save file: Can't clean file name, error '%s' (%d)\n", errorText(err), err);
        sendText("Internal Error");
        return false;
    }
    fileName = expanded;
    return true;
}

// The contents parameter of SAVE_FILE and APPEND_FILE; null after a failure,
// whose reply has gone out (the mode ends).
char* readSaveContents(const std::string& fileName, int32_t& size)
{
    // The contents may hold NUL bytes, so size counts and not the terminator that readCmdParameter
    // adds.
    char* contents = readCmdParameter(s_cmdFd, &size);
    if (contents == nullptr)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Save file: Reading file '%s' from server failed, error '%s' (%d)\n", fileName.c_str(),
               errorText(err), err);
        sendText("Internal Error");
    }
    return contents;
}

// Writes size bytes at offset; false with errno set when not all went out.
bool writeAt(int fd, const char* data, size_t size, off_t offset)
{
    // A short write continues at offset + done: if 60 of 100 bytes went to offset 4096, the next
    // 40 go to 4156. Size 0 writes nothing and succeeds.
    for (size_t done = 0; done < size;)
    {
        const ssize_t count = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            // A count of 0 sets no errno, so finishSave gets EIO to log.
            if (count == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

// Closes fd after a write; the reply says whether the file was written whole.
Handled finishSave(int fd, bool written, int writeErr, const std::string& fileName)
{
    // close can report an error of an earlier write. It counts only when the writes went well, so
    // that the first error is the one logged.
    if (::close(fd) != 0 && written)
    {
        written = false;
        writeErr = errno;
    }
    if (!written)
    {
        logMsg(KIV_LOG_ERROR, "Save file: Writing file '%s' failed, error '%s' (%d)\n", fileName.c_str(),
               errorText(writeErr), writeErr);
        // The file stays as far as it was written; the text tells the server that it is not whole.
        sendText("Can't save file");
        return Handled::Go;
    }
    logMsg(KIV_LOG_DEBUG, "Save file: Writing file '%s' success\n", fileName.c_str());
    sendEmpty();
    return Handled::Go;
}

Handled handleSaveFile()
{
    logMsg(KIV_LOG_DEBUG, "Command: SAVE FILE\n");
    std::string fileName;
    if (!readSaveFileName(fileName))
        return Handled::Failed;
    int32_t size = 0;
    // Read before the path is checked, so that a refused path still leaves the pipe at the start
    // of the next command.
    char* contents = readSaveContents(fileName, size);
    if (contents == nullptr)
        return Handled::Failed;

    std::string target;
    int fd = -1;
    // The file is made with mode 0600 and an existing one is emptied. insideHome sets no errno of
    // its own, hence the EACCES in the other branch.
    if (insideHome(fileName, false, target))
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    else
        errno = EACCES;
    if (fd < 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Save file: Opening file '%s' failed, error '%s' (%d)\n", fileName.c_str(),
               errorText(err), err);
        std::free(contents);
        sendText("Can't save file");
        return Handled::Go;
    }
    const bool written = writeAt(fd, contents, static_cast<size_t>(size), 0);
    // Taken before free can change errno; it means something only when written is false.
    const int writeErr = errno;
    std::free(contents);
    return finishSave(fd, written, writeErr, fileName);
}

// A further piece of a file that SAVE_FILE began: written at the offset the
// server names, which must be the file's present size, so that a piece lost
// or repeated can't leave a file that looks whole. The file must exist.
Handled handleAppendFile()
{
    logMsg(KIV_LOG_DEBUG, "Command: APPEND FILE\n");
    std::string fileName;
    if (!readSaveFileName(fileName))
        return Handled::Failed;
    int32_t size = 0;
    char* contents = readSaveContents(fileName, size);
    if (contents == nullptr)
        return Handled::Failed;
    uint64_t offset = 0;
    // The offset is the last parameter and is read before any check of the path, so a refusal
    // leaves no part of this command in the pipe.
    if (!readCmdParameterSizeT(s_cmdFd, &offset))
    {
        std::free(contents);
        sendText("Internal Error");
        return Handled::Failed;
    }

    std::string target;
    int fd = -1;
    // Without O_CREAT a missing file makes the open fail, so a later piece can't start a file.
    if (insideHome(fileName, false, target))
        fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    else
        errno = EACCES;
    struct stat info;
    // A file of 4096 bytes accepts offset 4096 and no other: a repeated piece would name a smaller
    // offset, and the piece after a lost one a larger.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                    static_cast<uint64_t>(info.st_size) != offset || offset > static_cast<uint64_t>(INT64_MAX)))
    {
        ::close(fd);
        fd = -1;
        // One error stands for each of these refusals and shows in the log; the server gets the
        // general text.
        errno = ESPIPE;
    }
    if (fd < 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Save file: Appending to file '%s' at %llu failed, error '%s' (%d)\n", fileName.c_str(),
               static_cast<unsigned long long>(offset), errorText(err), err);
        std::free(contents);
        sendText("Can't save file");
        return Handled::Go;
    }
    const bool written = writeAt(fd, contents, static_cast<size_t>(size), static_cast<off_t>(offset));
    const int writeErr = errno;
    std::free(contents);
    return finishSave(fd, written, writeErr, fileName);
}

// Both commands expand the variable and reply with the expanded path; create also makes the
// folder.
Handled handleDirectory(bool create)
{
    logMsg(KIV_LOG_DEBUG, create ? "Command: CREATE DIR\n" : "Command: TRANSLATE PATH\n");
    int32_t length = 0;
    char* path = readCmdParameter(s_cmdFd, &length);
    if (path == nullptr)
    {
        logMsg(KIV_LOG_ERROR, "User-space server: Error reading directory name\n");
        return Handled::Failed;
    }
    std::string expanded;
    const char* failure = nullptr;
    const bool ok = expandHome(path, expanded, failure);
    std::free(path);
    if (!ok)
    {
        // failure is set whenever expandHome returns false, so strcmp has a string to look at.
        if (std::strcmp(failure, "HOME") == 0)
            logMsg(KIV_LOG_ERROR, "Create directory: Can't replace ${HOME} in directory name, no such var\n");
        else
        {
            const int err = errno;
            logMsg(KIV_LOG_ERROR, "Create directory: Can't clean directory name, error '%s' (%d)\n", errorText(err),
                   err);
        }
        return Handled::Failed;
    }
    if (create)
    {
        std::string target;
        std::error_code error;
        // HOME itself is allowed here. create_directories makes each missing level and does not
        // treat an existing folder as an error.
        if (!insideHome(expanded, true, target))
            error = std::make_error_code(std::errc::permission_denied);
        else
            fs::create_directories(target, error);
        if (error)
            logMsg(KIV_LOG_ERROR, "User-space server: Error creating directory\n");
    }
    sendText(expanded);
    return Handled::Go;
}

Handled handleGetFileInfo()
{
    int32_t length = 0;
    char* path = readCmdParameter(s_cmdFd, &length);
    if (path == nullptr)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Get file into: Can't read dir name, error '%s' (%d)\n", errorText(err), err);
        sendText("Internal Error");
        return Handled::Failed;
    }
    // "${HOME}" is not expanded for a listing. Such a text does not begin with "/", so insideHome
    // refuses it; the server can have it translated first with TRANSLATE_PATH.
    const std::string folder = path;
    std::free(path);
    logMsg(KIV_LOG_DEBUG, "Command: Get file info %s\n", folder.c_str());

    int32_t index = 0;
    std::string resolved;
    // A refused folder is answered like an empty one, with the end mark alone.
    if (insideHome(folder, true, resolved))
    {
        std::error_code error;
        // Subfolders that may not be read are passed over, and links to folders are not entered,
        // which is the iterator's default.
        fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error))
        {
            // Nested items go out under their own path below the folder.
            const std::string item = it->path().string();
            std::error_code statError;
            const fs::file_status status = it->symlink_status(statError);
            // Skipped items use up no index, so the numbers on the pipe have no gaps.
            if (statError || fs::is_symlink(status) || !opensForReading(item))
                continue;
            // Folders are listed as well, with size 0.
            const uint64_t size = fs::is_regular_file(status) ? it->file_size(statError) : 0;
            if (!sendFileEntry(++index, item, statError ? 0 : size, modifiedNs(item)))
                return Handled::Go;
        }
    }
    if (index > 0)
        logMsg(KIV_LOG_DEBUG, "%d file found in directory\n", index);
    sendListEnd();
    return Handled::Go;
}

Handled handleLoadFile()
{
    logMsg(KIV_LOG_DEBUG, "Command: Load file\n");
    const int32_t failed = kiv::USER_SPACE_FAILED;
    int32_t length = 0;
    char* path = readCmdParameter(s_cmdFd, &length);
    if (path == nullptr || path[0] == '\0')
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Load file: Can't read file name, error '%s' (%d)\n", errorText(err), err);
        std::free(path);
        writeFully(s_respFd, &failed, sizeof(failed));
        return Handled::Go;
    }
    const std::string file = path;
    std::free(path);
    uint64_t size = 0;
    uint64_t modified = 0;
    // The size and modification time that the listing gave for this file, in that order.
    if (!readCmdParameterSizeT(s_cmdFd, &size) || !readCmdParameterSizeT(s_cmdFd, &modified))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Load file: Can't read file size (%s), error '%s' (%d)\n", file.c_str(), errorText(err),
               err);
        writeFully(s_respFd, &failed, sizeof(failed));
        return Handled::Go;
    }

    std::string target;
    int fd = -1;
    if (insideHome(file, false, target))
        fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    else
        errno = EACCES;
    struct stat info;
    // A folder can be opened for reading too, so the type is checked on the descriptor.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)))
    {
        ::close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Load file: Can't open file (%s), error '%s' (%d)\n", file.c_str(), errorText(err), err);
        writeFully(s_respFd, &failed, sizeof(failed));
        return Handled::Go;
    }
    // Only the file as it was offered goes out: one written to since (a
    // download still arriving, a file saved again) is refused, before and
    // after the read, and offered again once it holds still.
    const int32_t changed = kiv::USER_SPACE_CHANGED;
    // Both values must match, since a file can be rewritten at the same length.
    const auto unchanged = [&](const struct stat& now) {
        return static_cast<uint64_t>(now.st_size) == size && modifiedNs(now) == modified;
    };
    if (!unchanged(info))
    {
        logMsg(KIV_LOG_ERROR, "Load file: %s changed since it was offered\n", file.c_str());
        ::close(fd);
        writeFully(s_respFd, &changed, sizeof(changed));
        return Handled::Go;
    }
    const uint64_t available = size;
    // The extra byte keeps an empty file from asking for 0 bytes, for which malloc may return
    // null.
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(available) + 1));
    if (buffer == nullptr)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Load file: Can't allocate file buffer (%d bytes), error '%s' (%d)\n",
               static_cast<int>(available), errorText(err), err);
        ::close(fd);
        writeFully(s_respFd, &failed, sizeof(failed));
        return Handled::Go;
    }
    const ssize_t got = readFully(fd, buffer, static_cast<size_t>(available));
    // A short read counts as a change: if 100 bytes were offered and the file shrank to 60, got is
    // 60.
    const bool stillSame = ::fstat(fd, &info) == 0 && unchanged(info) && static_cast<uint64_t>(got) == size;
    ::close(fd);
    // A failed read also makes stillSame false, because -1 becomes a huge unsigned number. Testing
    // got first sends read errors to the branch below.
    if (got >= 0 && !stillSame)
    {
        logMsg(KIV_LOG_ERROR, "Load file: %s changed while it was read\n", file.c_str());
        std::free(buffer);
        writeFully(s_respFd, &changed, sizeof(changed));
        return Handled::Go;
    }
    if (got < 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Load file: Can't open file (%s), error '%s' (%d)\n", file.c_str(), errorText(err), err);
        std::free(buffer);
        writeFully(s_respFd, &failed, sizeof(failed));
        return Handled::Go;
    }
    logMsg(KIV_LOG_DEBUG, "Load file: Read file %s, size %d\n", file.c_str(), static_cast<int>(got));
    const int32_t ok = kiv::USER_SPACE_OK;
    // A file of 3 bytes goes out as 4 bytes of status, 8 of size and 3 of data. The chain stops at
    // the first failed write.
    writeFully(s_respFd, &ok, sizeof(ok)) && writeFully(s_respFd, &size, sizeof(size)) &&
        writeFully(s_respFd, buffer, static_cast<size_t>(got));
    std::free(buffer);
    logMsg(KIV_LOG_DEBUG, "Load file: Send file %s, size %d\n", file.c_str(), static_cast<int>(size));
    return Handled::Go;
}

Handled handleDeleteFile()
{
    logMsg(KIV_LOG_DEBUG, "Command: Delete file\n");
    int32_t length = 0;
    char* path = readCmdParameter(s_cmdFd, &length);
    if (path == nullptr)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Delete file: Can't read file name, error '%s' (%d)\n", errorText(err), err);
        sendText("Internal Error");
        return Handled::Failed;
    }
    const std::string file = path;
    std::free(path);
    std::string target;
    std::error_code error;
    bool removed = false;
    // symlink_status does not follow a link, so one without a target still counts as existing, and
    // remove_all removes the link and not what it points to. A folder goes with all its contents.
    if (insideHome(file, false, target) && fs::exists(fs::symlink_status(target, error)))
        removed = fs::remove_all(target, error) > 0 && !error;
    if (!removed)
    {
        logMsg(KIV_LOG_ERROR, "%s\n", kDeleteError);
        sendText(kDeleteError);
        return Handled::Go;
    }
    sendEmpty();
    return Handled::Go;
}

Handled handleClipboardFileInfo()
{
    logMsg(KIV_LOG_DEBUG, "Command: Get file info from clipboard\n");
    std::vector<std::string> files;
    s_pasteboard->getFiles(files);
    unsigned index = 0;
    // A folder from the clipboard is one entry; unlike handleGetFileInfo, this does not go down
    // into it.
    for (const std::string& file : files)
    {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(file, error);
        const uint64_t size = !error && fs::is_regular_file(status) ? fs::file_size(file, error) : 0;
        logMsg(KIV_LOG_TRACE, "File found, path %s\n", file.c_str());
        std::string resolved;
        // Only files that a load can hand out are listed.
        if (fs::is_symlink(status) || !insideHome(file, false, resolved) || !opensForReading(file))
            continue;
        // The index grows only for entries that are sent, and the path goes out as the clipboard
        // gave it.
        if (!sendFileEntry(static_cast<int32_t>(++index), file, error ? 0 : size, modifiedNs(file)))
            return Handled::Go;
    }
    if (index > 0)
        logMsg(KIV_LOG_DEBUG, "%u file(s) found in clipboard\n", index);
    sendListEnd();
    return Handled::Go;
}

Handled handleCommand(int32_t code)
{
    switch (code)
    {
    case kiv::PING:
        // Takes no parameters and sends no reply.
        return Handled::Go;
    case kiv::START_AUDIO_CAPTURE:
        return handleStartAudioCapture();
    case kiv::STOP_AUDIO_CAPTURE:
        return handleStopAudioCapture();
    case kiv::RESTART_AUDIO_CAPTURE:
        return handleRestartAudioCapture();
    case kiv::PASTE:
        return handlePaste();
    case kiv::COPY:
        return handleCopy();
    case kiv::NOTIFY:
        return handleNotify();
    case kiv::SAVE_FILE:
        return handleSaveFile();
    case kiv::APPEND_FILE:
        return handleAppendFile();
    case kiv::CREATE_DIR:
        return handleDirectory(true);
    case kiv::TRANSLATE_PATH:
        return handleDirectory(false);
    case kiv::GET_FILE_INFO:
        return handleGetFileInfo();
    case kiv::LOAD_FILE:
        return handleLoadFile();
    case kiv::DELETE_FILE:
        return handleDeleteFile();
    case kiv::GET_CLIPBOARD_FILE_INFO:
        return handleClipboardFileInfo();
    default:
        logMsg(KIV_LOG_ERROR, "User-space server: Unknown command code received %d\n", code);
        return Handled::Go;
    }
}

LoopEnd commandLoop()
{
    // A failed write on the last connection must not end the new one after its first command.
    s_replyFailed = false;
    for (;;)
    {
        const int result = signalPipeSelectAndWaitpid(s_audioServerPid, s_cmdFd);
        if (result == 0)
        {
            int32_t code = 0;
            // The wait also returns 0 for a hangup, so a missing or partial code is how the
            // server's departure shows.
            if (readFully(s_cmdFd, &code, sizeof(code)) != static_cast<ssize_t>(sizeof(code)))
            {
                logMsg(KIV_LOG_INFORMATION, "User-space server shutdown, server connection broken\n");
                stopAudioScraper(&s_audioServerPid);
                return LoopEnd::Broken;
            }
            if (handleCommand(code) == Handled::Failed)
            {
                stopAudioScraper(&s_audioServerPid);
                return LoopEnd::Failed;
            }
            if (s_replyFailed)
            {
                // The server closed its end while we answered.
                logMsg(KIV_LOG_INFORMATION, "User-space server shutdown, server connection broken\n");
                stopAudioScraper(&s_audioServerPid);
                return LoopEnd::Broken;
            }
        }
        else if (result > 0 && result == s_audioServerPid)
        {
            logMsg(KIV_LOG_ERROR, "User-space server: Audio scraper died %d\n", static_cast<int>(result));
            // The child has been reaped and the system may give its pid to another process, so it
            // must not be passed to stopAudioScraper any more.
            s_audioServerPid = 0;
        }
        else if (result == -1 && !receivedSigTerm)
        {
            // -1 without SIGTERM means that waitpid failed. The pause keeps a lasting failure from
            // turning into a rapid series of reconnects.
            logMsg(KIV_LOG_ERROR, "User-space server: Reinitializing\n");
            ::sleep(4);
            stopAudioScraper(&s_audioServerPid);
            return LoopEnd::Broken;
        }
        else if (result > 0)
            logMsg(KIV_LOG_DEBUG, "User-space server: Received %d (audioServer is %d)\n", result,
                   static_cast<int>(s_audioServerPid));

        // Tested after each command as well, so a SIGTERM that arrives while a handler works ends
        // the loop without another wait.
        if (receivedSigTerm)
        {
            logSignals();
            logMsg(KIV_LOG_ERROR, "Audio capture: Received termination signal, reinitalizing (res=%d)\n", result);
            if (result == -1)
            {
                logMsg(KIV_LOG_ERROR, "User-space server: Reinitializing\n");
                ::sleep(4);
            }
            // The scraper is left running here; runUserSpaceServer stops it on its way out.
            return LoopEnd::SigTerm;
        }
    }
}

void closeConnection()
{
    if (s_cmdFd >= 0)
        ::close(s_cmdFd);
    if (s_respFd >= 0)
        ::close(s_respFd);
    // The reset lets this be called again, and runUserSpaceServer relies on it: when the command
    // pipe can't be opened, s_respFd is not assigned and must already be -1.
    s_cmdFd = -1;
    s_respFd = -1;
}

} // namespace

extern "C" {

// Reads a four-byte length and then that many bytes. The result comes from malloc and the caller
// frees it; length may be null and is set only on success.
char* readCmdParameter(int fd, int32_t* length)
{
    int32_t size = 0;
    const ssize_t got = readFully(fd, &size, sizeof(size));
    if (got < 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "User-space server: Read error: '%s' (%d)\n", errorText(err), err);
        return nullptr;
    }
    if (got != static_cast<ssize_t>(sizeof(size)))
    {
        logMsg(KIV_LOG_ERROR, "User-space server: Unexpected command length received, %d bytes\n",
               static_cast<int>(got));
        // End of file sets no errno, so callers that log it get EIO.
        errno = EIO;
        return nullptr;
    }
    if (size < 0)
    {
        errno = EINVAL;
        return nullptr;
    }
    // Size 0 gives a buffer holding just the NUL, so null means failure and not an empty
    // parameter.
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (buffer == nullptr)
        return nullptr;
    const ssize_t body = readFully(fd, buffer, static_cast<size_t>(size));
    if (body != static_cast<ssize_t>(size))
    {
        const int err = body < 0 ? errno : EIO;
        logMsg(KIV_LOG_ERROR, "Failed to read from named pipe, error '%s' (%d)\n", errorText(err), err);
        logMsg(KIV_LOG_ERROR, "Read only %d of %d bytes\n", static_cast<int>(body < 0 ? 0 : body), size);
        std::free(buffer);
        errno = err;
        return nullptr;
    }
    // Lets callers use the bytes as a C string even when the sender left out the NUL.
    buffer[size] = '\0';
    if (length != nullptr)
        *length = size;
    return buffer;
}

bool readCmdParameterSizeT(int fd, uint64_t* value)
{
    uint64_t read = 0;
    // A short read counts as a failure and leaves *value as it was.
    if (readFully(fd, &read, sizeof(read)) != static_cast<ssize_t>(sizeof(read)))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "User-space server: Read error: '%s' (%d)\n", errorText(err), err);
        return false;
    }
    *value = read;
    return true;
}

bool readCmdParameterInteger(int fd, int32_t* value)
{
    int32_t read = 0;
    if (readFully(fd, &read, sizeof(read)) != static_cast<ssize_t>(sizeof(read)))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "User-space server: Read error: '%s' (%d)\n", errorText(err), err);
        return false;
    }
    *value = read;
    return true;
}

// Length first, then the bytes. With a length of 0 or less only the length goes out, so bytes may
// be null then.
bool sendBuffer(int fd, const char* bytes, int32_t length)
{
    if (!writeFully(fd, &length, sizeof(length)))
        return false;
    return length <= 0 || writeFully(fd, bytes, static_cast<size_t>(length));
}

// Same layout as sendBuffer, but with an eight-byte length in front.
bool sendBufferWithSizeT(int fd, const char* bytes, uint64_t length)
{
    if (!writeFully(fd, &length, sizeof(length)))
        return false;
    return length == 0 || writeFully(fd, bytes, static_cast<size_t>(length));
}

// Writes the eight bytes of the value with no length before them, the form that
// readCmdParameterSizeT reads.
bool sendBufferSizeT(int fd, uint64_t value)
{
    return writeFully(fd, &value, sizeof(value));
}

bool sendBufferInt(int fd, int32_t value)
{
    return writeFully(fd, &value, sizeof(value));
}

// Replaces each occurrence from left to right: "a-b-c" with "-" and "+" gives "a+b+c". The result
// comes from strdup, so the caller releases it with free.
char* strReplace(const char* text, const char* pattern, const char* replacement)
{
    // An empty pattern would match at each position without moving on, and the loop below would
    // not end.
    if (text == nullptr || pattern == nullptr || pattern[0] == '\0')
        return nullptr;
    if (replacement == nullptr)
        replacement = "";
    try
    {
        std::string result;
        const size_t patternLength = std::strlen(pattern);
        const char* from = text;
        for (const char* hit = std::strstr(from, pattern); hit != nullptr; hit = std::strstr(from, pattern))
        {
            result.append(from, static_cast<size_t>(hit - from));
            result += replacement;
            // The search goes on in the original text behind the match, so a replacement that
            // contains the pattern is not replaced again.
            from = hit + patternLength;
        }
        result += from;
        return ::strdup(result.c_str());
    }
    catch (const std::bad_alloc&)
    {
        // The exception must not reach callers through the C interface; they see null, as when
        // strdup fails.
        return nullptr;
    }
}

} // extern "C"

namespace {

// The folder of this user's pipes, private to this account. In the home it
// is made here; elsewhere the server makes it for us, and it is waited for.
// A folder of another owner, a link or one open to others is never used: the
// server removes it and makes it anew.
bool makePipeFolder(const std::string& user)
{
    const kiv::UserSpacePipeFolder folder = kiv::userSpacePipeFolder(user);
    const std::string path = folder.path();
    if (folder.inHome)
    {
        // mkdir makes one level at a time, so the parent comes first. An existing entry is no
        // error here, whatever it is; the check further down judges the folder itself.
        if (::mkdir(folder.parent.c_str(), 0700) != 0 && errno != EEXIST)
        {
            const int err = errno;
            logMsg(KIV_LOG_ERROR, "Can't make folder '%s', error '%s' (%d)\n", folder.parent.c_str(), errorText(err),
                   err);
            return false;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        {
            const int err = errno;
            logMsg(KIV_LOG_ERROR, "Can't make folder '%s', error '%s' (%d)\n", path.c_str(), errorText(err), err);
            return false;
        }
    }
    struct stat info;
    // lstat looks at a link itself, so a link to a suitable folder does not pass for the folder.
    if (::lstat(path.c_str(), &info) != 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Pipe folder '%s' is not there yet, error '%s' (%d)\n", path.c_str(), errorText(err),
               err);
        return false;
    }
    // Open to others, anything could have been put in it meanwhile.
    if (!kiv::userSpacePipeFolderIsPrivate(info, ::geteuid()))
    {
        logMsg(KIV_LOG_ERROR, "Can't use pipe folder '%s' (uid %d, mode %o): not a folder of ours closed to others\n",
               path.c_str(), static_cast<int>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
        return false;
    }
    return true;
}

// Waits before the next try at the pipes; SIGTERM ends the wait.
void waitBeforeRetry()
{
    // 2000 ms in steps of 100 are 20 short sleeps, so SIGTERM is noticed within about a tenth of a
    // second.
    for (int slept = 0; slept < kPipeRetryMs && !receivedSigTerm; slept += 100)
        ::usleep(100 * 1000);
}

} // namespace

extern "C" {

bool kivMakeNamedPipe(const char* path)
{
    // Two rounds: a stale file of ours is removed once and the pipe made again.
    for (int round = 0; round < 2; ++round)
    {
        if (::mkfifo(path, 0700) == 0)
            return true;
        const int makeErr = errno;
        struct stat info;
        if (makeErr != EEXIST || ::lstat(path, &info) != 0)
        {
            // When mkfifo failed for another reason than an existing entry, its own error is
            // reported, otherwise that of lstat.
            const int err = makeErr != EEXIST ? makeErr : errno;
            logMsg(KIV_LOG_ERROR, "Failed to access named pipe '%s', error '%s' (%d)\n", path, errorText(err), err);
            return false;
        }
        if (S_ISFIFO(info.st_mode))
        {
            if (ownedAndPrivate(info))
            {
                logMsg(KIV_LOG_DEBUG, "Reusing existing named pipe '%s'\n", path);
                return true;
            }
            // A pipe of another account is left alone; runUserSpaceServer tries again later, when
            // it may be gone.
            if (info.st_uid != ::geteuid())
            {
                logMsg(KIV_LOG_ERROR, "Can't use existing named pipe '%s', belongs to uid %d\n", path,
                       static_cast<int>(info.st_uid));
                return false;
            }
            // Ours, but others may open it: make a private one instead.
            logMsg(KIV_LOG_DEBUG, "Named pipe '%s' is open to other users, replacing it\n", path);
        }
        else
            logMsg(KIV_LOG_DEBUG, "File '%s' is no named pipe, deleting it\n", path);
        // Removes a link itself and fails on a folder, so nothing behind the name is touched. The
        // next round then makes the pipe.
        if (::unlink(path) != 0)
        {
            logMsg(KIV_LOG_ERROR, "File '%s' is not a named pipe\n", path);
            return false;
        }
    }
    // Reached when the name was taken again by the second round.
    logMsg(KIV_LOG_ERROR, "File '%s' is not a named pipe\n", path);
    return false;
}

bool kivMakeFifos()
{
    // Private to the console user: the pipes are 0700 (root, the server, is
    // not kept out by modes), and so is everything this process creates.
    ::umask(kPrivateMask);
    char user[1024];
    if (!getCurrentConsoleUserName(user, sizeof(user)))
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Failed to get user name, error '%s' (%d)\n", errorText(err), err);
        return false;
    }
    if (!makePipeFolder(user))
        return false;
    // Stops at the first pipe that can't be made. Those already made are kept, and a later try
    // reuses them.
    return kivMakeNamedPipe(kiv::userSpacePipePath(kiv::UserSpacePipe::Command, user).c_str()) &&
           kivMakeNamedPipe(kiv::userSpacePipePath(kiv::UserSpacePipe::Data, user).c_str()) &&
           kivMakeNamedPipe(kiv::userSpacePipePath(kiv::UserSpacePipe::Response, user).c_str());
}

// Returns true after SIGTERM and false when the working folder or console user is missing or a
// handler failed. A SIGTERM during the blocking opens ends the process without returning.
bool runUserSpaceServer()
{
    const std::string folder = kiv::KivAppPaths::bundlePath(KIV_APP_MACOS_FOLDER);
    if (::chdir(folder.c_str()) != 0)
    {
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Can't change working directory to '%s', error '%s' (%d)\n", folder.c_str(),
               errorText(err), err);
        return false;
    }
    // Uploads and the folders made for them belong to the console user alone.
    ::umask(kPrivateMask);
    setOutputDevices(true);
    // Must come before the first connection: without the SIGPIPE handler, a reply to a server that
    // has gone would end the process.
    signalPipeSetup();
    (void)::setpriority(PRIO_PGRP, 0, -20);
    s_cmdBuffer[0] = '\0';
    s_pasteboard = kiv::Pasteboard::create();

    bool result = true;
    // Each pass is one connection to a server, or one failed try at it.
    while (!receivedSigTerm)
    {
        char user[1024];
        // Asked again in each pass, so the pipes follow a change of the console user. With no user
        // on the console the mode ends instead of trying again.
        if (!getCurrentConsoleUserName(user, sizeof(user)))
        {
            const int err = errno;
            logMsg(KIV_LOG_ERROR, "Failed to get user name, error '%s' (%d)\n", errorText(err), err);
            result = false;
            break;
        }
        // What stands in the way (a folder the server has yet to make or
        // remake, a pipe of another account) can go away: try again.
        if (!kivMakeFifos())
        {
            logMsg(KIV_LOG_INFORMATION, "User-space server: Can't make the pipes, trying again in %d s\n",
                   kPipeRetryMs / 1000);
            waitBeforeRetry();
            continue;
        }
        // The handler would only set a flag, and openPipe repeats an interrupted open, so the
        // process would stay blocked. With the default action the signal ends it.
        setHandler(SIGTERM, SIG_DFL);
        setHandler(SIGINT, SIG_DFL);
        // A signal that came after the loop's check, while our handler was
        // still in place, would otherwise be lost in the blocking open.
        if (receivedSigTerm)
            break;
        logMsg(KIV_LOG_INFORMATION, "User-space server: Waiting for server to connect\n");
        const std::string cmdPath = kiv::userSpacePipePath(kiv::UserSpacePipe::Command, user);
        const std::string respPath = kiv::userSpacePipePath(kiv::UserSpacePipe::Response, user);
        // Each open blocks until the other end is opened, so the server has to open the command
        // pipe first as well, or both sides would wait for each other.
        s_cmdFd = openPipe(cmdPath, O_RDONLY);
        // Saved because the handlers are installed before the error is reported.
        const int cmdErr = errno;
        if (s_cmdFd >= 0)
            s_respFd = openPipe(respPath, O_WRONLY);
        // From here on SIGTERM sets the flag again, so commandLoop can end in order.
        setHandler(SIGTERM, kivAudioScrapeSignalHandler);
        setHandler(SIGINT, kivAudioScrapeSignalHandler);
        if (s_cmdFd < 0 || s_respFd < 0)
        {
            const int err = s_cmdFd < 0 ? cmdErr : errno;
            logMsg(KIV_LOG_ERROR, "Failed to open named pipe '%s', error '%s' (%d)\n",
                   (s_cmdFd < 0 ? cmdPath : respPath).c_str(), errorText(err), err);
            // The command pipe may be open while the response pipe failed; the next pass must
            // start with neither.
            closeConnection();
            waitBeforeRetry();
            continue;
        }
        logMsg(KIV_LOG_INFORMATION, "User-space server: Connected to server\n");
        const LoopEnd end = commandLoop();
        closeConnection();
        if (end == LoopEnd::Failed)
        {
            result = false;
            break;
        }
    }
    if (result)
        logMsg(KIV_LOG_INFORMATION, "User-space server: Received sigterm\n");
    // Needed above all after SIGTERM, when commandLoop returns with the scraper still running.
    stopAudioScraper(&s_audioServerPid);
    // The clipboard's owner thread ends with it.
    s_pasteboard.reset();
    return result;
}

} // extern "C"
