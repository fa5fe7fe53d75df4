// The user-space server's capture child as a process: it gives up on a data
// pipe that nobody reads, starts its program with no signal blocked or
// ignored, outlives the thread that started it and ends with the process
// that started it.

#include "TestSupport.h"
#include "UserSpaceTestSupport.h"
#include "kivAudioScraper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

const char* const kSleepCommand = "/bin/sleep\xC2\xA7"
                                  "600";

/// The console user's data pipe for one test, made and removed.
class DataPipe
{
public:
    DataPipe()
        : m_user(user_space_test::uniqueUser()), m_peer(m_user),
          m_path(kiv::userSpacePipePath(kiv::UserSpacePipe::Data, m_user))
    {
        ::unlink(m_path.c_str());
        m_made = m_peer.makeFolder() && ::mkfifo(m_path.c_str(), 0600) == 0;
    }
    ~DataPipe() { ::unlink(m_path.c_str()); }
    bool made() const { return m_made; }
    const std::string& user() const { return m_user; }
    const std::string& path() const { return m_path; }

private:
    std::string m_user;
    // Only its folder is used (made and removed with it).
    user_space_test::FakeUserSpaceServer m_peer;
    std::string m_path;
    bool m_made = false;
};

/// One line of /proc/<pid>/status ("SigBlk:", say), without its label.
std::string statusField(pid_t pid, const std::string& label)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, label.size(), label) == 0)
        {
            const std::size_t start = line.find_first_not_of(" \t", label.size());
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    return std::string();
}

/// A process that has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid)
{
    const std::string state = statusField(pid, "State:");
    return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

/// Ends and reaps a child of this process that a failed check left behind.
void reap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

TEST(AudioCaptureChildIntegration, GivesUpOnADataPipeThatNobodyReads)
{
    DataPipe pipe;
    ASSERT_TRUE(pipe.made());
    const int saved = kivAudioPipeOpenTimeoutMs.load();
    kivAudioPipeOpenTimeoutMs = 300;
    const pid_t pid = startAudioScraper(kSleepCommand, pipe.user().c_str());
    kivAudioPipeOpenTimeoutMs = saved;
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool gone = tessel_test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000ms);
    if (!gone)
        reap(pid);
    ASSERT_TRUE(gone) << "the child still waits for a reader";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(AudioCaptureChildIntegration, ProgramStartsWithNoSignalBlockedOrIgnored)
{
    DataPipe pipe;
    ASSERT_TRUE(pipe.made());
    const int reader = ::open(pipe.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // What a server's thread may have: termination signals blocked, broken pipes ignored.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe = {};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    pid_t pid = 0;
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        pid = startAudioScraper(kSleepCommand, pipe.user().c_str());
    }).join();
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_GT(pid, 0);
    // Once the program runs (sleep, not this test's image any more).
    const bool running = tessel_test::waitUntil([&] { return statusField(pid, "Name:") == "sleep"; }, 5000ms);
    const std::string blockedNow = statusField(pid, "SigBlk:");
    const std::string ignoredNow = statusField(pid, "SigIgn:");
    // It outlived the thread that asked for it.
    const bool alive = !ended(pid);
    reap(pid);
    ::close(reader);
    ASSERT_TRUE(running);
    EXPECT_TRUE(alive);
    EXPECT_EQ(blockedNow, "0000000000000000");
    EXPECT_EQ(ignoredNow, "0000000000000000");
}

TEST(AudioCaptureChildIntegration, EndsWithTheProcessThatStartedIt)
{
    DataPipe pipe;
    ASSERT_TRUE(pipe.made());
    tessel_test::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    std::string host = TESSEL_AUDIO_CAPTURE_HOST;
    std::string user = pipe.user();
    std::string file = pidFile;
    char* argv[] = {&host[0], &user[0], &file[0], nullptr};
    pid_t hostPid = -1;
    ASSERT_EQ(::posix_spawn(&hostPid, host.c_str(), nullptr, nullptr, argv, environ), 0);
    pid_t child = 0;
    const bool started = tessel_test::waitUntil(
        [&] {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> child) && child > 0;
        },
        10000ms);
    if (!started)
        reap(hostPid);
    ASSERT_TRUE(started) << "the host did not start a capture child";
    // The thread that started the child has ended; the child runs on.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return statusField(child, "Name:") == "sleep"; }, 5000ms));
    EXPECT_FALSE(ended(child));

    reap(hostPid);
    const bool gone = tessel_test::waitUntil([&] { return ended(child); }, 5000ms);
    if (!gone)
        ::kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the capture child outlived its user-space server";
}
