#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A test that hangs would otherwise sit until CTest's timeout kills it,
// silently. The watchdog ends it sooner and prints every thread's stack
// first, so a hang seen once (often only on a loaded CI machine) can be
// read from the log. TESSEL_TEST_WATCHDOG_SECONDS sets the limit per test
// (0 turns it off); the default stays below CTest's unit timeout.
//
// It is an alarm, not a thread of its own: tests that fork and start
// threads in the child need a process that is single-threaded at the fork
// (ThreadSanitizer refuses anything else), and a pending alarm is not
// inherited by a child.

// Everything the handler touches is made before the alarm can ring.
char s_testName[512] = "";
char s_pidText[32] = "";
unsigned s_limit = 0;

void writeText(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0)
    {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
        {
            text += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

// Async-signal-safe only: write, fork, execvp, waitpid, abort.
void onAlarm(int)
{
    writeText("\nwatchdog: ");
    writeText(s_testName);
    writeText(" still runs after its time limit; the threads' stacks follow\n");
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        char gdb[] = "gdb";
        char pidFlag[] = "-p";
        char batch[] = "-batch";
        char noInit[] = "-nx";
        char ex[] = "-ex";
        char pagination[] = "set pagination off";
        char ex2[] = "-ex";
        char backtraces[] = "thread apply all bt";
        char* argv[] = {gdb, pidFlag, s_pidText, batch, noInit, ex, pagination, ex2, backtraces, nullptr};
        ::execvp("gdb", argv);
        writeText("watchdog: gdb could not be started, no stacks\n");
        ::_exit(127);
    }
    if (child > 0)
    {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    writeText("watchdog: ending ");
    writeText(s_testName);
    writeText("\n");
    std::abort();
}

class HangWatchdog : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        std::strncpy(s_testName, name.c_str(), sizeof(s_testName) - 1);
        ::alarm(s_limit);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }
};

unsigned watchdogSeconds()
{
    const char* text = std::getenv("TESSEL_TEST_WATCHDOG_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 280;
    return seconds > 0 ? static_cast<unsigned>(seconds) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A peer that closes early must give a send error, not end the test run.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    s_limit = watchdogSeconds();
    if (s_limit > 0)
    {
        const std::string pid = std::to_string(::getpid());
        std::strncpy(s_pidText, pid.c_str(), sizeof(s_pidText) - 1);
        struct sigaction action = {};
        action.sa_handler = onAlarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        // Owned (and deleted at exit) by GoogleTest.
        ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog);
    }
    return RUN_ALL_TESTS();
}
