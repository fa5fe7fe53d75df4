#pragma once
// Test bundles for the launcher and the service library: a temporary
// tessel-desk.app with copies of the built programs (found from its own
// executable, as installed), and a runner for real processes.

#include "ChildLauncher.h"
#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessel_test {

/// How a child process ended and what it wrote (standard output and error).
struct ProcessResult
{
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> splitText(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

inline bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/// A signal mask of a process from /proc/<pid>/status ("SigIgn", "SigCgt",
/// "SigBlk"; bit n-1 for signal n); all bits when it cannot be read.
inline unsigned long long signalMask(pid_t pid, const std::string& field)
{
    const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    const std::string::size_type at = status.find("\n" + field + ":");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

/// A temporary bundle: <temp>/tessel-desk.app/Contents/{MacOS,Frameworks},
/// the launcher and the sw_vers stand-in in MacOS, a log folder and a
/// stand-in folder beside it. The temp folder is opened to all, so that a
/// child can run as another user.
class TestBundle
{
public:
    TestBundle()
    {
        chmod(m_temp.path().c_str(), 0755);
        makeFolder(m_temp.file("tessel-desk.app"));
        makeFolder(root() + "/Contents");
        makeFolder(macos());
        makeFolder(frameworks());
        makeFolder(logDir());
        makeFolder(standinDir());
        chmod(logDir().c_str(), 0755);
        install(TESSEL_LAUNCHER_BINARY, "MacOS/tessel-desk");
        install(TESSEL_SW_VERS, "MacOS/sw_vers");
    }

    const TempDir& temp() const { return m_temp; }
    std::string root() const { return m_temp.file("tessel-desk.app"); }
    std::string macos() const { return root() + "/Contents/MacOS"; }
    std::string frameworks() const { return root() + "/Contents/Frameworks"; }
    std::string logDir() const { return m_temp.file("log"); }
    std::string standinDir() const { return m_temp.file("standin"); }
    std::string launcher() const { return macos() + "/tessel-desk"; }

    /// Copies a built file to Contents/<relative> with the given mode, owned
    /// by this process's user.
    std::string install(const std::string& source, const std::string& relative, mode_t mode = 0755) const
    {
        const std::string target = root() + "/Contents/" + relative;
        copyFile(source, target, mode);
        return target;
    }

    static void copyFile(const std::string& source, const std::string& target, mode_t mode)
    {
        unlink(target.c_str());
        std::ifstream in(source, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + source);
        {
            std::ofstream out(target, std::ios::binary);
            out << in.rdbuf();
        }
        chmod(target.c_str(), mode);
    }

    /// The current environment without the launch-context variables, with
    /// the log folder and the stand-in folder of this bundle, plus extra
    /// (an empty value removes a variable).
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const
    {
        std::map<std::string, std::string> values;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            const std::string::size_type equals = text.find('=');
            if (equals != std::string::npos)
                values[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const char* name : {"TERM", "TESSEL_APP_ROOT", "LaunchInstanceID", "INSTALL_PKG_SESSION_ID",
                                 "TESSEL_FAKE_SERVER_SCRIPT", "TESSEL_FAKE_SERVER_EXIT", "TESSEL_FAKE_SERVER_DEBUG"})
            values.erase(name);
        values["TESSEL_LOG_DIR"] = logDir();
        values["TESSEL_STANDIN_DIR"] = standinDir();
        values["TESSEL_MACOS_VERSION"] = "14.6.1";
        for (const auto& item : extra)
        {
            if (item.second.empty())
                values.erase(item.first);
            else
                values[item.first] = item.second;
        }
        std::vector<std::string> result;
        for (const auto& item : values)
            result.push_back(item.first + "=" + item.second);
        return result;
    }

    /// Starts program with args (argv[0] is the program path), output to
    /// outFile. With a user id other than -1 the child first becomes that user.
    /// The child starts with every signal at its default action and none
    /// blocked, whatever this test run was started with (nohup, a script's
    /// background job), but for the ones in ignoredSignals, which it starts
    /// with ignored as such a start would leave them.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra, const std::string& outFile, int uid = -1,
                const std::vector<int>& ignoredSignals = {}) const
    {
        std::vector<std::string> env = environment(extra);
        std::vector<char*> argv;
        std::string programCopy = program;
        argv.push_back(&programCopy[0]);
        std::vector<std::string> argsCopy = args;
        for (auto& arg : argsCopy)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);

        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        // Child: only async-signal-safe calls until exec.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // The change of user first: glibc's set-id calls signal the process's
        // threads with a signal of its own, whose handler the reset removes.
        if (uid != -1 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(125);
        kiv::resetChildSignals();
        for (const int signalNumber : ignoredSignals)
            kiv::ignoreSignalInChild(signalNumber);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    /// Waits for a spawned child with a deadline; kills it when it overruns.
    static ProcessResult wait(pid_t pid, const std::string& outFile, std::chrono::milliseconds deadline)
    {
        ProcessResult result;
        const auto end = std::chrono::steady_clock::now() + deadline;
        int status = 0;
        for (;;)
        {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (std::chrono::steady_clock::now() > end)
            {
                result.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.exited = WIFEXITED(status);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = readWholeFile(outFile);
        return result;
    }

    /// Runs the bundle's launcher with args and waits for it.
    ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                      int uid = -1, std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const
    {
        return runProgram(launcher(), args, extra, uid, deadline);
    }

    ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}, int uid = -1,
                             std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const
    {
        const std::string outFile = m_temp.file("out-" + std::to_string(++m_runs) + ".txt");
        const pid_t pid = spawn(program, args, extra, outFile, uid);
        return wait(pid, outFile, deadline);
    }

private:
    static void makeFolder(const std::string& path)
    {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + path);
    }

    TempDir m_temp;
    mutable int m_runs = 0;
};

} // namespace tessel_test
