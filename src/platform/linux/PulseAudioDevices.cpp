#include "PulseAudioDevices.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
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
        std::string name = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

namespace {

// Runs pactl with the arguments (no shell); its standard output when it
// ended with 0, else false.
bool runPactl(std::vector<std::string> args, std::string& output)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), "pactl");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0)
    {
        close(fds[0]);
        return false;
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // pactl fails when no PulseAudio server runs.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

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
    return !name.empty() && name != "@DEFAULT_SINK@";
}

bool PulseAudioDevices::nominalSampleRate(const std::string& device, double& rate) const
{
    std::string output;
    if (!runPactl({"list", "short", "sinks"}, output))
        return false;
    rate = parseSinkRate(output, device);
    return rate > 0;
}

} // namespace kiv
