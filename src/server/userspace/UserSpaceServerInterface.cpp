#include "UserSpaceServerInterface.h"

#include "KivAccount.h"
#include "KivCompToken.h"
#include "KivExternalCmd.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"

#include <Poco/Semaphore.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv {

std::atomic<FILE*> UserSpaceServerInterface::m_writeFilePtr{nullptr};
std::atomic<FILE*> UserSpaceServerInterface::m_readFilePtr{nullptr};
std::atomic<bool> UserSpaceServerInterface::m_isOnline{false};
KivMutex UserSpaceServerInterface::s_userSpaceFilePtrMtx;

namespace {

const char* const kTag = "UserSpaceInterface";

// The first reply byte is awaited this long; it bounds how long a silent
// user-space server holds the lock at the start of a reply.
const int kReplyWaitMs = 100;
// File commands are answered only after the whole file was written or read,
// and clipboard commands after the clipboard's owner has handed its data
// over, so their first reply byte gets a longer wait.
const int kFileReplyBaseMs = 1000;
const uint64_t kFileBytesPerMs = 16384;
const int kClipboardReplyWaitMs = 4000;
// The rest of a value or buffer comes from the peer's memory in one go; a
// stall this long means the peer is stuck, and the lock must not stay held.
const int kBodyStallMs = 5000;
const int kRetryMs = 1000;
// The user-space server opens the response pipe right after the command
// pipe; once the server's read end is open, its writer is awaited this long
// before the try counts as failed.
const int kWriterWaitMs = 1000;
// The slice in which the connect thread waits, so that a stop ends any wait.
const int kConnectSliceMs = 10;
// Getting back in step may have to wait out a reply that is still being
// produced (a slow clipboard owner) and drop one of any size; past this the
// link is reset instead.
const int kResyncTotalMs = 15000;
// The echo that marks where the stale bytes end. TRANSLATE_PATH answers with
// its parameter unchanged when it holds no "${HOME}".
const char* const kResyncMarkerStem = "/.tdx-resync/";

// Connect-thread state. The connect thread never takes a lock, so everything
// it shares is atomic; s_threadValid and the thread handle are only touched
// under s_userSpaceFilePtrMtx.
std::atomic<bool> s_connectToServerThreadStarted{false};
std::atomic<bool> s_connectToServerThreadCompleted{false};
std::atomic<bool> s_warnedBefore{false};
std::atomic<bool> s_installedSignalHandler{false};
std::atomic<bool> s_stopRequested{false};
std::atomic<bool> s_exitHookRegistered{false};
std::atomic<bool> s_userSpaceServerStarted{false};
bool s_threadValid = false;
pthread_t s_connectToServerThread;
// The first-byte wait of the exchange in progress; set under
// s_userSpaceFilePtrMtx by ReplyWait.
std::atomic<int> s_replyWaitMs{kReplyWaitMs};
// A reply was not read whole (no answer in time, refused, cut short): bytes
// of it may still come. Cleared only once a resynchronisation has seen its
// own echo, so a reset and reconnect keeps it.
std::atomic<bool> s_outOfStep{false};

/// Lengthens the first-byte wait of the readers for one exchange; the caller
/// holds s_userSpaceFilePtrMtx for the object's lifetime.
class ReplyWait
{
public:
    explicit ReplyWait(int milliseconds) : m_previous(s_replyWaitMs.exchange(milliseconds)) {}
    ~ReplyWait() { s_replyWaitMs = m_previous; }
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;

private:
    int m_previous;
};

int fileReplyWaitMs(uint64_t bytes)
{
    const uint64_t wait = kFileReplyBaseMs + bytes / kFileBytesPerMs;
    return wait > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait);
}

std::string errorText(int err)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return std::string(strerror_r(err, buffer, sizeof(buffer)));
}

std::string tagged(const std::string& text)
{
    return std::string(kTag) + text;
}

// A line of level error, warning or critical under the USRSVR token: lifted
// to information with the token prefix while the component is debugged or
// traced, else written at its own level.
void usrError(uint64_t tokens, const std::string& text)
{
    if (compDebugLifted(tokens))
        KivLogger::information(KivCompToken::lookupNames(tokens, false) + ":" + text);
    else
        KivLogger::error(text);
}

void usrWarning(uint64_t tokens, const std::string& text)
{
    if (compDebugLifted(tokens))
        KivLogger::information(KivCompToken::lookupNames(tokens, false) + ":" + text);
    else
        KivLogger::warning(text);
}

// Called under s_userSpaceFilePtrMtx.
void markOutOfStep(const std::string& why)
{
    if (!s_outOfStep.exchange(true))
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Reply stream out of step (" + why + ")"));
}

// Writes all n bytes as one unit. False with errno set when a write fails; a
// broken pipe is reported here, in place of a logging signal handler.
bool writeUnit(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0)
    {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0)
        {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err == EPIPE)
                usrWarning(KIV_COMP_USRSVR, "User-space server died, received signal " + std::to_string(SIGPIPE));
            errno = err;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

// A reply that came after its reader gave up would be taken by the next
// reader as its own; drop whatever waits in the response pipe before a new
// command goes out.
void dropLateReplies(int fd)
{
    char scratch[4096];
    size_t dropped = 0;
    for (;;)
    {
        struct pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0 || (entry.revents & POLLIN) == 0)
            break;
        const ssize_t got = ::read(fd, scratch, sizeof(scratch));
        if (got <= 0)
            break;
        dropped += static_cast<size_t>(got);
    }
    if (dropped > 0)
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Dropped " + std::to_string(dropped) +
                                               " bytes of late replies from user-space server"));
}

// Whether a command's frame defines parameter 1 or 2; a defined parameter is
// written even when empty, since the user-space server reads it regardless.
bool carriesParameter(int code, int which)
{
    switch (code)
    {
    case START_AUDIO_CAPTURE:
    case PASTE:
    case NOTIFY:
    case CREATE_DIR:
    case TRANSLATE_PATH:
    case GET_FILE_INFO:
    case LOAD_FILE:
    case DELETE_FILE:
        return which == 1;
    case SAVE_FILE:
    case APPEND_FILE:
        return true;
    default:
        return false;
    }
}

// Shared head of the readers. Returns 0 when the header read went through
// (fewer bytes, end of file included, leave the rest of dest as it was),
// else the failure code: -1 not connected or the wait failed, -2 time-out,
// -3 the read failed.
int readHeader(void* dest, size_t n)
{
    FILE* const writeFile = UserSpaceServerInterface::m_writeFilePtr.load();
    FILE* const readFile = UserSpaceServerInterface::m_readFilePtr.load();
    if (writeFile == nullptr || readFile == nullptr)
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Not connected to user-space server"));
        return -1;
    }
    const int fd = ::fileno(readFile);
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Waiting for response from user-space server, fd " + std::to_string(fd)));

    // poll, not select: the descriptor may lie above FD_SETSIZE in a server
    // with many sockets.
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, s_replyWaitMs.load());
    if (ready == 0)
    {
        usrError(KIV_COMP_USRSVR, tagged(": Timeout waiting for response from user-space server"));
        markOutOfStep("no reply in time");
        return -2;
    }
    if (ready < 0)
    {
        const int err = errno;
        usrError(KIV_COMP_USRSVR,
                 tagged(": Error retrieving response from user-space server '" + errorText(err) + "'"));
        return -1;
    }
    const ssize_t got = ::read(fd, dest, n);
    if (got < 0)
    {
        const int err = errno;
        usrError(KIV_COMP_USRSVR, tagged(": Can't retrieve response from user-space server, '" + errorText(err) + "'"));
        markOutOfStep("header read failed");
        return -3;
    }
    // The rest of a short header comes later, or never (end of file).
    if (static_cast<size_t>(got) != n)
        markOutOfStep("short header");
    return 0;
}

// Bytes a body buffer starts with; it doubles as bytes arrive, so a declared
// size costs memory only once that many bytes have come.
const size_t kFirstBodyChunk = 65536;

// Reads exactly n bytes (n > 0) into a malloc'ed buffer with a NUL behind
// them. Null with errno set when memory runs out (ENOMEM), the pipe ends
// (ENODATA), a read fails, or no byte arrives for kBodyStallMs (ETIMEDOUT);
// then nothing is left allocated.
char* readBody(int fd, size_t n)
{
    size_t capacity = std::min(n, kFirstBodyChunk);
    char* data = static_cast<char*>(std::malloc(capacity + 1));
    if (data == nullptr)
    {
        errno = ENOMEM;
        return nullptr;
    }
    size_t got = 0;
    while (got < n)
    {
        if (got == capacity)
        {
            capacity = capacity > n / 2 ? n : capacity * 2;
            char* const larger = static_cast<char*>(std::realloc(data, capacity + 1));
            if (larger == nullptr)
            {
                std::free(data);
                errno = ENOMEM;
                return nullptr;
            }
            data = larger;
        }
        struct pollfd entry = {fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kBodyStallMs);
        ssize_t count = -1;
        if (ready > 0)
            count = ::read(fd, data + got, capacity - got);
        if ((ready < 0 || count < 0) && errno == EINTR)
            continue;
        if (ready <= 0 || count <= 0)
        {
            const int err = ready == 0 ? ETIMEDOUT : (count == 0 ? ENODATA : errno);
            std::free(data);
            errno = err;
            return nullptr;
        }
        got += static_cast<size_t>(count);
    }
    data[n] = '\0';
    return data;
}

std::string hexText(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Brings the reply stream back in step, under s_userSpaceFilePtrMtx: asks the
// user-space server to echo a random marker (TRANSLATE_PATH of a path that
// holds no "${HOME}") and drops every byte before that echo. Whatever came
// before it answers an earlier request, and no earlier reply can hold a
// marker made after it. False when the echo does not come.
bool resynchronise()
{
    unsigned char token[16];
    try
    {
        kivRandomBytes(token, sizeof(token));
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    const std::string marker = kResyncMarkerStem + hexText(token, sizeof(token));
    const int32_t code = TRANSLATE_PATH;
    const int32_t markerLength = static_cast<int32_t>(marker.size());
    const int writeFd = ::fileno(UserSpaceServerInterface::m_writeFilePtr.load());
    if (!writeUnit(writeFd, &code, sizeof(code)) || !writeUnit(writeFd, &markerLength, sizeof(markerLength)) ||
        !writeUnit(writeFd, marker.data(), marker.size()))
        return false;

    const int32_t echoLength = markerLength + 1;
    std::string echo(reinterpret_cast<const char*>(&echoLength), sizeof(echoLength));
    echo += marker;
    echo.push_back('\0');
    const int readFd = ::fileno(UserSpaceServerInterface::m_readFilePtr.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResyncTotalMs);
    std::string window;
    std::vector<char> chunk(65536);
    uint64_t dropped = 0;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd entry = {readFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), kBodyStallMs)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::read(readFd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        window.append(chunk.data(), static_cast<size_t>(got));
        const size_t at = window.find(echo);
        if (at != std::string::npos)
        {
            // Nothing follows the echo: no request is outstanding.
            dropped += at;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Back in step with user-space server, dropped " +
                                                   std::to_string(dropped) + " bytes of earlier replies"));
            return true;
        }
        if (window.size() >= echo.size())
        {
            const size_t keep = echo.size() - 1;
            dropped += window.size() - keep;
            window.erase(0, window.size() - keep);
        }
    }
}

// Resynchronises a stream out of step; when that fails the link is reset
// (closed, the connect thread started) and stays marked, so that the next
// connection is checked too. Called under s_userSpaceFilePtrMtx.
bool backInStep()
{
    if (!s_outOfStep.load())
        return true;
    if (!resynchronise())
    {
        usrError(KIV_COMP_USRSVR, tagged(": Can't get back in step with user-space server, reconnecting"));
        UserSpaceServerInterface::connectServer();
        return false;
    }
    s_outOfStep = false;
    return true;
}

// A declared body above what the request can use is not read: a reply of a
// few bytes must not make this (root) process reserve gigabytes.
bool refuseOversize(uint64_t declared, size_t largest)
{
    if (declared <= largest)
        return false;
    usrError(KIV_COMP_USRSVR,
             tagged(": Refused response of " + std::to_string(declared) +
                    " bytes from user-space server, more than the " + std::to_string(largest) + " the request takes"));
    return true;
}

// A refused body is dropped at once: the user-space server is still writing
// it (and blocked on a full pipe), and the next exchange must not read it.
// Called under s_userSpaceFilePtrMtx.
void dropRefusedBody()
{
    markOutOfStep("reply refused");
    backInStep();
}

// Logs why a body could not be read.
void reportBodyFailure(int err)
{
    markOutOfStep("reply cut short");
    if (err == ENOMEM)
        KivLogger::critical(tagged(": Malloc error, '" + errorText(err) + "'"));
    else
        usrError(KIV_COMP_USRSVR, tagged(": Can't read response from user-space server, '" + errorText(err) + "'"));
}

bool connectionOpen()
{
    return UserSpaceServerInterface::m_writeFilePtr.load() != nullptr &&
           UserSpaceServerInterface::m_readFilePtr.load() != nullptr;
}

bool notConnected()
{
    if (connectionOpen())
        return false;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Not connected to user-space server"));
    return true;
}

int commandFd()
{
    return ::fileno(UserSpaceServerInterface::m_writeFilePtr.load());
}

// Called under s_userSpaceFilePtrMtx.
void closeStreams()
{
    FILE* const writeFile = UserSpaceServerInterface::m_writeFilePtr.exchange(nullptr);
    FILE* const readFile = UserSpaceServerInterface::m_readFilePtr.exchange(nullptr);
    if (writeFile != nullptr)
        std::fclose(writeFile);
    if (readFile != nullptr)
        std::fclose(readFile);
}

// Called under s_userSpaceFilePtrMtx: joins a connect thread that has ended.
// Done at once rather than at the next reconnect, so that no ended thread is
// left unjoined for the life of a connection (an exit that skips the orderly
// shutdown would leave it so).
void joinEndedConnectThread()
{
    if (!s_threadValid || !s_connectToServerThreadCompleted.load())
        return;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Joining previous connection thread");
    ::pthread_join(s_connectToServerThread, nullptr);
    s_threadValid = false;
    s_connectToServerThreadCompleted = false;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Joined previous connection thread");
}

// Called under s_userSpaceFilePtrMtx: ends a running connect thread and joins
// any thread not joined yet. The thread never blocks in an open and waits
// only in short slices, so it sees the request within one slice.
void stopConnectThread()
{
    if (!s_threadValid)
        return;
    s_stopRequested = true;
    while (!s_connectToServerThreadCompleted.load())
        usleep(kConnectSliceMs * 1000);
    ::pthread_join(s_connectToServerThread, nullptr);
    s_threadValid = false;
    s_connectToServerThreadCompleted = false;
    s_connectToServerThreadStarted = false;
    s_stopRequested = false;
}

// Runs at exit (or when the library is unloaded) before the static objects
// that the connect thread uses are destroyed.
void shutdownAtExit()
{
    KivScopedLock lock(&UserSpaceServerInterface::s_userSpaceFilePtrMtx, 2000);
    if (!lock.held())
        return;
    stopConnectThread();
    closeStreams();
}

// Sleeps one retry period in short slices, so that a stop request ends it.
void sleepUnlessStopped(int milliseconds)
{
    for (int slept = 0; slept < milliseconds && !s_stopRequested.load(); slept += kConnectSliceMs)
        usleep(kConnectSliceMs * 1000);
}

std::string octalMode(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Removes name in the folder open as parentFd, whatever it is, without ever
// following a link: a folder's entries are reached only through descriptors
// opened with O_NOFOLLOW, so nothing outside it can be touched.
bool removeEntry(int parentFd, const std::string& name, int depth)
{
    if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if ((errno != EISDIR && errno != EPERM) || depth > 16)
        return false;
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr)
    {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(folder))
    {
        const std::string child = entry->d_name;
        if (child != "." && child != "..")
            names.push_back(child);
    }
    bool removed = true;
    for (const std::string& child : names)
        removed = removeEntry(::dirfd(folder), child, depth + 1) && removed;
    ::closedir(folder);
    return removed && (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Makes the user's pipe folder usable: one that stands with another owner,
// open to others, or as anything but a folder is removed and made anew for
// the user (mode 0700). Only the last step follows no link; the folder that
// holds it must be the user's own (in the home) or the server's (its own
// base), so nobody else can have put a link on the way. The name is one that
// isUserSpacePipeUserName accepts (the connect loop takes no other): any
// other would make the folder's parent, or its parent's parent, the folder
// to remove.
bool preparePipeFolder(const std::string& user)
{
    const UserSpacePipeFolder folder = userSpacePipeFolder(user);
    if (!folder.inHome)
    {
        if (::mkdir(folder.parent.c_str(), 0755) == 0)
            (void)::chmod(folder.parent.c_str(), 0755);
    }
    const int parentFd = ::open(folder.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0)
    {
        // In the home, the user-space server makes the folders.
        if (!folder.inHome)
            KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Can't open " + folder.parent + ": " + std::strerror(errno)));
        return false;
    }
    struct stat info;
    const uid_t parentOwner = folder.inHome ? folder.owner : ::geteuid();
    if (::fstat(parentFd, &info) != 0 || info.st_uid != parentOwner || (info.st_mode & 0022) != 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": " + folder.parent + " may be written by others than its owner"));
        ::close(parentFd);
        return false;
    }
    bool ready = false;
    for (int round = 0; round < 4 && !ready; ++round)
    {
        if (::fstatat(parentFd, folder.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        {
            if (userSpacePipeFolderIsPrivate(info, folder.owner))
            {
                ready = true;
                break;
            }
            KivLogger::warning("Removing user-space server pipe folder " + folder.path() + ": not a folder of " + user +
                               " closed to other users (owner uid " + std::to_string(info.st_uid) + ", mode " +
                               octalMode(info.st_mode) + ")");
            if (!removeEntry(parentFd, folder.name, 0))
            {
                KivLogger::error("Can't remove user-space server pipe folder " + folder.path() + ": " +
                                 std::strerror(errno));
                break;
            }
        }
        // Nobody to give it to (an account removed meanwhile, say).
        if (!folder.userKnown)
            break;
        if (::mkdirat(parentFd, folder.name.c_str(), 0700) != 0)
        {
            if (errno == EEXIST)
                continue;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                           tagged(": Can't make " + folder.path() + ": " + std::string(std::strerror(errno))));
            break;
        }
        // Made by this process: handed to the user before anything is in it,
        // through a descriptor, so a link put in its place is never followed.
        const int made = ::openat(parentFd, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0)
            continue;
        bool handedOver = ::fstat(made, &info) == 0 && info.st_uid == ::geteuid();
        if (handedOver)
            handedOver = (::fchown(made, folder.owner, folder.group) == 0 || folder.owner == ::geteuid()) &&
                         ::fchmod(made, 0700) == 0;
        const int err = errno;
        ::close(made);
        if (!handedOver)
        {
            KivLogger::error("Can't give user-space server pipe folder " + folder.path() + " to " + user + ": " +
                             std::strerror(err));
            break;
        }
    }
    ::close(parentFd);
    return ready;
}

/// Only pipes owned by the console user (or root) and closed to everybody
/// else, in the user's pipe folder (see preparePipeFolder), are used.
bool pipeIsTrusted(FILE* file, const std::string& path, const std::string& user)
{
    struct stat info;
    if (::fstat(::fileno(file), &info) != 0 || !S_ISFIFO(info.st_mode))
        return false;
    const UserSpacePipeFolder folder = userSpacePipeFolder(user);
    struct stat folderInfo;
    if (path.rfind(folder.path() + "/", 0) != 0 || ::lstat(folder.path().c_str(), &folderInfo) != 0 ||
        !userSpacePipeFolderIsPrivate(folderInfo, folder.owner))
    {
        KivLogger::critical("Refusing user-space server pipe " + path + ": its folder is not " + folder.path() +
                            ", a folder of " + user + " closed to other users");
        return false;
    }
    const AccountLookup owner = lookUpAccount(user);
    const bool ownedRight = info.st_uid == 0 || (owner.found() && info.st_uid == owner.account.uid);
    if (ownedRight && (info.st_mode & 0077) == 0)
        return true;
    KivLogger::critical("Refusing user-space server pipe " + path + ": not owned by " + user +
                        " or open to other users");
    return false;
}

// Opens the server's end of a pipe without waiting for the user-space server,
// so that no open waits for good on a FIFO that nobody will open any more
// (its folder removed and made anew): the next try opens the path afresh. A
// write end fails with ENXIO until a reader is there. No link is followed,
// anything but a FIFO is refused, nothing is created. The descriptor stays
// non-blocking; see makeBlocking.
FILE* openPipeEnd(const std::string& path, bool forWriting)
{
    const int fd = ::open(path.c_str(), (forWriting ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ELOOP)
            KivLogger::critical("Found unexpected symlink at '" + path + "', refusing to open file");
        return nullptr;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
    {
        KivLogger::critical("File to open '" + path + "' is not pointing to fifo/pipe, refusing to open");
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, forWriting ? "wb" : "rb");
    if (file == nullptr)
    {
        ::close(fd);
        return nullptr;
    }
    if (forWriting)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// A read end opened without blocking reads end of file until its writer has
// opened the pipe; with a writer there, a read of an empty pipe fails with
// EAGAIN instead. Waits up to kWriterWaitMs for that. Bytes already in the
// pipe are stale (no command was sent yet) and are dropped.
bool awaitWriter(FILE* readFile)
{
    const int fd = ::fileno(readFile);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriterWaitMs);
    while (!s_stopRequested.load())
    {
        char stale[256];
        const ssize_t n = ::read(fd, stale, sizeof(stale));
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (n == 0)
            usleep(kConnectSliceMs * 1000);
    }
    return false;
}

// Frames are written whole and replies read as the primitives expect: the
// connected pipes block, as pipes opened by a blocking open would.
bool makeBlocking(FILE* file)
{
    const int fd = ::fileno(file);
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void closePipeEnd(FILE*& file)
{
    if (file != nullptr)
        std::fclose(file);
    file = nullptr;
}

} // namespace

void kivPipeSignalHandler(int signalNumber)
{
    // Only async-signal-safe work is allowed here; the failed write that
    // raised the signal logs "User-space server died" itself.
    (void)signalNumber;
}

// ----- Pipe primitives -----

bool UserSpaceServerInterface::sendCommand(int code, int length1, const char* data1, int length2, const char* data2)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    if (notConnected())
        return false;
    const bool write1 = length1 > 0 || (length1 == 0 && carriesParameter(code, 1));
    const bool write2 = length2 > 0 || (length2 == 0 && carriesParameter(code, 2));
    if (length1 < 0 || length2 < 0 || (length1 > 0 && data1 == nullptr) || (length2 > 0 && data2 == nullptr))
    {
        usrError(KIV_COMP_USRSVR, tagged(": Invalid parameter for cmd " + std::to_string(code) + ", nothing sent"));
        errno = EINVAL;
        return false;
    }

    dropLateReplies(::fileno(m_readFilePtr.load()));
    // A ping reads nothing and must stay cheap; everything else goes out only
    // on a stream in step, so that no late reply is taken for its answer (and
    // a user-space server stuck writing one is freed).
    if (code != PING && !backInStep())
    {
        errno = EPIPE;
        return false;
    }
    const int fd = commandFd();
    const int32_t wireCode = code;
    if (!writeUnit(fd, &wireCode, sizeof(wireCode)))
    {
        const int err = errno;
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Error sending command to user-space server, " + errorText(err) +
                                               ", fd = " + std::to_string(fd)));
        errno = err;
        return false;
    }
    if (write1)
    {
        const int32_t wireLength = length1;
        if (!writeUnit(fd, &wireLength, sizeof(wireLength)))
        {
            const int err = errno;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                           tagged(": Error sending cmd value size to user-space server, " + errorText(err)));
            errno = err;
            return false;
        }
        if (length1 > 0 && !writeUnit(fd, data1, static_cast<size_t>(length1)))
        {
            const int err = errno;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                           tagged(": Error sending cmd value to user-space server, " + errorText(err)));
            errno = err;
            return false;
        }
    }
    if (write2)
    {
        const int32_t wireLength = length2;
        if (!writeUnit(fd, &wireLength, sizeof(wireLength)))
        {
            const int err = errno;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                           tagged(": Error sending cmd value size (2) to user-space server, " + errorText(err)));
            errno = err;
            return false;
        }
        if (length2 > 0 && !writeUnit(fd, data2, static_cast<size_t>(length2)))
        {
            const int err = errno;
            KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                           tagged(": Error sending cmd payload (2) to user-space server, " + errorText(err)));
            errno = err;
            return false;
        }
        KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                       tagged(": Sent cmd " + std::to_string(code) + " to user-space server, payload " +
                              std::to_string(length1) + ", payload 2 " + std::to_string(length2) + " bytes"));
        return true;
    }
    if (code != PING)
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Sent cmd " + std::to_string(code) +
                                               " to user-space server, payload " + std::to_string(length1) + " bytes"));
    else
        KIV_COMP_TRACE(KIV_COMP_USRSVR, "Pinged user-space server");
    return true;
}

namespace {

/// One unit right after a frame, under the link's lock.
bool sendParamUnit(const void* unit, size_t size)
{
    if (notConnected())
        return false;
    const int fd = commandFd();
    if (writeUnit(fd, unit, size))
        return true;
    const int err = errno;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Error sending command to user-space server, " + errorText(err) +
                                           ", fd = " + std::to_string(fd)));
    errno = err;
    return false;
}

} // namespace

bool UserSpaceServerInterface::sendCommandParamSizeT(const size_t& value)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    const uint64_t wireValue = value;
    return sendParamUnit(&wireValue, sizeof(wireValue));
}

bool UserSpaceServerInterface::sendCommandParamInt(const int& value)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    const int32_t wireValue = value;
    return sendParamUnit(&wireValue, sizeof(wireValue));
}

bool UserSpaceServerInterface::receiveResponse(int& status)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    status = -1;
    const int failure = readHeader(&status, sizeof(int32_t));
    if (failure != 0)
    {
        status = failure;
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Retrieve response from user-space server: " + std::to_string(status)));
    return true;
}

bool UserSpaceServerInterface::receiveResponseInteger(int& value)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    return readHeader(&value, sizeof(int32_t)) == 0;
}

bool UserSpaceServerInterface::receiveResponseSizeTValue(size_t& value)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    return readHeader(&value, sizeof(uint64_t)) == 0;
}

namespace {

// receiveResponseValue; declared, when given, gets the length of a reply
// refused as larger than largest.
bool receiveValue(char*& value, int& length, size_t largest, int* declared)
{
    length = -1;
    const int failure = readHeader(&length, sizeof(int32_t));
    if (failure != 0)
    {
        length = failure;
        return false;
    }
    if (length < 0)
    {
        const int err = errno;
        length = -4;
        usrError(KIV_COMP_USRSVR, tagged(": Invalid response from user-space server, '" + errorText(err) + "'"));
        markOutOfStep("invalid reply");
        return false;
    }
    if (length == 0)
        return true;
    if (refuseOversize(static_cast<uint64_t>(length), largest))
    {
        if (declared != nullptr)
            *declared = length;
        length = -5;
        dropRefusedBody();
        return false;
    }
    char* const buffer =
        readBody(::fileno(UserSpaceServerInterface::m_readFilePtr.load()), static_cast<size_t>(length));
    if (buffer == nullptr)
    {
        // Bytes that never arrived are not handed out as a value.
        reportBodyFailure(errno);
        length = -3;
        return false;
    }
    value = buffer;
    return true;
}

} // namespace

bool UserSpaceServerInterface::receiveResponseValue(char*& value, int& length, size_t largest)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    return receiveValue(value, length, largest, nullptr);
}

bool UserSpaceServerInterface::receiveResponseBuffer(char*& buffer, size_t& size, size_t largest)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    size = SIZE_MAX;
    const int failure = readHeader(&size, sizeof(uint64_t));
    if (failure != 0)
    {
        size = static_cast<size_t>(static_cast<ptrdiff_t>(failure));
        return false;
    }
    if (size == 0)
        return true;
    if (refuseOversize(size, std::min(largest, static_cast<size_t>(PTRDIFF_MAX) - 1)))
    {
        size = static_cast<size_t>(-5);
        dropRefusedBody();
        return false;
    }
    char* const data = readBody(::fileno(m_readFilePtr.load()), size);
    if (data == nullptr)
    {
        // A buffer that ends early fails like one that never came: its
        // missing bytes are never handed out.
        reportBodyFailure(errno);
        size = static_cast<size_t>(-3);
        return false;
    }
    buffer = data;
    return true;
}

// ----- Connection -----

void UserSpaceServerInterface::installSignalHandler()
{
    if (s_installedSignalHandler.exchange(true))
        return;
    // A handler rather than SIG_IGN: programs the server starts get their
    // default SIGPIPE back at exec, where an ignored signal would be inherited.
    struct sigaction sigPipeAction;
    std::memset(&sigPipeAction, 0, sizeof(sigPipeAction));
    sigPipeAction.sa_handler = kivPipeSignalHandler;
    sigemptyset(&sigPipeAction.sa_mask);
    sigPipeAction.sa_flags = 0;
    ::sigaction(SIGPIPE, &sigPipeAction, nullptr);
}

bool UserSpaceServerInterface::connectServer()
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    installSignalHandler();
    if (!s_exitHookRegistered.exchange(true))
        std::atexit(shutdownAtExit);

    if (s_connectToServerThreadStarted.load())
    {
        if (!s_warnedBefore.exchange(true))
            KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Connection thread already started");
        return true;
    }

    closeStreams();
    joinEndedConnectThread();

    Poco::Semaphore startSignal(0, 1);
    s_stopRequested = false;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &UserSpaceServerInterface::connectToUserServerThread, &startSignal) != 0)
    {
        usrError(KIV_COMP_USRSVR, tagged(": Error starting connect thread"));
        return false;
    }
    s_connectToServerThread = thread;
    s_threadValid = true;
    startSignal.wait();
    return true;
}

void* UserSpaceServerInterface::connectToUserServerThread(void* startSignal)
{
    s_connectToServerThreadStarted = true;
    static_cast<Poco::Semaphore*>(startSignal)->set();
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Connecting to user-space server"));

    std::string user;
    std::string cmdPath;
    std::string respPath;
    FILE* writeFile = nullptr;
    FILE* readFile = nullptr;
    while (!s_stopRequested.load())
    {
        const std::string current = OSSession::getConsoleUser();
        if (current != user)
        {
            user = current;
            cmdPath.clear();
            respPath.clear();
            // The login window (no name) has nobody's pipes to open.
            if (!user.empty() && !isUserSpacePipeUserName(user))
                KivLogger::warning("Console user name '" + user + "' can't name a user-space server pipe folder");
            else if (!user.empty())
            {
                cmdPath = userSpacePipePath(UserSpacePipe::Command, user);
                respPath = userSpacePipePath(UserSpacePipe::Response, user);
                KIV_COMP_DEBUG(KIV_COMP_USRSVR,
                               "Trying to connect to user-space server, pipes " + cmdPath + ", " + respPath);
            }
        }

        // The user-space server opens the command pipe first as well, and
        // waits in that open: a reader there lets the command pipe open.
        if (!cmdPath.empty() && preparePipeFolder(user))
        {
            writeFile = openPipeEnd(cmdPath, true);
            if (writeFile != nullptr && !pipeIsTrusted(writeFile, cmdPath, user))
                closePipeEnd(writeFile);
            if (writeFile != nullptr && !s_stopRequested.load())
                readFile = openPipeEnd(respPath, false);
            if (readFile != nullptr && (!pipeIsTrusted(readFile, respPath, user) || !awaitWriter(readFile)))
                closePipeEnd(readFile);
        }
        if (writeFile != nullptr && readFile != nullptr && !s_stopRequested.load() && makeBlocking(writeFile) &&
            makeBlocking(readFile))
            break;
        closePipeEnd(writeFile);
        closePipeEnd(readFile);
        sleepUnlessStopped(kRetryMs);
    }

    if (writeFile != nullptr && readFile != nullptr)
    {
        // The command stream first: isConnected() needs both.
        m_writeFilePtr = writeFile;
        m_readFilePtr = readFile;
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Connected to user-space server, pipes " + cmdPath + ", " + respPath);
    }
    s_connectToServerThreadCompleted = true;
    s_connectToServerThreadStarted = false;
    return nullptr;
}

bool UserSpaceServerInterface::connectThreadUnjoined()
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    return s_threadValid && s_connectToServerThreadCompleted.load();
}

void UserSpaceServerInterface::shutdown()
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    stopConnectThread();
    closeStreams();
    s_outOfStep = false;
    s_warnedBefore = false;
    s_userSpaceServerStarted = false;
}

bool UserSpaceServerInterface::startUserSpaceServer()
{
    if (s_userSpaceServerStarted.exchange(true))
        return true;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Starting user-space server");
    std::string program = getCommandPath(OSCMD_OPEN);
    if (program.empty())
        program = "/usr/bin/open";
    // Detached (started by a child that is reaped at once): the tool outlives
    // no runner and, once it ends, is no zombie of this process.
    KivExternalCmd::runCommandBackground("startUserSpaceServer", program, {"-g", "-j", "-n", "-a", "tessel-desk"},
                                         false);
    return true;
}

// ----- Requests -----

bool UserSpaceServerInterface::isConnected()
{
    return connectionOpen();
}

bool UserSpaceServerInterface::pingServer()
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Running pingServer()");
    joinEndedConnectThread();
    if (!isConnected())
    {
        connectServer();
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_USRSVR, tagged(": Sending ping to user-space server ..."));
    if (sendCommand(PING, 0, nullptr, 0, nullptr))
        return true;
    const int err = errno;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, tagged(": Error sending ping to user-space server, '" + errorText(err) + "'"));
    connectServer();
    return false;
}

namespace {

// A text's length as the int32 of a frame; -1 (refused by sendCommand) for
// texts that do not fit.
int frameLength(size_t size)
{
    return size > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(size);
}

// CREATE_DIR and TRANSLATE_PATH: the path goes out, the expanded path comes
// back. Called under s_userSpaceFilePtrMtx.
bool expandPath(UserSpaceCommand code, const std::string& path, std::string& result)
{
    if (!UserSpaceServerInterface::sendCommand(code, frameLength(path.size()), path.data(), 0, nullptr))
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Can't propagate create path event");
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Create path request sent user-space server");

    char* value = nullptr;
    int valueLength = -1;
    UserSpaceServerInterface::receiveResponseValue(value, valueLength, UserSpaceServerInterface::kPathReplyMax);
    if (valueLength > 0)
    {
        result = std::string(value);
        std::free(value);
        if (result != path)
            KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Mapped path " + path + " to " + result);
        return true;
    }
    std::free(value);
    usrError(KIV_COMP_USRSVR, "Failed to create path");
    return false;
}

// The audio commands, NOTIFY and SHUTDOWN: one frame, no reply.
bool sendWithoutReply(UserSpaceCommand code, const std::string& parameter, const char* entryLine, const char* sentLine,
                      const char* failedLine)
{
    KivScopedLock lock(&UserSpaceServerInterface::s_userSpaceFilePtrMtx);
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, entryLine);
    if (!UserSpaceServerInterface::isConnected())
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Not connected to user-space server");
        return false;
    }
    if (UserSpaceServerInterface::sendCommand(code, frameLength(parameter.size()), parameter.data(), 0, nullptr))
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, sentLine);
        return true;
    }
    const int err = errno;
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, std::string(failedLine) + errorText(err));
    return false;
}

} // namespace

bool UserSpaceServerInterface::pipeIsTrusted(FILE* file, const std::string& path, const std::string& user)
{
    return kiv::pipeIsTrusted(file, path, user);
}

bool UserSpaceServerInterface::createDirectory(std::string path, std::string& createdPath)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Running createDirectory()");
    return expandPath(CREATE_DIR, path, createdPath);
}

bool UserSpaceServerInterface::translatePath(std::string path, std::string& translatedPath)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Running translatePath()");
    return expandPath(TRANSLATE_PATH, path, translatedPath);
}

namespace {

// SAVE_FILE, or APPEND_FILE with its offset: the contents go out, the empty
// value comes back on success. Called under s_userSpaceFilePtrMtx.
bool writeFileCommand(UserSpaceCommand code, const std::string& fileName, const char* data, uint32_t size,
                      uint64_t offset, bool* answered)
{
    if (answered != nullptr)
        *answered = false;
    const uint64_t tokens = KIV_COMP_USRSVR | KIV_COMP_FILEUPLD;
    const char* what = code == APPEND_FILE ? "Append" : "Save";
    if (!UserSpaceServerInterface::isConnected())
    {
        usrError(tokens, std::string(what) + "File: Not connected to user-space server");
        return false;
    }
    // Contents of 2^31 bytes or more do not fit the frame's int32 length.
    const int contentLength = size > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(size);
    const size_t wireOffset = static_cast<size_t>(offset);
    if (!UserSpaceServerInterface::sendCommand(code, frameLength(fileName.size()), fileName.data(), contentLength,
                                               data) ||
        (code == APPEND_FILE && !UserSpaceServerInterface::sendCommandParamSizeT(wireOffset)))
    {
        const int err = errno;
        usrError(tokens, std::string(what) + " file request to user-space server failed: " + errorText(err));
        return false;
    }
    KIV_COMP_DEBUG(tokens, std::string(what) + " file request send to user-space server");

    ReplyWait wait(fileReplyWaitMs(size));
    char* value = nullptr;
    int length = -1;
    const bool read =
        UserSpaceServerInterface::receiveResponseValue(value, length, UserSpaceServerInterface::kMessageReplyMax);
    if (answered != nullptr)
        *answered = read && length >= 0;
    if (read && length == 0)
    {
        KIV_COMP_DEBUG(tokens, (code == APPEND_FILE ? "Appended to file " : "Saved file ") + fileName);
        return true;
    }
    // An error text, or no answer at all: the file can't be taken as saved.
    const std::string reason = length > 0 ? std::string(value) : "no reply (" + std::to_string(length) + ")";
    std::free(value);
    usrError(tokens, (code == APPEND_FILE ? "Appending to file " : "Saving file ") + fileName + " failed: " + reason);
    return false;
}

} // namespace

bool UserSpaceServerInterface::saveFile(std::string fileName, const char* data, uint32_t size, bool* answered)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_DEBUG(KIV_COMP_USRSVR | KIV_COMP_FILEUPLD, "Running saveFile()");
    return writeFileCommand(SAVE_FILE, fileName, data, size, 0, answered);
}

bool UserSpaceServerInterface::appendFile(std::string fileName, const char* data, uint32_t size, uint64_t offset,
                                          bool* answered)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_DEBUG(KIV_COMP_USRSVR | KIV_COMP_FILEUPLD, "Running appendFile()");
    return writeFileCommand(APPEND_FILE, fileName, data, size, offset, answered);
}

bool UserSpaceServerInterface::getFileBuffer(std::string path, const uint64_t& size, uint64_t modified, char*& buffer,
                                             uint64_t& bufferSize, bool* changed)
{
    if (changed != nullptr)
        *changed = false;
    const uint64_t tokens = KIV_COMP_USRSVR | KIV_COMP_FILEDWNLD;
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(tokens, "Running getFileBuffer()");
    if (!sendCommand(LOAD_FILE, frameLength(path.size()), path.data(), 0, nullptr))
    {
        usrError(tokens, "Failed to propagate file retrieval request");
        return false;
    }
    const size_t expected = static_cast<size_t>(size);
    if (!sendCommandParamSizeT(expected) || !sendCommandParamSizeT(static_cast<size_t>(modified)))
    {
        const int err = errno;
        usrError(tokens, "Sending file size paramter to user-space server failed: " + errorText(err));
        return false;
    }

    ReplyWait wait(fileReplyWaitMs(size));
    int status = -1;
    if (!receiveResponseInteger(status))
    {
        const int err = errno;
        usrError(tokens, "Receiving response from user-space server failed: " + errorText(err));
        return false;
    }
    if (status == USER_SPACE_CHANGED)
    {
        if (changed != nullptr)
            *changed = true;
        usrError(tokens, "Can't retrieve " + path + ": changed since it was listed");
        return false;
    }
    if (status != USER_SPACE_OK)
    {
        // A refusal is the whole reply; anything else is no reply of ours.
        if (status != USER_SPACE_FAILED)
            markOutOfStep("invalid status");
        usrError(tokens, "Internal error retrieving file contents");
        return false;
    }
    size_t received = 0;
    if (!receiveResponseBuffer(buffer, received, expected))
    {
        usrError(tokens, "Failed to retrieve file contents");
        return false;
    }
    bufferSize = received;
    KIV_COMP_DEBUG(tokens, "Retrieved file contents, " + std::to_string(bufferSize) + ", bytes");
    return true;
}

bool UserSpaceServerInterface::deleteFile(std::string path)
{
    const uint64_t tokens = KIV_COMP_USRSVR | KIV_COMP_FILEDWNLD;
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(tokens, "Running deleteFile()");
    if (!sendCommand(DELETE_FILE, frameLength(path.size()), path.data(), 0, nullptr))
    {
        KIV_COMP_DEBUG(tokens, "Can't propagate delete file event");
        return false;
    }
    KIV_COMP_DEBUG(tokens, "Delete file request sent user-space server");

    ReplyWait wait(kFileReplyBaseMs);
    char* value = nullptr;
    int length = -1;
    const bool read = receiveResponseValue(value, length, kMessageReplyMax);
    if (read && length == 0)
        return true;
    const std::string reason = length > 0 ? std::string(value) : "no reply (" + std::to_string(length) + ")";
    std::free(value);
    usrError(tokens, "Failed to delete file, " + reason);
    return false;
}

bool UserSpaceServerInterface::updatePasteBuffer(const std::string& text)
{
    const uint64_t tokens = KIV_COMP_USRSVR | KIV_COMP_PASTE;
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Running updatePasteBuffer()");
    // The text goes with its terminating NUL, so even an empty text is one byte.
    const int length = text.size() >= static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(text.size()) + 1;
    if (!sendCommand(PASTE, length, text.c_str(), 0, nullptr))
    {
        usrError(KIV_COMP_PASTE, "Can't propagate paste event");
        return false;
    }
    KIV_COMP_DEBUG(tokens, "Paste request send");
    // The user-space server answers once it has read the whole text and
    // taken the clipboard, which takes an X round trip or more (its first
    // paste also opens its connection): the clipboard wait, or longer for a
    // long text. A reply that came after the wait would stay in the pipe and
    // be taken for the next request's, and the paste would be acknowledged
    // before the clipboard holds it.
    ReplyWait wait(std::max(kClipboardReplyWaitMs, fileReplyWaitMs(text.size())));
    int status = -1;
    const bool answered = receiveResponse(status);
    KIV_COMP_DEBUG(tokens, "Received " + std::to_string(status) + " from user-space server");
    // Only the user-space server's own word says the clipboard holds the text.
    if (answered && status == USER_SPACE_OK)
        return true;
    usrError(KIV_COMP_PASTE, "Paste: the user-space server did not take the text");
    return false;
}

bool UserSpaceServerInterface::getClipboardBuffer(char*& buffer, int& length)
{
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Running getClipboardBuffer()");
    if (!isConnected())
    {
        usrError(KIV_COMP_USRSVR, "Copy: Not connected to user-space server");
        return false;
    }
    if (!sendCommand(COPY, 0, nullptr, 0, nullptr))
    {
        usrError(KIV_COMP_USRSVR, "Can't propagete copy event");
        return false;
    }
    if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        KivLogger::debug("Copy request send to user-space server");

    ReplyWait wait(kClipboardReplyWaitMs);
    const int largest = s_iMaxCopySize.get();
    int declared = -1;
    receiveValue(buffer, length, largest > 0 ? static_cast<size_t>(largest) : 0, &declared);
    if (length == -5 && declared > 0)
    {
        // Too large to copy: dropped unread, but its size is what the client
        // is told about.
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Refused " + std::to_string(declared) + " bytes from user-space server");
        length = declared;
        return true;
    }
    if (length >= 0)
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Received " + std::to_string(length) + " bytes from user-space server");
        return true;
    }
    usrError(KIV_COMP_USRSVR, "Error during copy operation");
    return false;
}

bool UserSpaceServerInterface::sendAudioSourceParameter(const std::string& command)
{
    return sendWithoutReply(START_AUDIO_CAPTURE, command, "Running sendAudioSourceParameter()",
                            "Sent capture parameters to AudioSource",
                            "Error sending capture command to audio server, ");
}

bool UserSpaceServerInterface::restartAudioSource()
{
    return sendWithoutReply(RESTART_AUDIO_CAPTURE, std::string(), "Running restartAudioSource()",
                            "Restarted AudioSource", "Error sending restart command to audio server, ");
}

bool UserSpaceServerInterface::stopAudioSource()
{
    return sendWithoutReply(STOP_AUDIO_CAPTURE, std::string(), "Running stopAudioSource()", "Stopped AudioSource",
                            "Error sending stop command to audio server, ");
}

bool UserSpaceServerInterface::notifyUser(const std::string& text)
{
    return sendWithoutReply(NOTIFY, text, "Running notifyUser()", "Sent notification to user-space server",
                            "Error sending notification to user-space server, ");
}

bool UserSpaceServerInterface::shutdownUserSpaceServer()
{
    return sendWithoutReply(SHUTDOWN, std::string(), "Running shutdownUserSpaceServer()",
                            "Sent shutdown to user-space server", "Error sending shutdown to user-space server, ");
}

int UserSpaceServerInterface::getFileInformation(std::string path, FileInfoList& list, bool clipboard)
{
    const uint64_t tokens = KIV_COMP_USRSVR | KIV_COMP_FILEDWNLD;
    KivScopedLock lock(&s_userSpaceFilePtrMtx);
    KIV_COMP_DEBUG(tokens, "Running getFileInformation");
    if (!isConnected())
    {
        usrError(tokens, "Retrieve file names: Not connected to user - space server");
        return 0;
    }
    int newState = STATE_IN_DIRECTORY;
    if (clipboard)
    {
        KIV_COMP_DEBUG(tokens, "Copying file names from clipboard");
        if (!sendCommand(GET_CLIPBOARD_FILE_INFO, 0, nullptr, 0, nullptr))
        {
            usrError(tokens, "Copy file names from clipboard: Internal error");
            return 0;
        }
        KIV_COMP_DEBUG(tokens, "Copying file names from clipboard initialized 2");
        KIV_COMP_DEBUG(tokens, "Copying file names from clipboard initialized");
        newState = STATE_ON_CLIPBOARD;
    }
    else
    {
        KIV_COMP_DEBUG(tokens, "Scanning directory " + path + "'");
        if (!sendCommand(GET_FILE_INFO, frameLength(path.size()), path.data(), 0, nullptr))
        {
            usrError(tokens, "Retrieve file names: Internal error");
            return 0;
        }
    }
    const std::string where = clipboard ? " from clipboard" : " from monitored directory";

    int count = 0;
    for (bool first = true;; first = false)
    {
        int index = 0;
        bool gotIndex = false;
        {
            // The first entry comes only after the clipboard's owner answered,
            // or after the folder's first items were looked at.
            ReplyWait wait(first ? (clipboard ? kClipboardReplyWaitMs : kFileReplyBaseMs) : kReplyWaitMs);
            gotIndex = receiveResponseInteger(index);
        }
        if (gotIndex && index < kUserSpaceListEnd)
            markOutOfStep("invalid listing");
        if (!gotIndex || index <= kUserSpaceListEnd)
        {
            KIV_COMP_DEBUG(tokens, std::to_string(count) + (clipboard ? " new files found (clipboard)"
                                                                      : " new files found (monitored directory)"));
            return count;
        }
        KIV_COMP_DEBUG(tokens, "Getting file nr " + std::to_string(index) + where);

        char* value = nullptr;
        int length = -1;
        if (!receiveResponseValue(value, length, kPathReplyMax))
        {
            const int err = errno;
            std::free(value);
            usrError(tokens, "Receiving file name from user-space server failed: '" + errorText(err) + "'");
            return 0;
        }
        if (length == 0)
        {
            const int err = errno;
            markOutOfStep("listing abandoned");
            usrError(tokens, "Received empty file name from user-space: '" + errorText(err) + "'");
            return 0;
        }
        const std::string filePath(value);
        std::free(value);
        KIV_COMP_DEBUG(tokens, "File nr " + std::to_string(index) + ": " + filePath);

        size_t size = 0;
        if (!receiveResponseSizeTValue(size))
        {
            const int err = errno;
            usrError(tokens, "Receiving file size from user-space server failed: '" + errorText(err) + "'");
            return 0;
        }
        const std::string line =
            "File nr " + std::to_string(index) + ": " + filePath + ", size " + std::to_string(size);
        KIV_COMP_DEBUG(tokens, line);

        size_t modified = 0;
        if (!receiveResponseSizeTValue(modified))
        {
            const int err = errno;
            usrError(tokens, "Receiving file time from user-space server failed: '" + errorText(err) + "'");
            return 0;
        }

        const unsigned long entrySize = static_cast<unsigned long>(size);
        if (list.contains(filePath, entrySize))
        {
            KIV_COMP_DEBUG(tokens, line + " (inconclusive)");
            if (clipboard && list.getState(filePath, entrySize) != STATE_ON_CLIPBOARD)
            {
                KIV_COMP_DEBUG(tokens, "File found in clipboard: " + filePath);
                list.setState(filePath, entrySize, STATE_ON_CLIPBOARD);
                ++count;
                KIV_COMP_DEBUG(tokens, line + " (added)");
            }
            continue;
        }
        if (clipboard)
            KIV_COMP_DEBUG(tokens, "File from clipboard: " + filePath);
        list.push_back(FileInfoEntry(filePath, entrySize, newState));
        list.back().modified = static_cast<uint64_t>(modified);
        ++count;
        KIV_COMP_DEBUG(tokens, line + " (added. 1)");
    }
}

bool createDirectory(std::string path, std::string& mappedPath)
{
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Sending create directory request to user server, dir: " + path);
    return UserSpaceServerInterface::createDirectory(path, mappedPath);
}

} // namespace kiv
