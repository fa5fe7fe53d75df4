#pragma once
// A started outside program with the stream over its output, started from a
// program path and an argument list, alone, chained with pipes, or detached.

#include <cstdio>
#include <string>
#include <vector>

namespace kiv {

/// Owns one started program: its pid, the stream over its output (or over the
/// descriptor it writes to) and its exit code once reaped. Destroying the
/// runner kills and reaps a program that still runs. One thread at a time.
class KivExternalCmd
{
public:
    KivExternalCmd();
    ~KivExternalCmd();
    KivExternalCmd(const KivExternalCmd&) = delete;
    KivExternalCmd& operator=(const KivExternalCmd&) = delete;

    bool hasBeenStarted() const { return m_pid != 0; }

    /// Starts the program with its output and standard error on the server's
    /// descriptor 1; with wait, waits for its end and records the exit code.
    bool runCommand(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                    bool wait, bool noFork);

    /// Starts the program in a new session, as a grandchild that the system
    /// adopts. True when the intermediate process was reaped. The flag has no effect.
    static bool runCommandBackground(const std::string& label, const std::string& program,
                                     const std::vector<std::string>& args, bool unused);

    /// Blocks until the program ends; records the exit code of a normal end.
    void waitForExit();

    /// A read stream of the program's output, or null.
    FILE* openPipe(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                   int* fdOut, bool mergeStderr);

    /// Starts the program with *inFd as input and *outFd as output when given.
    /// Returns (and keeps) a read stream of its output, or a write stream over
    /// *outFd when that is given; null on failure. fdOut receives the descriptor.
    FILE* openPipeInOut(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                        int* inFd, int* outFd, int* fdOut, bool mergeStderr);

    /// Kills and reaps the program, closes the stream; the runner is idle after.
    void exitCmd();

    /// False when no program is held or it has ended normally (then the pid is cleared).
    bool checkIfRunning();

    /// True when up to 4 bytes could be read from the stream; they are dropped.
    bool hasData();

    /// left | right; returns the read stream of right's output, or null.
    static FILE* createPipe2(const std::string& label, int* inFd, KivExternalCmd& left, const std::string& leftProgram,
                             const std::vector<std::string>& leftArgs, KivExternalCmd& right,
                             const std::string& rightProgram, const std::vector<std::string>& rightArgs);

    /// left | middle | right, *inFd (when given) feeding left; returns the read
    /// stream of right's output, or null.
    static FILE* createPipe3(const std::string& label, int* inFd, KivExternalCmd& left, const std::string& leftProgram,
                             const std::vector<std::string>& leftArgs, KivExternalCmd& middle,
                             const std::string& middleProgram, const std::vector<std::string>& middleArgs,
                             KivExternalCmd& right, const std::string& rightProgram,
                             const std::vector<std::string>& rightArgs);

    /// The arguments as one command line: each quoted by escapeArg, joined by spaces.
    static std::string cmdArgsToString(const std::vector<std::string>& args);
    /// One argument quoted for a command line when it holds blanks or quotes.
    static std::string escapeArg(const std::string& arg);

    FILE* file() const { return m_file; }
    int pid() const { return m_pid; }
    int exitCode() const { return m_exitCode; }
    bool exited() const { return m_exited; }

private:
    /// Closes a connection end that this runner may hold a write stream over,
    /// exactly once.
    void releaseConnection(int fd);

    FILE* m_file;
    int m_pid;
    int m_exitCode;
    bool m_exited;
    bool m_reaped = false;
};

/// Cuts the line at its first newline and returns it.
char* cleanLineEnd(char* line);

} // namespace kiv
