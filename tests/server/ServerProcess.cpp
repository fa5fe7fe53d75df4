/*
 * Runs a driver program that sits beside the test program as a child process and reports how it
 * ended. A bundle first lays out a temporary folder tree with its tools, and the child learns of
 * that tree through environment variables and argument 0. One route spawns the child with its
 * standard streams on files, the other forks it onto a pseudo terminal and types answers to its
 * prompts. Both give -2 for an end by signal and -3 when no result came.
 */
#include "ServerProcess.h"

#include "KivOSCmd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kiv {
namespace test {

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string testProgramFolder()
{
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte stays free for the one added below.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return ".";
    buffer[length] = '\0';
    std::string path(buffer);
    return path.substr(0, path.rfind('/'));
}

std::string stagedToolFolder()
{
    // <build>/tests/server/<program> -> <build>/stage/tessel-desk.app/Contents/MacOS
    const std::string folder = testProgramFolder();
    // Cuts at the last "/tests/server": "/b/tests/server" gives "/b". Without that part rfind
    // returns npos and the whole folder is kept.
    const std::string build = folder.substr(0, folder.rfind("/tests/server"));
    return build + "/stage/tessel-desk.app/Contents/MacOS";
}

bool useStagedKeepAwake(const std::string& folder)
{
    const std::string tools = folder + "/tools";
    const std::string standin = folder + "/standin";
    // Read before anything is created, so a missing tool returns false and leaves the folder as it
    // was. Both mkdir calls also fail on an existing folder, so each call needs a fresh one.
    const std::string program = readWholeFile(stagedToolFolder() + "/caffeinate");
    if (program.empty() || ::mkdir(tools.c_str(), 0755) != 0 || ::mkdir(standin.c_str(), 0755) != 0)
        return false;
    std::ofstream(tools + "/caffeinate", std::ios::binary) << program;
    if (::chmod((tools + "/caffeinate").c_str(), 0755) != 0)
        return false;
    // Reached only after every step above succeeded; a false return leaves the command lookup and
    // the environment unchanged.
    setExtraCommandFolder(tools);
    ::setenv("TESSEL_STANDIN_DIR", standin.c_str(), 1);
    return true;
}

bool processAlive(int pid)
{
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // ends it. In "42 (a) b) S 1" the state letter is two characters further on, 'S'.
    const std::string::size_type close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

namespace {

// The stream is closed before chmod, so the content is flushed and no writer is left open when the
// file is executed; Linux refuses to execute a file that is open for writing.
void copyExecutable(const std::string& from, const std::string& to)
{
    const std::string text = readWholeFile(from);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(to.c_str(), 0755);
}

} // namespace

ServerBundle::ServerBundle()
{
    const std::string contents = root() + "/Contents";
    // Parents come before their children, because mkdir creates a single level.
    for (const std::string& folder :
         {root(), contents, macos(), resources(), resources() + "/wwwroot", logDir(), standinDir()})
        mkdir(folder.c_str(), 0755);
    for (const char* tool : {"caffeinate", "ffmpeg", "open", "sw_vers"})
        copyExecutable(stagedToolFolder() + "/" + tool, macos() + "/" + tool);
    std::ofstream(resources() + "/wwwroot/index.html") << "<html></html>\n";
}

void ServerBundle::writeRawConfig(const std::string& text)
{
    std::ofstream(configFile(), std::ios::trunc) << text;
}

void ServerBundle::writeConfig(const std::string& serverElements)
{
    writeRawConfig("<config>\n  <Server>\n" + serverElements + "\n  </Server>\n</config>\n");
}

void ServerBundle::removeConfig()
{
    unlink(configFile().c_str());
}

namespace {

std::vector<std::string> serverEnvironment(const ServerBundle& bundle, const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> replaced{"TESSEL_APP_ROOT=", "TESSEL_LOG_DIR=", "TESSEL_STANDIN_DIR="};
    // Keeps the '=' in the prefix, so "PATH=x" replaces PATH but not PATHEXT. Each extra entry
    // needs an '=': without one the prefix is empty and matches every inherited variable.
    for (const std::string& extra : extraEnv)
        replaced.push_back(extra.substr(0, extra.find('=') + 1));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        bool skip = false;
        for (const std::string& name : replaced)
            skip = skip || entry.rfind(name, 0) == 0;
        if (!skip)
            env.push_back(entry);
    }
    env.push_back("TESSEL_APP_ROOT=" + bundle.root());
    env.push_back("TESSEL_LOG_DIR=" + bundle.logDir());
    env.push_back("TESSEL_STANDIN_DIR=" + bundle.standinDir());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// The result points into the strings' own buffers, so the vector passed in must outlive it and
// stay unchanged. The null at the end is the terminator that the exec functions require.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& t : texts)
        result.push_back(&t[0]);
    result.push_back(nullptr);
    return result;
}

} // namespace

int runServerOnTerminal(const ServerBundle& bundle, const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, std::string>>& answers, std::string* transcript)
{
    std::vector<std::string> argv{bundle.program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = serverEnvironment(bundle, {});
    // The argument and environment arrays are built before the fork, so the child has nothing left
    // to allocate and goes straight to execve.
    std::vector<char*> cargv = pointers(argv);
    std::vector<char*> cenv = pointers(env);
    const std::string driver = testProgramFolder() + "/tessel-server-driver";
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return -3;
    if (pid == 0)
    {
        execve(driver.c_str(), cargv.data(), cenv.data());
        // _exit skips the exit handlers and stream buffers copied from the parent. The parent sees
        // a failed execve as exit code 127.
        _exit(127);
    }
    std::string seen;
    std::size_t next = 0;
    std::size_t searchFrom = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int code = -3;
    for (;;)
    {
        // The 50 ms limit lets a silent child still reach the exit and deadline checks below.
        struct pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 50) > 0)
        {
            char buffer[512];
            const ssize_t n = read(master, buffer, sizeof(buffer));
            if (n > 0)
                seen.append(buffer, static_cast<std::size_t>(n));
        }
        if (next < answers.size())
        {
            // Searches all text so far, so a prompt split over two reads is found. Starting behind
            // the last match makes a repeated prompt wait for its next appearance: after "Name:"
            // at 0, the search resumes at 5.
            const std::string::size_type at = seen.find(answers[next].first, searchFrom);
            if (at != std::string::npos)
            {
                const std::string line = answers[next].second + "\n";
                if (write(master, line.data(), line.size()) < 0)
                    break;
                searchFrom = at + answers[next].first.size();
                ++next;
            }
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            break;
        }
        if (std::chrono::steady_clock::now() >= end)
        {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie remains; code keeps its -3.
            waitpid(pid, &status, 0);
            break;
        }
    }
    close(master);
    if (transcript != nullptr)
        *transcript = seen;
    return code;
}

ServerProcess::ServerProcess(const ServerBundle& bundle, const std::vector<std::string>& arguments,
                             const std::string& stdinText, const std::vector<std::string>& extraEnv)
{
    // Numbers the stream files across all instances, so several processes can share one bundle
    // without overwriting each other's output.
    static int s_counter = 0;
    const std::string tag = std::to_string(++s_counter);
    m_outPath = bundle.tmp() + "/stdout." + tag;
    m_errPath = bundle.tmp() + "/stderr." + tag;
    const std::string inPath = bundle.tmp() + "/stdin." + tag;
    std::ofstream(inPath) << stdinText;

    std::vector<std::string> argv{bundle.program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);

    std::vector<std::string> env = serverEnvironment(bundle, extraEnv);
    std::vector<char*> cenv = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
    // Files instead of pipes: the child cannot block on a full pipe, and the output can be read
    // while it runs or after its end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string driver = testProgramFolder() + "/tessel-server-driver";
    pid_t pid = -1;
    // On failure m_pid stays -1, which waitExit, running, signal and the destructor all test for.
    if (posix_spawn(&pid, driver.c_str(), &actions, nullptr, cargv.data(), cenv.data()) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess()
{
    // Once reaped, the process id may belong to another process, so it must not be signalled any
    // more.
    if (m_pid > 0 && !m_reaped)
    {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

// Polls every 20 ms and checks the child before the clock, so a zero deadline still looks once.
// exitCode is written only on true. That result reaps the child, so a later call can only time
// out.
bool ServerProcess::waitExit(std::chrono::milliseconds deadline, int& exitCode)
{
    if (m_pid <= 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
        {
            m_reaped = true;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ServerProcess::running()
{
    // A child that has ended but was not waited for is a zombie, which processAlive counts as not
    // running.
    return m_pid > 0 && !m_reaped && processAlive(m_pid);
}

void ServerProcess::signal(int sig)
{
    if (m_pid > 0 && !m_reaped)
        kill(m_pid, sig);
}

std::string ServerProcess::out() const
{
    return readWholeFile(m_outPath);
}

std::string ServerProcess::err() const
{
    return readWholeFile(m_errPath);
}

int runServer(const ServerBundle& bundle, const std::vector<std::string>& arguments, std::string* out, std::string* err,
              const std::vector<std::string>& extraEnv)
{
    ServerProcess process(bundle, arguments, std::string(), extraEnv);
    int code = -3;
    if (!process.waitExit(std::chrono::seconds(60), code))
        code = -3;
    // After a time-out this reads what was written so far; the child is killed when process goes
    // out of scope.
    if (out != nullptr)
        *out = process.out();
    if (err != nullptr)
        *err = process.err();
    return code;
}

} // namespace test
} // namespace kiv
