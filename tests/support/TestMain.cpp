#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// A test that hangs would otherwise sit until CTest's timeout kills it,
// silently. The watchdog ends it sooner and prints every thread's stack
// first, so a hang seen once (often only on a loaded CI machine) can be
// read from the log. TESSEL_TEST_WATCHDOG_SECONDS sets the limit per
// test (0 turns it off); the default stays below CTest's unit timeout.
// What the watchdog's thread reads; never destroyed, since that thread is
// detached and may still look at it while the process exits.
struct WatchState
{
    std::mutex mutex;
    std::string name;
    std::chrono::steady_clock::time_point started;
    bool running = false;
};

void printStacks()
{
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off",
                          "-ex", "thread apply all bt", nullptr};
    // gdb's own output goes to stderr beside ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
    {
        std::fprintf(stderr, "watchdog: gdb could not be started, no stacks\n");
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
}

void watch(WatchState& state, std::chrono::seconds limit)
{
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string name;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.running || std::chrono::steady_clock::now() - state.started < limit)
                continue;
            name = state.name;
        }
        std::fprintf(stderr, "\nwatchdog: %s still runs after %ld s; the threads' stacks follow\n", name.c_str(),
                     static_cast<long>(limit.count()));
        std::fflush(stderr);
        printStacks();
        std::fprintf(stderr, "watchdog: ending %s\n", name.c_str());
        std::fflush(stderr);
        std::abort();
    }
}

// A test that hangs would otherwise sit until CTest's timeout kills it,
// silently. The watchdog ends it sooner and prints every thread's stack
// first, so a hang seen once (often only on a loaded CI machine) can be
// read from the log. TESSEL_TEST_WATCHDOG_SECONDS sets the limit per
// test (0 turns it off); the default stays below CTest's unit timeout.
class HangWatchdog : public ::testing::EmptyTestEventListener
{
public:
    explicit HangWatchdog(WatchState& state) : m_state(state) {}

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        m_state.name = std::string(info.test_suite_name()) + "." + info.name();
        m_state.started = std::chrono::steady_clock::now();
        m_state.running = true;
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        m_state.running = false;
    }

private:
    WatchState& m_state;
};

WatchState* s_watchState = nullptr;

long watchdogSeconds()
{
    const char* text = std::getenv("TESSEL_TEST_WATCHDOG_SECONDS");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 280;
}

} // namespace

int main(int argc, char** argv)
{
    // A peer that closes early must give a send error, not end the test run.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    const long limit = watchdogSeconds();
    if (limit > 0)
    {
        s_watchState = new WatchState;
        // The listener is owned (and deleted at exit) by GoogleTest.
        ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(*s_watchState));
        std::thread(watch, std::ref(*s_watchState), std::chrono::seconds(limit)).detach();
    }
    return RUN_ALL_TESTS();
}
