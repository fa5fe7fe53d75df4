#pragma once
// Runs the real server library in its own process through the test driver,
// inside a temporary application bundle with its own configuration file, log
// folder and stand-in state folder.
#include "TestSupport.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kiv {
namespace test {

/// A bundle folder tree "<tmp>/tessel-desk.app/Contents/{MacOS,Resources}"
/// for one server process, with the platform stand-ins copied into MacOS.
/// One test thread owns it.
class ServerBundle
{
public:
    ServerBundle();
    /// Writes Resources/tessel-desk-bin.xml with these elements inside
    /// <config><Server> ... </Server></config>.
    void writeConfig(const std::string& serverElements);
    /// Removes the configuration file.
    void removeConfig();
    /// Writes Resources/tessel-desk-bin.xml as given.
    void writeRawConfig(const std::string& text);

    std::string root() const { return m_dir.path() + "/tessel-desk.app"; }
    std::string macos() const { return root() + "/Contents/MacOS"; }
    std::string resources() const { return root() + "/Contents/Resources"; }
    std::string configFile() const { return resources() + "/tessel-desk-bin.xml"; }
    std::string logDir() const { return m_dir.path() + "/log"; }
    std::string logFile() const { return logDir() + "/server.log"; }
    std::string standinDir() const { return m_dir.path() + "/standin"; }
    /// The "program" the server believes it is (argument 0 of its command line).
    std::string program() const { return macos() + "/tessel-desk-bin"; }
    const std::string& tmp() const { return m_dir.path(); }

private:
    tessel_test::TempDir m_dir;
};

/// One server process started through the driver; killed (SIGKILL) by the
/// destructor when still running.
class ServerProcess
{
public:
    ServerProcess(const ServerBundle& bundle, const std::vector<std::string>& arguments,
                  const std::string& stdinText = std::string(), const std::vector<std::string>& extraEnv = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int pid() const { return m_pid; }
    /// Waits for the end; true with the exit code (-2 when killed by a
    /// signal), false when the deadline passed.
    bool waitExit(std::chrono::milliseconds deadline, int& exitCode);
    bool running();
    void signal(int sig);
    std::string out() const;
    std::string err() const;

private:
    int m_pid = -1;
    bool m_reaped = false;
    std::string m_outPath;
    std::string m_errPath;
};

/// Runs to the end (at most 60 s); the exit code, -2 for a signal, -3 on time-out.
int runServer(const ServerBundle& bundle, const std::vector<std::string>& arguments, std::string* out = nullptr,
              std::string* err = nullptr, const std::vector<std::string>& extraEnv = {});

/// Runs to the end on a pseudo terminal, answering each prompt (first of a
/// pair) with its line (second) as the prompt appears; the exit code, -2 for
/// a signal, -3 on time-out; transcript receives what the terminal showed.
int runServerOnTerminal(const ServerBundle& bundle, const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, std::string>>& answers, std::string* transcript);

/// The whole file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);
/// The folder of the running test program.
std::string testProgramFolder();
/// The staged bundle's MacOS folder of this build (platform stand-ins).
std::string stagedToolFolder();
/// Points the command lookup at folder + "/tools", which gets a copy of the
/// staged keep-awake stand-in (caffeinate), and the stand-ins' state at
/// folder + "/standin" (TESSEL_STANDIN_DIR); false when it is not staged.
/// The caller undoes both (setExtraCommandFolder(""), unsetenv).
bool useStagedKeepAwake(const std::string& folder);
/// True when a process with that id exists and is not a zombie.
bool processAlive(int pid);

} // namespace test
} // namespace kiv
