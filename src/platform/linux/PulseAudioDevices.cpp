/*
 * Answers questions about audio devices by running pactl and picking fields out of its text. Each
 * query hands its arguments to one runner, which finds the program on PATH, collects its output
 * through a pipe until end of file or the deadline, and reaps the child. The text then goes to a
 * static parser. When a run fails, the query reports failure or an empty list, even if some text
 * had arrived. The deadline is shared by all instances and is atomic, since queries may run on
 * several threads.
 */
#include "PulseAudioDevices.h"

#include "ChildLauncher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv {

std::unique_ptr<AudioDevices> AudioDevices::create()
{
    return std::unique_ptr<AudioDevices>(new PulseAudioDevices());
}

std::vector<std::string> PulseAudioDevices::parseShortSources(const std::string& text)
{
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const std::string::size_type first = line.find('\t');
        if (first == std::string::npos)
            continue;
        const std::string::size_type second = line.find('\t', first + 1);
        // In "3", tab, "mic", tab, "drv" the tabs are at 1 and 5, so 5 - 1 - 1 = 3 characters from
        // index 2 give "mic". Without a second tab the name runs to the end of the line.
        std::string name = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

namespace {

// Longer than any answer of a live sound server, even a loaded one.
std::atomic<long> s_answerDeadlineMs{10000};

// The first executable "name" on PATH; empty when there is none.
std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        // An empty PATH element means the current folder, by the POSIX rule.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// Prepared by the parent so that the child need not allocate or search before execve. The pointers
// refer to strings that runPactl owns.
struct PactlChild
{
    int output;
    const char* program;
    char* const* argv;
};

// Child: straight to the kernel until execve (see resetChildSignals).
void runPactlChild(void* context)
{
    const PactlChild& child = *static_cast<const PactlChild*>(context);
    // The copy made by dup2 does not inherit close-on-exec, so standard output survives execve
    // while the original pipe ends close.
    syscall(SYS_dup2, child.output, STDOUT_FILENO);
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
    if (null >= 0)
        syscall(SYS_dup2, null, STDERR_FILENO);
    execve(child.program, child.argv, environ);
    // execve returns only on failure; the nonzero status then marks the run as failed.
    childExit(127);
}

// Runs pactl with the arguments (no shell), as a child that ends with this
// process; its standard output when it ended with 0, else false.
bool runPactl(std::vector<std::string> args, std::string& output)
{
    const std::string program = findOnPath("pactl");
    if (program.empty())
        return false;
    int fds[2];
    // Close-on-exec keeps the pipe out of programs started meanwhile by other threads; a write end
    // inherited there would hold back end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    args.insert(args.begin(), "pactl");
    // Holds pointers into the strings of args, so args must not change after this. execve needs
    // the closing null.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const PactlChild child{fds[1], program.c_str(), argv.data()};
    const pid_t pid = spawnBoundChild(&runPactlChild, const_cast<PactlChild*>(&child));
    // While the parent kept its own write end open, read would never report end of file.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return false;
    }
    // A sound server that accepts and never answers (stopped, or stuck) would
    // hold pactl, and with it the device watch and everything that joins it,
    // for ever: the answer has a deadline, after which pactl is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_answerDeadlineMs.load());
    bool timedOut = false;
    char buffer[4096];
    for (;;)
    {
        // Recomputed each round, so the deadline bounds the whole answer and not each single wait.
        // Less than a millisecond left rounds to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        struct pollfd entry = {fds[0], POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            timedOut = ready == 0;
            break;
        }
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    // SIGKILL also ends a stopped process. It must come before waitpid, which has no time limit,
    // and the pid cannot be reused until the child is reaped.
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // pactl fails when no PulseAudio server runs.
    return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void PulseAudioDevices::setAnswerDeadline(std::chrono::milliseconds deadline)
{
    // Affects every instance, but not a run that has already computed its deadline.
    s_answerDeadlineMs.store(static_cast<long>(deadline.count()));
}

std::vector<std::string> PulseAudioDevices::captureDeviceNames() const
{
    std::string output;
    if (!runPactl({"list", "short", "sources"}, output))
        return {};
    return parseShortSources(output);
}

std::string PulseAudioDevices::parseDefaultSink(const std::string& text)
{
    static const std::string label = "Default Sink: ";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, label.size(), label) == 0)
            return line.substr(label.size());
    return std::string();
}

double PulseAudioDevices::parseSinkRate(const std::string& text, const std::string& sink)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // index, name, driver, sample spec, state: tab-separated.
        std::vector<std::string> columns;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            columns.push_back(field);
        if (columns.size() < 4 || columns[1] != sink)
            continue;
        std::istringstream spec(columns[3]);
        std::string word;
        // In "s16le 2ch 44100Hz" only the last word ends in "Hz"; strtod stops at the H and gives
        // 44100.
        while (spec >> word)
            if (word.size() > 2 && word.compare(word.size() - 2, 2, "Hz") == 0)
                return std::strtod(word.c_str(), nullptr);
    }
    return 0;
}

bool PulseAudioDevices::defaultOutputDevice(std::string& name) const
{
    std::string output;
    if (!runPactl({"info"}, output))
        return false;
    name = parseDefaultSink(output);
    // "@DEFAULT_SINK@" is PulseAudio's alias for the default sink, not a device name that the sink
    // list would show.
    return !name.empty() && name != "@DEFAULT_SINK@";
}

bool PulseAudioDevices::nominalSampleRate(const std::string& device, double& rate) const
{
    std::string output;
    if (!runPactl({"list", "short", "sinks"}, output))
        return false;
    rate = parseSinkRate(output, device);
    // A missing sink and an unreadable rate both arrive as 0; rate has been overwritten even when
    // the result is false.
    return rate > 0;
}

} // namespace kiv
