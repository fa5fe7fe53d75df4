// Test stand-in of the USB module library: the nine entry points, driving
// the fake client program. vhcInit records the program, configuration and log
// paths; vhcStart runs the program with the configuration path; vhcExec sends
// one command line to the program's socket ("<configuration>.sock") and
// returns its answer. The version is "14.0.3" unless TESSEL_USBMODULE_VERSION
// says otherwise.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

typedef void (*LogFunction)(std::string);

std::string s_programPath;
std::string s_configPath;
std::string s_logPath;
pid_t s_child = -1;
std::string s_version;
LogFunction s_debug = nullptr;

void logDebug(const std::string& text)
{
    if (s_debug != nullptr)
        s_debug("usbmodule: " + text);
}

bool childAlive()
{
    if (s_child <= 0)
        return false;
    int status = 0;
    if (waitpid(s_child, &status, WNOHANG) == s_child)
    {
        s_child = -1;
        return false;
    }
    return true;
}

/// One command to the program; the reply in out. False when nobody answers.
bool exchange(const std::string& command, std::string& out)
{
    const std::string socketPath = s_configPath + ".sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
    {
        close(fd);
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return false;
    }
    // A program that never answers must not hold the caller for ever: the
    // longest answer (a hub probe) takes ten seconds at most.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    {
        close(fd);
        return false;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return true;
}

} // namespace

extern "C" {

const char* vhLibraryVersion()
{
    const char* version = std::getenv("TESSEL_USBMODULE_VERSION");
    s_version = version != nullptr ? version : "14.0.3";
    return s_version.c_str();
}

int kivLibLoggerInit(LogFunction trace, LogFunction debug, LogFunction information, LogFunction notice,
                     LogFunction warning, LogFunction error, LogFunction critical, LogFunction fatal)
{
    (void)trace;
    (void)information;
    (void)notice;
    (void)warning;
    (void)error;
    (void)critical;
    (void)fatal;
    s_debug = debug;
    logDebug("logger attached");
    return 0;
}

int vhcInit(const char* programPath, const char* configPath, const char* logPath)
{
    s_programPath = programPath != nullptr ? programPath : "";
    s_configPath = configPath != nullptr ? configPath : "";
    s_logPath = logPath != nullptr ? logPath : "";
    logDebug("client " + s_programPath);
    return 1;
}

int vhsInit(const char* programPath, const char* configPath, const char* logPath)
{
    return vhcInit(programPath, configPath, logPath);
}

bool vhcStart()
{
    if (childAlive())
        return true;
    if (access(s_programPath.c_str(), X_OK) != 0)
        return false;
    // Started as a launcher should: the caller's threads block the stop
    // signal (a blocked mask outlives exec, so the program could never be
    // stopped), and none of the caller's descriptors go with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(s_programPath.c_str()), const_cast<char*>(s_configPath.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, s_programPath.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return false;
    s_child = child;
    // Started means answering: wait for the program's socket, a few seconds at most.
    for (int i = 0; i < 500; ++i)
    {
        std::string reply;
        if (exchange("PING", reply))
            return true;
        if (!childAlive())
            return false;
        usleep(10000);
    }
    return false;
}

bool vhcStop()
{
    if (!childAlive())
        return true;
    kill(s_child, SIGTERM);
    // A program that ignores the stop is killed after a grace period, so a
    // stop never hangs its caller; it then reports the failed stop.
    int status = 0;
    for (int i = 0; i < 1000; ++i)
    {
        if (waitpid(s_child, &status, WNOHANG) == s_child)
        {
            s_child = -1;
            return true;
        }
        usleep(10000);
    }
    logDebug("client ignored the stop, killed");
    kill(s_child, SIGKILL);
    waitpid(s_child, &status, 0);
    s_child = -1;
    return false;
}

bool vhsStart()
{
    return vhcStart();
}

bool vhsStop()
{
    return vhcStop();
}

#ifndef TESSEL_USBMODULE_WITHOUT_VHCEXEC
int vhcExec(const char* command, char** reply, bool flag)
{
    (void)flag;
    std::string out;
    if (command == nullptr || !exchange(command, out))
    {
        if (reply != nullptr && command != nullptr)
        {
            // As the real product does: a text that says the client is not there.
            const std::string text = "VirtualHere Client is not running";
            *reply = static_cast<char*>(std::malloc(text.size() + 1));
            if (*reply != nullptr)
                std::memcpy(*reply, text.c_str(), text.size() + 1);
            return 1;
        }
        return 0;
    }
    if (reply != nullptr && !out.empty())
    {
        *reply = static_cast<char*>(std::malloc(out.size() + 1));
        if (*reply == nullptr)
            return 0;
        std::memcpy(*reply, out.c_str(), out.size() + 1);
    }
    return 1;
}
#endif

} // extern "C"

namespace {

// A test that ends early must not leave the program behind.
__attribute__((destructor)) void killProgramAtExit()
{
    if (s_child > 0)
    {
        kill(s_child, SIGKILL);
        int status = 0;
        waitpid(s_child, &status, 0);
    }
}

} // namespace
