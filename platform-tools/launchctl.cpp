// "launchctl": stand-in for launchd's control tool, enough for the service
// control: "load [-w] <list>" starts the list's program (its
// ProgramArguments) detached, in a session of its own, and remembers its pid;
// "unload [-w] <list>" ends it (SIGTERM, then SIGKILL after the exit time-out).
// A missing list, or a failure set in the state file "launchctl" of the
// stand-in folder ("fail=load", "fail=unload", "fail=all"), exits with 1.
// Every call is appended to launchctl.log there. No shell is involved: the
// program runs from its argument vector.

#include "ChildLauncher.h"
#include "KivAppPaths.h"
#include "LinuxProcessTable.h"
#include "StandinState.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// launchd's default exit time-out before it kills a job that ignores SIGTERM.
const int kExitTimeoutSeconds = 20;

std::string stateFolder()
{
    const std::string folder = kiv::StandinState::folder();
    if (!folder.empty())
        return folder;
    // Without a test's folder (a real root run) the bookkeeping lives in /run.
    const std::string fallback = "/run/com.quillworks.tessel-desk";
    mkdir(fallback.c_str(), 0700);
    return fallback;
}

void logCall(int argc, char** argv)
{
    if (kiv::StandinState::folder().empty())
        return;
    std::ofstream out(kiv::StandinState::folder() + "/launchctl.log", std::ios::app);
    for (int i = 1; i < argc; ++i)
        out << (i > 1 ? " " : "") << argv[i];
    out << '\n';
}

std::string xmlUnescape(std::string text)
{
    static const char* const entities[][2] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
                                              {"&amp;", "&"}};
    for (const auto& entity : entities)
    {
        std::string::size_type at = 0;
        while ((at = text.find(entity[0], at)) != std::string::npos)
        {
            text.replace(at, std::strlen(entity[0]), entity[1]);
            at += std::strlen(entity[1]);
        }
    }
    return text;
}

// The <string> values inside the <array> that follows <key>name</key>.
std::vector<std::string> stringArray(const std::string& list, const std::string& name)
{
    std::vector<std::string> values;
    std::string::size_type at = list.find("<key>" + name + "</key>");
    if (at == std::string::npos)
        return values;
    const std::string::size_type open = list.find("<array>", at);
    const std::string::size_type close = list.find("</array>", at);
    if (open == std::string::npos || close == std::string::npos || close < open)
        return values;
    at = open;
    for (;;)
    {
        const std::string::size_type start = list.find("<string>", at);
        if (start == std::string::npos || start > close)
            break;
        const std::string::size_type end = list.find("</string>", start);
        if (end == std::string::npos || end > close)
            break;
        values.push_back(xmlUnescape(list.substr(start + 8, end - start - 8)));
        at = end;
    }
    return values;
}

std::string stringValue(const std::string& list, const std::string& name)
{
    const std::string::size_type at = list.find("<key>" + name + "</key>");
    if (at == std::string::npos)
        return std::string();
    const std::string::size_type start = list.find("<string>", at);
    const std::string::size_type end = list.find("</string>", start);
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    return xmlUnescape(list.substr(start + 8, end - start - 8));
}

bool failureSet(const char* verb)
{
    const auto settings = kiv::StandinState::settings("launchctl");
    const auto fail = settings.find("fail");
    return fail != settings.end() && (fail->second == verb || fail->second == "all");
}

std::string pidFile(const std::string& label)
{
    return stateFolder() + "/launchd-" + label + ".pid";
}

std::string executableOf(pid_t pid)
{
    return kiv::LinuxProcessTable().executablePath(static_cast<int>(pid));
}

// The job's process when it still runs the list's program (a zombie has no
// executable any more, a reused pid another one).
pid_t runningJob(const std::string& label, const std::string& program)
{
    std::ifstream in(pidFile(label));
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return 0;
    if (executableOf(static_cast<pid_t>(pid)) != program)
        return 0;
    return static_cast<pid_t>(pid);
}

int load(const std::string& label, std::vector<std::string> args)
{
    if (runningJob(label, args[0]) > 0)
    {
        std::fprintf(stderr, "%s: service already loaded\n", label.c_str());
        return 0;
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];
    if (devNull < 0 || pipe2(report, O_CLOEXEC) != 0)
    {
        std::perror("launchctl");
        return 1;
    }
    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0)
    {
        std::perror("launchctl: fork");
        return 1;
    }
    if (first == 0)
    {
        // Between fork and exec only async-signal-safe calls. The middle
        // process leaves at once, so the job's parent becomes the process
        // that reaps orphans (launchd's place).
        close(report[0]);
        setsid();
        const pid_t job = fork();
        if (job < 0)
            _exit(1);
        if (job > 0)
        {
            const int value = static_cast<int>(job);
            ssize_t ignored = write(report[1], &value, sizeof value);
            (void)ignored;
            _exit(0);
        }
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        // launchd starts a job with every signal at its default, whatever
        // the caller ignored (nohup, a script's background job).
        kiv::resetChildSignals();
        execv(argv[0], argv.data());
        const int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR)
    {
    }
    int values[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof values)
    {
        const ssize_t n = read(report[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    if (got < sizeof(int))
    {
        std::fprintf(stderr, "launchctl: %s: could not start the job\n", label.c_str());
        return 1;
    }
    if (got == sizeof values)
    {
        std::fprintf(stderr, "launchctl: %s: %s: %s\n", label.c_str(), args[0].c_str(), std::strerror(values[1]));
        return 1;
    }
    std::ofstream out(pidFile(label), std::ios::trunc);
    out << values[0] << '\n';
    return out.flush() ? 0 : 1;
}

bool gone(pid_t pid, const std::string& program)
{
    return executableOf(pid) != program;
}

int unload(const std::string& label, const std::string& program)
{
    const pid_t pid = runningJob(label, program);
    if (pid <= 0)
    {
        std::fprintf(stderr, "launchctl: %s: Could not find specified service\n", label.c_str());
        std::remove(pidFile(label).c_str());
        return 0;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < kExitTimeoutSeconds * 20 && !gone(pid, program); ++i)
    {
        struct timespec step = {0, 50 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    if (!gone(pid, program))
        kill(pid, SIGKILL);
    std::remove(pidFile(label).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    logCall(argc, argv);
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: launchctl load|unload [-w] <path>\n");
        return 1;
    }
    const std::string verb = argv[1];
    if (verb != "load" && verb != "unload")
    {
        std::fprintf(stderr, "launchctl: unknown subcommand \"%s\"\n", argv[1]);
        return 1;
    }
    int at = 2;
    if (std::strcmp(argv[at], "-w") == 0)
        ++at;
    if (at != argc - 1)
    {
        std::fprintf(stderr, "usage: launchctl %s [-w] <path>\n", verb.c_str());
        return 1;
    }
    const std::string path = argv[at];
    std::ifstream in(path);
    if (!in)
    {
        std::fprintf(stderr, "%s: No such file or directory\n", path.c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string label = stringValue(text.str(), "Label");
    std::vector<std::string> args = stringArray(text.str(), "ProgramArguments");
    if (label.empty() || label.find('/') != std::string::npos || args.empty())
    {
        std::fprintf(stderr, "%s: Invalid property list\n", path.c_str());
        return 1;
    }
    if (failureSet(verb.c_str()))
    {
        std::fprintf(stderr, "launchctl: %s failed (set in the stand-in state)\n", verb.c_str());
        return 1;
    }
    // The list names the installed bundle; the program is the running bundle's.
    args[0] = kiv::KivAppPaths::bundlePath(args[0]);
    return verb == "load" ? load(label, args) : unload(label, args[0]);
}
