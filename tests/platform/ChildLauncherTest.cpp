// The children that only exec: they start with every signal at its default
// action and none blocked, on the launcher's thread and on the caller's, and
// one whose exec fails ends with 127; whether forked or sharing this
// process's memory until the exec. A shared-memory start changes nothing of
// the parent (its signal actions, its descriptors) and leaves its pages
// writable, where a fork leaves every page to fault once more.

#include "ChildLauncher.h"
#include "TestDeadline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

enum class Start
{
    ForkBound,
    ForkUntied,
    SpawnBound,
    SpawnUntied
};

const char* startName(Start start)
{
    switch (start)
    {
    case Start::ForkBound:
        return "forked bound child";
    case Start::ForkUntied:
        return "forked untied child";
    case Start::SpawnBound:
        return "spawned bound child";
    case Start::SpawnUntied:
        return "spawned untied child";
    }
    return "";
}

constexpr Start kStarts[] = {Start::ForkBound, Start::ForkUntied, Start::SpawnBound, Start::SpawnUntied};

pid_t startChild(Start start, ChildMain main, void* context)
{
    switch (start)
    {
    case Start::ForkBound:
        return forkBoundChild(main, context);
    case Start::ForkUntied:
        return forkUntiedChild(main, context);
    case Start::SpawnBound:
        return spawnBoundChild(main, context);
    case Start::SpawnUntied:
        return spawnUntiedChild(main, context);
    }
    return -1;
}

Ended runChild(Start start, const char* program)
{
    Ended ended;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ended;
    StatusChild child{fds[1], program};
    const pid_t pid = startChild(start, &printStatus, &child);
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
    for (const Start start : kStarts)
    {
        SCOPED_TRACE(startName(start));
        const Ended ended = runChild(start, "/bin/cat");
        EXPECT_EQ(ended.code, 0) << ended.output;
        EXPECT_EQ(statusMask(ended.output, "SigIgn") & (1ULL << (SIGUSR1 - 1)), 0u) << ended.output;
        EXPECT_EQ(statusMask(ended.output, "SigBlk"), 0u) << ended.output;
    }
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ChildLauncher, AChildWhoseExecFailsEndsWith127)
{
    for (const Start start : kStarts)
    {
        SCOPED_TRACE(startName(start));
        const Ended ended = runChild(start, "/nonexistent/program");
        EXPECT_EQ(ended.code, 127);
        EXPECT_TRUE(ended.output.empty()) << ended.output;
    }
}

namespace {

long minorFaultsOfThisThread()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

} // namespace

TEST(ChildLauncher, ASpawnedChildChangesNothingOfTheParentAndLeavesItsPagesWritable)
{
    // 16 MiB in small pages, all written once before the start.
    constexpr std::size_t kBytes = 16 * 1024 * 1024;
    constexpr long kPages = static_cast<long>(kBytes / 4096);
    void* const memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    ::madvise(memory, kBytes, MADV_NOHUGEPAGE);
    auto* const bytes = static_cast<volatile unsigned char*>(memory);
    const auto writeAll = [&](unsigned char value) {
        for (std::size_t i = 0; i < kBytes; i += 4096)
            bytes[i] = value;
    };
    writeAll(1);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
    struct stat outBefore = {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &outBefore), 0);

    struct Case
    {
        Start start;
        bool pagesStayWritable;
    };
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a child in shared memory: every start is a fork there.
    constexpr bool kSpawnSharesMemory = false;
#else
    constexpr bool kSpawnSharesMemory = true;
#endif
    // The forks are the contrast: they show that the count sees the faults.
    for (const Case& c : {Case{Start::SpawnBound, kSpawnSharesMemory}, Case{Start::SpawnUntied, kSpawnSharesMemory},
                          Case{Start::ForkBound, false}})
    {
        SCOPED_TRACE(startName(c.start));
        // The child resets every signal and puts a pipe on its standard output.
        const Ended ended = runChild(c.start, "/bin/cat");
        ASSERT_EQ(ended.code, 0) << ended.output;

        struct sigaction now = {};
        ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        struct stat outAfter = {};
        ASSERT_EQ(::fstat(STDOUT_FILENO, &outAfter), 0);
        EXPECT_EQ(outAfter.st_ino, outBefore.st_ino);
        EXPECT_EQ(outAfter.st_dev, outBefore.st_dev);

        const long before = minorFaultsOfThisThread();
        writeAll(2);
        const long faults = minorFaultsOfThisThread() - before;
        if (c.pagesStayWritable)
            EXPECT_LT(faults, kPages / 8);
        else
            EXPECT_GE(faults, kPages / 2);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::munmap(memory, kBytes);
}
