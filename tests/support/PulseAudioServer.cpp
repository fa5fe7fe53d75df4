/*
 * Runs a private PulseAudio server on a socket in a temporary folder, with null sinks for tests to
 * play into. The constructor prepares the folder and PULSE_SERVER and then calls start(), which
 * launches the daemon and asks it through pactl until it answers. Tones are separate ffmpeg
 * processes, ended before the server is. The child processes are started through spawn(), and when
 * a start fails, m_why holds the reason.
 */
#include "PulseAudioServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessel_test {

namespace {

// Starts a program found through PATH with its error output discarded, and its standard output too
// unless outFd is given. Returns -1 when the start fails; otherwise the caller must reap the
// process.
pid_t spawn(const std::vector<std::string>& args, int outFd, const std::vector<std::string>& extraEnv)
{
    // posix_spawnp wants writable char pointers, so they point into this copy, which must not
    // change afterwards.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // A variable given in extraEnv replaces the inherited one (the first
    // of two equal names would win).
    std::vector<std::string> envCopy;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        // The name keeps its "=", so "HOME=" matches an extra "HOME=/tmp/x" but not "HOMEPAGE=y".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced = replaced || extra.compare(0, name.size(), name) == 0;
        if (!replaced)
            envCopy.push_back(entry);
    }
    for (const std::string& e : extraEnv)
        envCopy.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : envCopy)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate on standard output stays open in the child, while the pipe's own descriptors
    // close on exec.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void endProcess(pid_t pid)
{
    // A pid of 0 or -1 would make kill() signal a whole group of processes instead of one.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Allows about two seconds, 200 polls of 10 ms, for a clean end before SIGKILL. Both ways reap
    // the child, so no zombie is left.
    for (int i = 0; i < 200; ++i)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

} // namespace

// Runs a program to its end and returns its exit code, or -1 when it could not be started or was
// ended by a signal. Output is appended to out.
int runProgram(const std::vector<std::string>& argv, std::string* out)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // The parent's write end is closed right after this, as read() would otherwise not see the end
    // of the output.
    const pid_t pid = spawn(argv, fds[1], {});
    ::close(fds[1]);
    if (pid < 0)
    {
        ::close(fds[0]);
        return -1;
    }
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        // Output is read even when nobody wants it, because a full pipe would block the child.
        if (n > 0 && out != nullptr)
            out->append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PulseAudioServer::PulseAudioServer(const std::vector<std::pair<std::string, int>>& sinks) : m_sinks(sinks)
{
    if (::access("/usr/bin/pulseaudio", X_OK) != 0 || ::access("/usr/bin/pactl", X_OK) != 0)
    {
        m_why = "pulseaudio or pactl is not installed (scripts/setup)";
        return;
    }
    m_server = "unix:" + m_dir.file("pulse.sock");
    // Sinks keep the rate they were made with: no switching to an
    // alternate rate when a stream of another rate plays.
    ::mkdir(m_dir.file(".config").c_str(), 0700);
    ::mkdir(m_dir.file(".config/pulse").c_str(), 0700);
    m_dir.write(".config/pulse/daemon.conf",
                "default-sample-rate = 44100\nalternate-sample-rate = 44100\navoid-resampling = no\n");
    // Remembers the caller's server before the variable is pointed at the private socket, which
    // client libraries in this process and its children will then use.
    if (const char* old = std::getenv("PULSE_SERVER"))
    {
        m_hadServer = true;
        m_oldServer = old;
    }
    ::setenv("PULSE_SERVER", m_server.c_str(), 1);
    start();
}

// Does nothing when the server is already running. After stop() it can be called again and uses
// the same socket and sinks.
bool PulseAudioServer::start()
{
    if (m_pid > 0)
        return true;
    const std::string socket = m_dir.file("pulse.sock");
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    for (const auto& sink : m_sinks)
    {
        args.push_back("-L");
        args.push_back("module-null-sink sink_name=" + sink.first + " rate=" + std::to_string(sink.second));
    }
    // Everything PulseAudio keeps goes into the test's folder.
    const std::vector<std::string> env = {"HOME=" + m_dir.path(),
                                          "XDG_RUNTIME_DIR=" + m_dir.path(),
                                          "XDG_CONFIG_HOME=" + m_dir.file(".config"),
                                          "PULSE_RUNTIME_PATH=" + m_dir.file("runtime"),
                                          "PULSE_STATE_PATH=" + m_dir.file("state"),
                                          "DISPLAY="};
    m_pid = spawn(args, -1, env);
    if (m_pid <= 0)
    {
        m_why = "pulseaudio could not be started";
        m_pid = -1;
        return false;
    }
    // A started process does not yet listen on its socket, so "pactl info" is repeated until it
    // succeeds or ten seconds have passed.
    bool ready = waitUntil(
        [this] {
            bool succeeded = false;
            pactl({"info"}, &succeeded);
            return succeeded;
        },
        std::chrono::seconds(10));
    // The first sink of the list becomes the default, so streams that name no sink go there. An
    // empty list skips this step.
    if (ready && !m_sinks.empty())
        ready = setDefaultSink(m_sinks.front().first);
    if (!ready)
    {
        m_why = "pulseaudio did not answer on " + socket;
        // A server that does not answer is ended here, so that m_pid > 0 keeps meaning a usable
        // one.
        endProcess(m_pid);
        m_pid = -1;
    }
    return ready;
}

void PulseAudioServer::stop()
{
    // The tones are clients of this server, so they end first.
    stopTones();
    endProcess(m_pid);
    m_pid = -1;
}

PulseAudioServer::~PulseAudioServer()
{
    stopTones();
    endProcess(m_pid);
    if (m_hadServer)
        ::setenv("PULSE_SERVER", m_oldServer.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

std::string PulseAudioServer::pactl(const std::vector<std::string>& args, bool* succeeded) const
{
    std::vector<std::string> argv = {"pactl", "--server=" + m_server};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int status = runProgram(argv, &out);
    if (succeeded != nullptr)
        *succeeded = status == 0;
    // Output of a failed call is dropped. An empty result can thus also mean success without
    // output, which succeeded tells apart.
    return status == 0 ? out : std::string();
}

bool PulseAudioServer::setDefaultSink(const std::string& sink) const
{
    bool succeeded = false;
    pactl({"set-default-sink", sink}, &succeeded);
    return succeeded;
}

// The sine source has no set length, so the tone plays in real time until stopTones(). True means
// that ffmpeg was started, not that sound has already reached the sink.
bool PulseAudioServer::playTone(const std::string& sink, int frequency, int rate)
{
    const pid_t pid = spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate),
                             "-ac", "2", "-f", "pulse", "-server", m_server, "-device", sink, "tone"},
                            -1, {});
    if (pid <= 0)
        return false;
    m_tones.push_back(pid);
    return true;
}

void PulseAudioServer::stopTones()
{
    for (pid_t pid : m_tones)
        endProcess(pid);
    m_tones.clear();
}

} // namespace tessel_test
