// The children that only exec: they start with every signal at its default
// action and none blocked, on the launcher's thread and on the caller's, and
// one whose exec fails ends with 127.

#include "ChildLauncher.h"
#include "TestDeadline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kiv;

extern char** environ;

namespace {

struct StatusChild
{
    int output;
    const char* program;
};

// Child: prints its own /proc status through the program (cat), or ends
// when the program cannot be run.
void printStatus(void* context)
{
    const StatusChild& child = *static_cast<const StatusChild*>(context);
    ::syscall(SYS_dup2, child.output, STDOUT_FILENO);
    char program[256];
    std::snprintf(program, sizeof program, "%s", child.program);
    char file[] = "/proc/self/status";
    char* argv[] = {program, file, nullptr};
    ::execve(program, argv, environ);
}

struct Ended
{
    std::string output;
    int code = -1;
};

Ended runChild(bool bound, const char* program)
{
    Ended ended;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ended;
    StatusChild child{fds[1], program};
    const pid_t pid = bound ? forkBoundChild(&printStatus, &child) : forkUntiedChild(&printStatus, &child);
    ::close(fds[1]);
    if (pid <= 0)
    {
        ::close(fds[0]);
        return ended;
    }
    const int waitMs = static_cast<int>(tessel_test::scaled(std::chrono::milliseconds(30000)).count());
    char buffer[4096];
    for (;;)
    {
        struct pollfd entry = {fds[0], POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0)
        {
            // A child that never gets to its exec keeps the pipe open.
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        ended.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return ended;
}

unsigned long long statusMask(const std::string& status, const std::string& field)
{
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

} // namespace

TEST(ChildLauncher, ChildrenStartWithDefaultSignalsAndNoneBlocked)
{
    // An ignored signal stays ignored across an exec, a blocked one blocked:
    // both must be undone in the child. The launcher's own thread blocks
    // everything; the caller's thread here blocks SIGUSR2.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t oldMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask), 0);
    for (const bool bound : {true, false})
    {
        SCOPED_TRACE(bound ? "bound child" : "untied child");
        const Ended ended = runChild(bound, "/bin/cat");
        EXPECT_EQ(ended.code, 0) << ended.output;
        EXPECT_EQ(statusMask(ended.output, "SigIgn") & (1ULL << (SIGUSR1 - 1)), 0u) << ended.output;
        EXPECT_EQ(statusMask(ended.output, "SigBlk"), 0u) << ended.output;
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ChildLauncher, AChildWhoseExecFailsEndsWith127)
{
    for (const bool bound : {true, false})
    {
        SCOPED_TRACE(bound ? "bound child" : "untied child");
        const Ended ended = runChild(bound, "/nonexistent/program");
        EXPECT_EQ(ended.code, 127);
        EXPECT_TRUE(ended.output.empty()) << ended.output;
    }
}
