// Test stand-in of the USB module library: the nine entry points, driving
// the fake client and server programs. vhcInit and vhsInit record each
// program's path and its configuration and log paths; vhcStart runs the client with the
// configuration path, vhsStart the server with "-c <configuration>" and, with a
// log path, "-r <log>"; the stops send SIGTERM and wait; vhcExec sends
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

/// One outside program the library starts and stops.
struct Program
{
    std::string path;
    std::string configPath;
    std::string logPath;
    pid_t child = -1;
};

Program s_client;
Program s_server;
std::string s_version;
LogFunction s_debug = nullptr;

void logDebug(const std::string& text)
{
    if (s_debug != nullptr)
        s_debug("usbmodule: " + text);
}

bool childAlive(Program& program)
{
    if (program.child <= 0)
        return false;
    int status = 0;
    if (waitpid(program.child, &status, WNOHANG) == program.child)
    {
        program.child = -1;
        return false;
    }
    return true;
}

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

pid_t spawn(const Program& program, const char* const* arguments)
{
    if (access(program.path.c_str(), X_OK) != 0)
        return -1;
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
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, program.path.c_str(), &actions, &attributes, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? child : -1;
}

bool stop(Program& program)
{
    if (!childAlive(program))
        return true;
    kill(program.child, SIGTERM);
    // A program that ignores the stop is killed after a grace period, so a
    // stop never hangs its caller; it then reports the failed stop.
    int status = 0;
    for (int i = 0; i < 1000; ++i)
    {
        if (waitpid(program.child, &status, WNOHANG) == program.child)
        {
            program.child = -1;
            return true;
        }
        usleep(10000);
    }
    logDebug("program ignored the stop, killed: " + program.path);
    kill(program.child, SIGKILL);
    waitpid(program.child, &status, 0);
    program.child = -1;
    return false;
}

/// One command to the program; the reply in out. False when nobody answers.
bool exchange(const std::string& command, std::string& out)
{
    const std::string socketPath = s_client.configPath + ".sock";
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
    s_client.path = programPath != nullptr ? programPath : "";
    s_client.configPath = configPath != nullptr ? configPath : "";
    s_client.logPath = logPath != nullptr ? logPath : "";
    logDebug("client " + s_client.path);
    return 1;
}

int vhsInit(const char* programPath, const char* configPath, const char* logPath)
{
    s_server.path = programPath != nullptr ? programPath : "";
    s_server.configPath = configPath != nullptr ? configPath : "";
    s_server.logPath = logPath != nullptr ? logPath : "";
    logDebug("server " + s_server.path);
    return 1;
}

bool vhcStart()
{
    if (childAlive(s_client))
        return true;
    const char* const arguments[] = {s_client.path.c_str(), s_client.configPath.c_str(), nullptr};
    s_client.child = spawn(s_client, arguments);
    if (s_client.child < 0)
        return false;
    // Started means answering: wait for the program's socket, a few seconds at most.
    for (int i = 0; i < 500; ++i)
    {
        std::string reply;
        if (exchange("PING", reply))
            return true;
        if (!childAlive(s_client))
            return false;
        usleep(10000);
    }
    return false;
}

bool vhcStop()
{
    return stop(s_client);
}

bool vhsStart()
{
    if (childAlive(s_server))
        return true;
    const char* withLog[] = {s_server.path.c_str(),    "-c",   s_server.configPath.c_str(), "-r",
                             s_server.logPath.c_str(), nullptr};
    const char* withoutLog[] = {s_server.path.c_str(), "-c", s_server.configPath.c_str(), nullptr};
    s_server.child = spawn(s_server, s_server.logPath.empty() ? withoutLog : withLog);
    if (s_server.child < 0)
        return false;
    // Started means it read its configuration: it says so with a file, 30 s at most.
    const std::string ready = s_server.configPath + ".ready-" + std::to_string(s_server.child);
    for (int i = 0; i < 3000; ++i)
    {
        if (fileExists(ready))
            return true;
        if (!childAlive(s_server))
            return false;
        usleep(10000);
    }
    return false;
}

bool vhsStop()
{
    return stop(s_server);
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

// A test that ends early must not leave its programs behind.
__attribute__((destructor)) void killProgramsAtExit()
{
    for (Program* program : {&s_client, &s_server})
        if (program->child > 0)
        {
            kill(program->child, SIGKILL);
            int status = 0;
            waitpid(program->child, &status, 0);
        }
}

} // namespace
