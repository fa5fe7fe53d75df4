// Children forked while other threads run: each is a process of a single
// thread, whatever the parent's threads did before the fork. The child here
// reads what another thread of the parent wrote before the fork, ordered by a
// relaxed flag only (in time, not as a synchronisation). In the child that is
// no race, since that thread is not there; a ThreadSanitizer build that took
// the child for a thread of the parent would report it and end the child
// with its error status instead of the child's own.

#include "ChildLauncher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kiv;

namespace {

int s_written = 0;

void childReadsWhatTheOtherThreadWrote(void*)
{
    ::_exit(s_written == 42 ? 7 : 1);
}

/// The child's exit status, or -1 when it did not exit.
int exitStatusOf(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST(ChildLauncher, AChildIsCheckedAsItsOwnSingleThreadNotAsOneOfTheParents)
{
    const std::function<pid_t()> forks[] = {
        [] { return forkBoundChild(childReadsWhatTheOtherThreadWrote, nullptr); },
        [] { return forkUntiedChild(childReadsWhatTheOtherThreadWrote, nullptr); },
    };
    for (const auto& fork : forks)
    {
        s_written = 0;
        std::atomic<bool> written{false};
        std::thread writer([&written] {
            s_written = 42;
            written.store(true, std::memory_order_relaxed);
        });
        while (!written.load(std::memory_order_relaxed))
            std::this_thread::yield();
        const pid_t pid = fork();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exitStatusOf(pid), 7);
        writer.join();
    }
}
