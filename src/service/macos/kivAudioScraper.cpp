// The audio capture child of the user-space server.

#include "kivAudioScraper.h"

#include "ChildLauncher.h"
#include "UserSpacePipe.h"
#include "kivGlobals.h"
#include "kivLibrary.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int currentAudioDeviceIndex = -1;
std::atomic<int> kivAudioPipeOpenTimeoutMs{20000};

namespace {

const char* const kDevicePlaceholder = "[AUDIO_OUTPUT_STREAM_DEVICE]";
const char* const kSectionSign = "\xC2\xA7";
constexpr int kMaxDevicePosition = 127;

std::vector<std::string> splitWords(const char* text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    {
        if (*p == ' ')
        {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        }
        else
        {
            word += *p;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The child's calls between fork and exec go to the kernel directly, not
// through the C library's wrappers, which a sanitizer intercepts and may lock
// in (a lock another thread of the parent can have held at the fork).

// Writes a whole text; usable between fork and exec.
void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0)
    {
        const long n = ::syscall(SYS_write, fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Milliseconds since start on the monotonic clock; usable between fork and exec.
long elapsedMs(const struct timespec& start)
{
    struct timespec now = {};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Opens the data pipe for writing once its reader is there, within
// timeoutMs; usable between fork and exec. A blocking open would wait for
// ever for a server that gave up on this capture.
int openPipeWithDeadline(const char* path, int timeoutMs)
{
    struct timespec start = {};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (;;)
    {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0)
        {
            // The capture program writes with blocking writes.
            const long flags = ::syscall(SYS_fcntl, fd, F_GETFL);
            if (flags < 0 || ::syscall(SYS_fcntl, fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            {
                ::syscall(SYS_close, fd);
                return -1;
            }
            return static_cast<int>(fd);
        }
        // ENXIO: no reader yet.
        if ((errno != ENXIO && errno != EINTR) || elapsedMs(start) >= timeoutMs)
            return -1;
        ::syscall(SYS_nanosleep, &pause, nullptr);
    }
}

/// Everything the capture child needs, made before the fork.
struct CaptureChild
{
    const char* pipePath;
    const std::string* failure;
    int timeoutMs;
    char** argv;
    char** env;
};

// Child (forked with its signals reset and bound to this process): opens the
// data pipe as its standard output and becomes the capture program.
void runCaptureChild(void* context)
{
    const CaptureChild& child = *static_cast<const CaptureChild*>(context);
    // The server's audio source opens the read end; it gives up after a
    // while, and so does the child.
    const int fd = openPipeWithDeadline(child.pipePath, child.timeoutMs);
    if (fd < 0)
    {
        writeAll(STDERR_FILENO, child.failure->data(), child.failure->size());
        kiv::childExit(255);
    }
    if (::syscall(SYS_dup2, fd, STDOUT_FILENO) < 0)
        kiv::childExit(255);
    ::syscall(SYS_close, fd);
    ::syscall(SYS_execve, child.argv[0], child.argv, child.env);
    writeAll(STDERR_FILENO, child.failure->data(), child.failure->size());
    kiv::childExit(255);
}

} // namespace

int getArgCount(const char* text)
{
    return static_cast<int>(splitWords(text).size()) + 1;
}

char** kivSetAudioArgs(const char* program, const char* args, int deviceIndex)
{
    const std::vector<std::string> words = splitWords(args);
    char** argv = static_cast<char**>(std::calloc(words.size() + 2, sizeof(char*)));
    if (argv == nullptr)
        return nullptr;
    argv[0] = strdup(program);
    char device[32];
    std::snprintf(device, sizeof(device), "none:%d", deviceIndex);
    for (size_t i = 0; i < words.size(); ++i)
        argv[i + 1] = strdup(words[i].find(kDevicePlaceholder) != std::string::npos ? device : words[i].c_str());
    return argv;
}

void kivFreeAudioArgs(char** argv)
{
    if (argv == nullptr)
        return;
    for (char** p = argv; *p != nullptr; ++p)
        std::free(*p);
    std::free(argv);
}

char* kivCreateArgvString(char** argv)
{
    const size_t size = 64 * 1024;
    char* text = static_cast<char*>(std::calloc(size, 1));
    if (text == nullptr)
        return nullptr;
    size_t used = 0;
    for (char** p = argv; p != nullptr && *p != nullptr; ++p)
    {
        const int n = std::snprintf(text + used, size - used, "%s%s", used == 0 ? "" : " ", *p);
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            break;
        used += static_cast<size_t>(n);
    }
    return text;
}

bool setOutputDevices(bool listMode)
{
    currentAudioDeviceIndex = -1;
    const char** tags = g_kivGetAudioDriverTags != nullptr ? g_kivGetAudioDriverTags() : nullptr;
    if (tags == nullptr || tags[0] == nullptr || g_kivGetAudioDevice == nullptr)
        return false;
    char name[2048];
    if (listMode)
    {
        for (int position = 0; position <= kMaxDevicePosition; ++position)
        {
            const int index = g_kivGetAudioDevice(name, sizeof(name), position);
            if (index < 0)
                break;
            if (currentAudioDeviceIndex < 0 && std::strstr(name, tags[0]) != nullptr)
            {
                logMsg(KIV_LOG_DEBUG, "Device '%s' at index '%d' (default)\n", name, index);
                currentAudioDeviceIndex = index;
            }
            else
            {
                logMsg(KIV_LOG_DEBUG, "Device '%s' at index '%d'\n", name, index);
            }
        }
        return false;
    }
    for (int t = 0; tags[t] != nullptr; ++t)
    {
        for (int position = 0; position <= kMaxDevicePosition; ++position)
        {
            const int index = g_kivGetAudioDevice(name, sizeof(name), position);
            if (index < 0)
                break;
            if (std::strstr(name, tags[t]) != nullptr)
            {
                currentAudioDeviceIndex = index;
                return true;
            }
        }
    }
    return false;
}

pid_t startAudioScraper(const char* command, const char* consoleUser)
{
    const std::string text = command != nullptr ? command : "";
    if (text.find(kDevicePlaceholder) != std::string::npos)
    {
        logMsg(KIV_LOG_DEBUG, "Querying avfoundation for default audio index\n");
        if (!setOutputDevices(false))
        {
            // Without a loopback device another input (a microphone) would be
            // captured and sent to the clients: no capture instead.
            logMsg(KIV_LOG_ERROR, "Failed to get audio device index, not starting capture\n");
            return 0;
        }
        logMsg(KIV_LOG_DEBUG, "Using avfoundation audio index '%d'\n", currentAudioDeviceIndex);
    }
    const size_t split = text.find(kSectionSign);
    const std::string program = split == std::string::npos ? text : text.substr(0, split);
    const std::string args = split == std::string::npos ? std::string() : text.substr(split + 2);
    // Only a program named by its full path runs: no search of PATH.
    if (program.empty() || program[0] != '/')
    {
        logMsg(KIV_LOG_ERROR, " Can't start program '%s', error '%s' (%d)\n", program.c_str(), std::strerror(ENOENT),
               ENOENT);
        return 0;
    }
    if (consoleUser == nullptr || consoleUser[0] == '\0')
    {
        logMsg(KIV_LOG_ERROR, "Failed to get user name, error '%s' (%d)\n", std::strerror(ENOENT), ENOENT);
        return 0;
    }
    char** argv = kivSetAudioArgs(program.c_str(), args.c_str(), currentAudioDeviceIndex);
    if (argv == nullptr)
        return -1;
    char* joined = kivCreateArgvString(argv);
    logMsg(KIV_LOG_DEBUG, "Starting capture session with '%s'\n", joined != nullptr ? joined : "");
    std::free(joined);
    const std::string pipePath = kiv::userSpacePipePath(kiv::UserSpacePipe::Data, consoleUser);
    const std::string failure = "Failed to start scraper, with '" + program + "'\n";
    logMsg(KIV_LOG_DEBUG, "Waiting for named pipe to connect\n");

    // Each capture child is forked on the launcher's thread, which lives as
    // long as the process: a child's parent-death signal fires when the
    // thread that forked it ends, and a caller's thread may end long before.
    CaptureChild child{pipePath.c_str(), &failure, kivAudioPipeOpenTimeoutMs.load(), argv, environ};
    const pid_t pid = kiv::forkBoundChild(&runCaptureChild, &child);
    kivFreeAudioArgs(argv);
    if (pid < 0)
        return -1;
    logMsg(KIV_LOG_INFORMATION, "Started audio server with pid %d\n", static_cast<int>(pid));
    return pid;
}

void stopAudioScraper(pid_t* pid)
{
    if (pid == nullptr || *pid == 0)
        return;
    logMsg(KIV_LOG_DEBUG, "Audio capture: Stopping process with pid %d\n", static_cast<int>(*pid));
    ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0)
    {
        if (errno == EINTR)
            continue;
        const int err = errno;
        logMsg(KIV_LOG_ERROR, "Failed to wait for process '%d', error '%s' (%d)\n", static_cast<int>(*pid),
               std::strerror(err), err);
        break;
    }
    *pid = 0;
}
