// Stand-in for the server library in service tests. Its behaviour comes from
// the environment:
//   TESSEL_FAKE_SERVER_RECORD  file that gets one line per kivStartServer call:
//                              "start", monotonic ms, pid, kivGenerateGuids
//                              count, kivSetIsMacOSXService count, the arguments
//                              (tab-separated)
//   TESSEL_FAKE_SERVER_SCRIPT  "code:ms,code:ms,..": run n (the n-th
//                              kivGenerateGuids call, or 0 without one) sleeps
//                              ms and returns code; an entry "s9:ms" kills
//                              the run with that signal instead; past the end
//                              it waits for a signal
//   TESSEL_FAKE_SERVER_EXIT    the code without a script (default 0)
//   TESSEL_FAKE_SERVER_DEBUG   "1": the version facts say debug and devel,
//                              with tags "beta"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#ifndef FAKE_LIBRARY_VERSION
#define FAKE_LIBRARY_VERSION 14
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int s_guidCount = 0;
int s_serviceMarks = 0;

long long monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void record(int argc, char** argv)
{
    const char* path = std::getenv("TESSEL_FAKE_SERVER_RECORD");
    if (path == nullptr)
        return;
    std::string line = "start\t" + std::to_string(monotonicMs()) + "\t" + std::to_string(getpid()) + "\t" +
                       std::to_string(s_guidCount) + "\t" + std::to_string(s_serviceMarks);
    for (int i = 0; i < argc; ++i)
        line += std::string("\t") + argv[i];
    line += "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0)
        std::perror("record");
    close(fd);
}

// Entry n of "code:ms,...": false past the end. signal is the number of an
// "s<signal>:ms" entry, else 0.
bool scriptEntry(const char* script, int n, int& code, int& signal, long& ms)
{
    const char* entry = script;
    for (int i = 0; i < n && entry != nullptr; ++i)
    {
        entry = std::strchr(entry, ',');
        if (entry != nullptr)
            ++entry;
    }
    if (entry == nullptr || *entry == '\0')
        return false;
    char* end = nullptr;
    signal = 0;
    if (*entry == 's')
        signal = static_cast<int>(std::strtol(entry + 1, &end, 10));
    else
        code = static_cast<int>(std::strtol(entry, &end, 10));
    ms = (end != nullptr && *end == ':') ? std::strtol(end + 1, nullptr, 10) : 0;
    return true;
}

void sleepMs(long ms)
{
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

} // namespace

FAKE_EXPORT int kivGetLibraryVersion(void)
{
    return FAKE_LIBRARY_VERSION;
}

FAKE_EXPORT int kivStartServer(int argc, char** argv)
{
    record(argc, argv);
    const char* script = std::getenv("TESSEL_FAKE_SERVER_SCRIPT");
    if (script != nullptr)
    {
        int code = 0;
        int signal = 0;
        long ms = 0;
        const int run = s_guidCount > 0 ? s_guidCount - 1 : 0;
        if (!scriptEntry(script, run, code, signal, ms))
        {
            for (;;)
                pause();
        }
        sleepMs(ms);
        if (signal != 0)
            kill(getpid(), signal);
        return code;
    }
    const char* exitCode = std::getenv("TESSEL_FAKE_SERVER_EXIT");
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}

FAKE_EXPORT void kivGetServerVersion(int* major, int* minor, int* patch, int* build, int* buildNumber, char** tags,
                                     char** sourceRevision, bool* debug, bool* devel)
{
    const char* debugText = std::getenv("TESSEL_FAKE_SERVER_DEBUG");
    const bool isDebug = debugText != nullptr && std::strcmp(debugText, "1") == 0;
    *major = 14;
    *minor = 0;
    *patch = 0;
    *build = 0;
    *buildNumber = 7792;
    *tags = strdup(isDebug ? "beta" : "");
    *sourceRevision = strdup("1a2b3c4d");
    *debug = isDebug;
    *devel = isDebug;
}

FAKE_EXPORT void kivGenerateGuids(void)
{
    ++s_guidCount;
}

FAKE_EXPORT void kivSetIsMacOSXService(void)
{
    ++s_serviceMarks;
}

FAKE_EXPORT int getAudioDevice(char* name, int size, int position)
{
    if (position != 0 || size <= 0)
        return -1;
    std::snprintf(name, static_cast<size_t>(size), "%s", "Fake Microphone");
    return 0;
}

#ifndef FAKE_WITHOUT_DRIVER_TAGS
FAKE_EXPORT const char** getAudioDriverTags(void)
{
    static const char* tags[] = {"BlackHole", "Soundflower", nullptr};
    return tags;
}
#endif
