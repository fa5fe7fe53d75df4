// The audio capture child of the user-space server.

#include "kivAudioScraper.h"

#include "UserSpacePipe.h"
#include "kivGlobals.h"
#include "kivLibrary.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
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

// Writes a whole text with write(2) only: usable between fork and exec.
void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Milliseconds since start on the monotonic clock; async-signal-safe.
long elapsedMs(const struct timespec& start)
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Opens the data pipe for writing once its reader is there, within
// timeoutMs; async-signal-safe. A blocking open would wait for ever for a
// server that gave up on this capture.
int openPipeWithDeadline(const char* path, int timeoutMs)
{
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (;;)
    {
        const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
        {
            // The capture program writes with blocking writes.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        // ENXIO: no reader yet.
        if ((errno != ENXIO && errno != EINTR) || elapsedMs(start) >= timeoutMs)
            return -1;
        ::nanosleep(&pause, nullptr);
    }
}

// Every capture child is forked on this thread, which lives as long as the
// process: a child's parent-death signal fires when the thread that forked
// it ends, and a caller's thread may end long before the process.
class ForkThread
{
public:
    static ForkThread& instance()
    {
        // Never destroyed: the thread may still wait on it at exit.
        static ForkThread* const thread = new ForkThread();
        return *thread;
    }

    pid_t run(const std::function<pid_t()>& job)
    {
        std::lock_guard<std::mutex> caller(m_callerMutex);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_job = &job;
        m_done = false;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_done; });
        return m_result;
    }

private:
    ForkThread()
    {
        std::thread([this] {
            // Signals stay with the thread that waits for them (the command
            // loop's SIGCHLD handler); children reset their mask anyway.
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            loop();
        }).detach();
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this] { return m_job != nullptr; });
            const std::function<pid_t()>* job = m_job;
            m_job = nullptr;
            m_result = (*job)();
            m_done = true;
            m_wake.notify_all();
        }
    }

    std::mutex m_callerMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const std::function<pid_t()>* m_job = nullptr;
    bool m_done = false;
    pid_t m_result = -1;
};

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

    const int timeoutMs = kivAudioPipeOpenTimeoutMs.load();
    const pid_t parent = ::getpid();
    // The child starts the program with no signal blocked and every
    // disposition at its default, whatever this process has set.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof(byDefault));
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);

    const pid_t pid = ForkThread::instance().run([&]() -> pid_t {
        // _Fork runs no fork handlers: the child only execs, and a handler
        // that allocates can hang for ever in a multi-threaded parent.
        const pid_t forked = ::_Fork();
        if (forked != 0)
            return forked;
        // Child: async-signal-safe calls only. It ends with this process
        // (the forking thread lives as long); a parent that ended before
        // the request shows in the parent's pid.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            _exit(255);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &byDefault, nullptr);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        // The server's audio source opens the read end; it gives up after a
        // while, and so does the child.
        const int fd = openPipeWithDeadline(pipePath.c_str(), timeoutMs);
        if (fd < 0)
        {
            writeAll(STDERR_FILENO, failure.data(), failure.size());
            _exit(255);
        }
        if (::dup2(fd, STDOUT_FILENO) < 0)
            _exit(255);
        ::close(fd);
        ::execv(argv[0], argv);
        writeAll(STDERR_FILENO, failure.data(), failure.size());
        _exit(255);
    });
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
