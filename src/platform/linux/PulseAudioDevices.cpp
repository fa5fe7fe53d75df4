#include "PulseAudioDevices.h"

#include <cerrno>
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

std::vector<std::string> PulseAudioDevices::captureDeviceNames() const
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "pactl";
    char arg1[] = "list";
    char arg2[] = "short";
    char arg3[] = "sources";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0)
    {
        close(fds[0]);
        return {};
    }
    std::string output;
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
    // pactl fails when no PulseAudio server runs: then there are no devices.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return parseShortSources(output);
}

} // namespace kiv
