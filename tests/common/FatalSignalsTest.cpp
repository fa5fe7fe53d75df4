// A fault on a thread of a process whose POCO application object replaced
// the fault handlers (with ones that abort without a word) still leaves its
// reason on standard error once the actions taken before are reinstated, a
// stack overflow on one of the server's threads too.
#include "KivFatalSignals.h"
#include "KivThread.h"
#include "TestDeadline.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/Application.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kiv;

namespace {

// A sanitizer's own fault handler is in place before anything of ours; it
// reports the fault itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizer = "AddressSanitizer: ";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizer = "ThreadSanitizer: ";
#else
constexpr const char* kSanitizer = nullptr;
#endif

constexpr int kOwnHandlerExit = 3;

void ownHandler(int)
{
    static const char text[] = "own fault handler ran\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(kOwnHandlerExit);
}

enum class Before
{
    DefaultAction,
    OwnHandler,
};

enum class Fault
{
    BadWrite,
    SentByKill,
    StackOverflow,
};

/// Never equal to a depth: keeps the recursion below from being endless in
/// the compiler's eyes.
volatile int s_noDepth = -1;

/// Recurses until the stack runs out; the sum keeps every frame alive.
int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == s_noDepth)
        return 0;
    return recurse(depth + 1) + frame[0];
}

/// A thread as the server makes them, whose work overflows its stack.
class OverflowingThread : public KivThread
{
public:
    OverflowingThread() : KivThread(false) {}
    ~OverflowingThread() override { stopThread(true, false); }
    void work() override
    {
        ::prctl(PR_SET_NAME, "faulting-thread");
        recurse(0);
    }
};

/// In a child: the actions taken, POCO's application made, the actions
/// reinstated, then a bad write on a named thread or SIGSEGV sent to the process.
[[noreturn]] void faultAfterPocoApplication(Before before, Fault fault)
{
    if (before == Before::OwnHandler)
    {
        struct sigaction own = {};
        own.sa_handler = &ownHandler;
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGSEGV, &own, nullptr);
    }
    const FatalSignalActions saved = FatalSignalActions::current();
    Poco::AutoPtr<Poco::Util::Application> application(new Poco::Util::Application());
    saved.reinstate();
    if (fault == Fault::StackOverflow)
    {
        OverflowingThread thread;
        thread.startThread(-1);
        thread.stopThread(true, false);
        ::_exit(0);
    }
    std::thread([fault] {
        ::prctl(PR_SET_NAME, "faulting-thread");
        if (fault == Fault::SentByKill)
        {
            ::kill(::getpid(), SIGSEGV);
            ::pause();
        }
        volatile int* bad = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(16));
        *bad = 1;
    }).join();
    ::_exit(0);
}

struct ChildEnd
{
    bool ended = false;
    int status = 0;
    std::string standardError;
};

ChildEnd runChild(Before before, Fault fault)
{
    ChildEnd end;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return end;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(fds[1], STDERR_FILENO);
        faultAfterPocoApplication(before, fault);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + tessel_test::scaled(std::chrono::seconds(30));
    char buffer[4096];
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd wait = {fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            end.ended = ::waitpid(pid, &end.status, 0) == pid;
            break;
        }
        end.standardError.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (!end.ended)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return end;
}

} // namespace

TEST(FatalSignals, AFaultWhereTheDefaultActionWasInPlaceIsReportedAndEndsTheProcessAsTheSignalWould)
{
    struct Case
    {
        const char* name;
        Fault fault;
        const char* report;
        const char* alsoReported;
        const char* sanitizerReport;
    };
    const Case cases[] = {
        {"a bad write", Fault::BadWrite, "Fatal signal SIGSEGV (bad memory access) at address 0x10 on thread ",
         "(faulting-thread), backtrace:\n", "SEGV"},
        {"SIGSEGV sent by kill", Fault::SentByKill, "Fatal signal SIGSEGV (bad memory access) sent by process ",
         "), backtrace:\n", "SEGV"},
        {"a stack overflow on a server thread", Fault::StackOverflow,
         "Fatal signal SIGSEGV (bad memory access) at address 0x", "(faulting-thread), backtrace:\n",
         "stack-overflow"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ChildEnd end = runChild(Before::DefaultAction, c.fault);
        ASSERT_TRUE(end.ended) << "the child neither ended nor closed standard error: " << end.standardError;
        if (kSanitizer != nullptr)
        {
            // The sanitizer's handler was the one in place: it reports.
            EXPECT_NE(end.standardError.find(std::string(kSanitizer) + c.sanitizerReport), std::string::npos)
                << end.standardError;
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(end.status)) << "status " << end.status << ", standard error: " << end.standardError;
        EXPECT_EQ(WTERMSIG(end.status), SIGSEGV) << "not an abort";
        EXPECT_NE(end.standardError.find(c.report), std::string::npos) << end.standardError;
        EXPECT_NE(end.standardError.find(c.alsoReported), std::string::npos) << end.standardError;
    }
}

TEST(FatalSignals, AHandlerThatWasInPlaceIsTheOneThatRuns)
{
    const ChildEnd end = runChild(Before::OwnHandler, Fault::BadWrite);
    ASSERT_TRUE(end.ended) << "the child neither ended nor closed standard error: " << end.standardError;
    ASSERT_TRUE(WIFEXITED(end.status)) << "status " << end.status << ", standard error: " << end.standardError;
    EXPECT_EQ(WEXITSTATUS(end.status), kOwnHandlerExit);
    EXPECT_EQ(end.standardError, "own fault handler ran\n");
}
