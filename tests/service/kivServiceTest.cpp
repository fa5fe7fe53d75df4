// Running the server: the argument vector handed to the server, the restart
// limit, and the supervisor run for real (launcher, service library and the
// stand-in server library whose runs exit with scripted codes after scripted
// times), also as a user other than root.

#include "kivService.h"
#include "ServiceTestBundle.h"
#include "ChildLauncher.h"
#include "TestDeadline.h"
#include "TestServers.h"
#include "XvfbDisplay.h"
#include "kivGlobals.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;
using tessel_test::TestHttpServer;

namespace {

// Walks to the closing null pointer, which the vector must therefore have. The strings are copied,
// so the result stays valid after freeServerArguments.
std::vector<std::string> vectorOf(char** vector)
{
    std::vector<std::string> items;
    for (char** entry = vector; *entry != nullptr; ++entry)
        items.push_back(*entry);
    return items;
}

// The log options go behind the caller's own arguments, the file before the level, and each is
// judged alone: a given "--logFile" still gets a "--logLevel" added. An option counts as given in
// both spellings, "--logFile x" and "--logFile=x".
TEST(ServiceArguments, ServerLogOptionsAreAddedOnlyWhenSetAndNotGiven)
{
    struct Case
    {
        const char* logFile;
        const char* logLevel;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, {}, {"prog"}},
        {"/l.log", nullptr, {"a"}, {"prog", "a", "--logFile", "/l.log"}},
        {nullptr, "debug", {}, {"prog", "--logLevel", "debug"}},
        {"/l.log", "debug", {}, {"prog", "--logFile", "/l.log", "--logLevel", "debug"}},
        {"/l.log", "debug", {"--logFile", "x"}, {"prog", "--logFile", "x", "--logLevel", "debug"}},
        {"/l.log", "debug", {"--logLevel", "trace"}, {"prog", "--logLevel", "trace", "--logFile", "/l.log"}},
        {"/l.log", "debug", {"--logFile=x", "--logLevel=none"}, {"prog", "--logFile=x", "--logLevel=none"}},
    };
    for (const Case& c : cases)
    {
        g_serverLogFile = c.logFile != nullptr ? strdup(c.logFile) : nullptr;
        g_serverLogLevel = c.logLevel != nullptr ? strdup(c.logLevel) : nullptr;
        std::vector<std::string> argsCopy = c.args;
        std::vector<char*> args;
        for (auto& arg : argsCopy)
            args.push_back(&arg[0]);
        // Starts at -1, a value no vector can have, so a count that was never written shows.
        int count = -1;
        char** vector = buildServerArguments("prog", args.data(), static_cast<int>(args.size()), &count);
        EXPECT_EQ(c.expected, vectorOf(vector));
        EXPECT_EQ(static_cast<int>(c.expected.size()), count);
        // The vector follows the argv convention of a null pointer at index count, which vectorOf
        // has already relied on to find the end.
        EXPECT_EQ(nullptr, vector[count]);
        // The vector goes before the two globals it was built from, an order that holds whether or
        // not it points into them.
        freeServerArguments(vector);
        std::free(g_serverLogFile);
        std::free(g_serverLogLevel);
        g_serverLogFile = nullptr;
        g_serverLogLevel = nullptr;
    }
}

// One server run as the stand-in recorded it.
struct ServerRun
{
    // Start time in milliseconds. The tests use only differences between runs and never compare it
    // with a clock of their own.
    long long startMs = 0;
    int pid = 0;
    // Expected to be one higher with each start: 1 for the first run, 2 for the second.
    int guids = 0;
    int serviceMarks = 0;
    // The server's whole argument vector, so the program path stands at index 0.
    std::vector<std::string> args;
};

class ServiceSupervisorIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root nothing is prepared. Each test of this fixture makes the same check and
        // skips before it touches the bundle.
        if (geteuid() != 0)
            return;
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        // Anybody may write them: a supervisor and its server may run as
        // another user in a folder only root may write.
        m_record = writableFile("record.txt");
        m_log = writableFile("service.log");
        m_out = m_bundle.temp().file("supervisor.out");
    }

    // Creates the file or empties an existing one, so a second call with the same name gives the
    // next case a fresh record.
    std::string writableFile(const std::string& name) const
    {
        const std::string path = m_bundle.temp().file(name);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            // The mode given to open is reduced by the umask; fchmod sets all of 0666 regardless.
            fchmod(fd, 0666);
            close(fd);
        }
        return path;
    }

    void TearDown() override
    {
        // Reached with a live supervisor only when a test ended before waiting for it. The check
        // must stay: kill with -1 as the pid signals every process the caller may signal, which
        // for root is nearly the whole system.
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            TestBundle::wait(m_pid, m_out, std::chrono::milliseconds(5000));
        }
        // Comes after the supervisor is gone, since a live one would replace each server killed
        // here. A supervisor killed by SIGKILL has no chance to end its own server, so that is
        // done by the recorded pids.
        endServers();
    }

    /// Kills the stand-in servers of the current record that still run.
    void endServers() const
    {
        for (const ServerRun& run : runs())
            kill(run.pid, SIGKILL);
    }

    // The script is a comma-separated list with one item per run: "2:2500" exits with code 2 after
    // 2500 ms and "s9:0" dies at once by signal 9. Runs past the end of the list stay up. The
    // delay is a string so that a test can pass one that is no number, and a uid of -1 leaves the
    // supervisor with the user of the test.
    void startSupervisor(const std::string& script, const std::string& delay,
                         const std::vector<std::string>& extraArgs = {}, bool timed = false, int uid = -1,
                         const std::vector<int>& ignoredSignals = {})
    {
        std::map<std::string, std::string> env = {{"TESSEL_FAKE_SERVER_RECORD", m_record},
                                                  {"TESSEL_FAKE_SERVER_SCRIPT", script}};
        if (timed)
        {
            // A leak check at every server exit takes up to seconds under
            // load and would blur the pauses being measured.
            const char* options = std::getenv("ASAN_OPTIONS");
            // Appended to the options already set, so that those keep working in the measured
            // runs.
            env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        }
        std::vector<std::string> args = {"--service", "run", "--restart-delay",    delay,
                                         "--logfile", m_log, "--service-loglevel", "debug"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_pid = m_bundle.spawn(m_bundle.launcher(), args, env, m_out, uid, ignoredSignals);
        ASSERT_GT(m_pid, 0);
    }

    // Collects the exit status and forgets the pid, which the system may give to another process
    // once the supervisor is reaped; TearDown would otherwise signal it.
    ProcessResult waitForSupervisor(std::chrono::milliseconds deadline)
    {
        const ProcessResult result = TestBundle::wait(m_pid, m_out, deadline);
        m_pid = -1;
        return result;
    }

    // Parses the record afresh on each call, oldest run first. A line has tab-separated fields:
    // the word "start", the time, the pid, the two counts and then the arguments, one field each.
    std::vector<ServerRun> runs() const
    {
        std::vector<ServerRun> result;
        for (const auto& line : tessel_test::splitText(readWholeFile(m_record), '\n'))
        {
            const auto fields = tessel_test::splitText(line, '\t');
            // Skips other lines and those too short to use before stoll and stoi see them, which
            // throw on text that is no number. Six is the least because the program path is always
            // among the arguments.
            if (fields.size() < 6 || fields[0] != "start")
                continue;
            ServerRun run;
            run.startMs = std::stoll(fields[1]);
            run.pid = std::stoi(fields[2]);
            run.guids = std::stoi(fields[3]);
            run.serviceMarks = std::stoi(fields[4]);
            run.args.assign(fields.begin() + 5, fields.end());
            result.push_back(run);
        }
        return result;
    }

    bool waitForRuns(size_t count, std::chrono::milliseconds deadline) const
    {
        // At least the count, not exactly it, since further servers may start between two looks at
        // the record.
        return tessel_test::waitUntil([&] { return runs().size() >= count; }, deadline);
    }

    TestBundle m_bundle;
    std::string m_record;
    std::string m_log;
    std::string m_out;
    pid_t m_pid = -1;
};

TEST_F(ServiceSupervisorIntegration, RestartPausesFollowExitCodeAndRunTime)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    // Restart delay 2 s. Run 0: code 2 after 2.5 s -> at once. Run 1: code 1
    // after 2.5 s -> 2 s. Run 2: code 3 at once -> 4 s (delay plus short-run
    // sleep). Run 3: code 2 at once -> 2 s (short-run sleep only). Run 4 waits.
    startSupervisor("2:2500,1:2500,3:0,2:0", "2", {}, true);
    // Five starts are needed to measure four pauses. The runs and pauses add up to about 13 s (2.5
    // + 0 + 2.5 + 2 + 0 + 4 + 0 + 2), so the deadline leaves room for a loaded machine.
    ASSERT_TRUE(waitForRuns(5, std::chrono::milliseconds(40000))) << readWholeFile(m_log);
    const std::vector<ServerRun> started = runs();
    const long long durations[] = {2500, 2500, 0, 0};
    // Each window opens 50 ms below the nominal pause, except for the pause of 0, and closes 1.4
    // or 1.5 s above it: a pause of 2 s may measure from 1950 to 3400 ms.
    const long long lowest[] = {0, 1950, 3950, 1950};
    const long long highest[] = {1500, 3400, 5400, 3400};
    for (int i = 0; i < 4; ++i)
    {
        // The time from one start to the next less the scripted run time. If run 1 starts at 1000
        // and run 2 at 5600, the pause is 5600 - 1000 - 2500 = 2100 ms.
        const long long pause = started[i + 1].startMs - started[i].startMs - durations[i];
        EXPECT_GE(pause, lowest[i]) << "after run " << i;
        EXPECT_LE(pause, highest[i]) << "after run " << i;
    }
    for (size_t i = 0; i < started.size(); ++i)
    {
        // The count grows by exactly one per start, so both a missing identifier and a doubled one
        // would show.
        EXPECT_EQ(static_cast<int>(i) + 1, started[i].guids) << "a fresh restart identifier before every start";
        EXPECT_GE(started[i].serviceMarks, 1) << "the child is marked as run by the service";
        EXPECT_NE(m_pid, started[i].pid);
        EXPECT_EQ(std::vector<std::string>{m_bundle.launcher()}, started[i].args)
            << "the server gets the program path only";
    }

    const std::string log = readWholeFile(m_log);
    EXPECT_NE(std::string::npos, log.find(":(NN) ")) << log;
    EXPECT_NE(std::string::npos, log.find("Starting service\n"));
    EXPECT_NE(std::string::npos, log.find("Started server with pid " + std::to_string(started[0].pid) + "\n"));
    EXPECT_NE(std::string::npos, log.find("User login, restarting server\n"));
    EXPECT_NE(std::string::npos, log.find("Session change, restarting server\n"));
    EXPECT_NE(std::string::npos, log.find("Server exited with '3'\n"));

    // Each start is marked in the server's own log.
    const std::string serverLog = readWholeFile(m_bundle.logDir() + "/tessel-desk.log");
    size_t marks = 0;
    // Counts the marks by searching again from one character past each hit. The blank line belongs
    // to the searched text, so each mark must be followed by one.
    for (size_t at = serverLog.find("Service: Starting server\n\n"); at != std::string::npos;
         at = serverLog.find("Service: Starting server\n\n", at + 1))
        ++marks;
    EXPECT_EQ(started.size(), marks) << serverLog;
}

// In the test above, a quick end with code 3 waited for the delay plus the short-run sleep. With a
// delay of zero neither part may remain, so all three pauses stay under 1.5 s.
TEST_F(ServiceSupervisorIntegration, DelayThatIsNoNumberCountsAsZeroAndRestartsAtOnce)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    startSupervisor("3:0,1:0,0:0", "abc", {}, true);
    ASSERT_TRUE(waitForRuns(4, std::chrono::milliseconds(10000))) << readWholeFile(m_log);
    const std::vector<ServerRun> started = runs();
    // The default delay (5 s) would show as far longer pauses.
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(started[i + 1].startMs - started[i].startMs, 1500) << "after run " << i;
}

TEST_F(ServiceSupervisorIntegration, ServerLogOptionsReachTheServerAndTheFirstStartIsImmediate)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    // With a 30 s delay a pause before the first start could not go unseen.
    const auto launched = std::chrono::steady_clock::now();
    // The service takes "--server-logfile" and "--server-loglevel" and hands them on under the
    // server's own names, "--logFile" and "--logLevel". Its own options, such as the restart
    // delay, must not appear among the server's arguments.
    startSupervisor("0:600000", "30", {"--server-logfile", "/tmp/srv.log", "--server-loglevel", "trace"});
    ASSERT_TRUE(waitForRuns(1, std::chrono::milliseconds(20000))) << readWholeFile(m_log);
    EXPECT_LT(std::chrono::steady_clock::now() - launched, std::chrono::milliseconds(20000));
    EXPECT_EQ((std::vector<std::string>{m_bundle.launcher(), "--logFile", "/tmp/srv.log", "--logLevel", "trace"}),
              runs()[0].args);
    EXPECT_NE(std::string::npos, readWholeFile(m_log).find("Server log file \"/tmp/srv.log\"\n"));
}

TEST_F(ServiceSupervisorIntegration, TerminationEndsTheSupervisorAndItsServer)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    // The first server runs for ten minutes unless it is signalled.
    startSupervisor("0:600000", "1");
    ASSERT_TRUE(waitForRuns(1, std::chrono::milliseconds(10000))) << readWholeFile(m_log);
    const int server = runs()[0].pid;
    // Signal 0 delivers nothing and only tests whether the pid exists. Without this check the
    // later one, that the server is gone, could pass for a server that never ran.
    ASSERT_EQ(0, kill(server, 0));

    // The supervisor forks without exec, so it must be single-threaded.
    const std::string status = readWholeFile("/proc/" + std::to_string(m_pid) + "/status");
    EXPECT_NE(std::string::npos, status.find("\nThreads:\t1\n")) << status;

    // Only the supervisor is signalled; the end of the server has to be the supervisor's doing.
    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    const ProcessResult ended = TestBundle::wait(m_pid, m_out, std::chrono::milliseconds(10000));
    m_pid = -1;
    EXPECT_FALSE(ended.timedOut);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(0, ended.exitCode);
    // The server is no child of this process, so it cannot be waited for. It also stays visible to
    // kill until its parent or init has reaped it, hence the polling.
    EXPECT_TRUE(tessel_test::waitUntil([&] { return kill(server, 0) != 0; }, std::chrono::milliseconds(5000)))
        << "the server child must end with the supervisor";
    EXPECT_EQ(1u, runs().size()) << "no restart after a termination";
    EXPECT_NE(std::string::npos, readWholeFile(m_log).find("Stopping service\n"));
}

TEST_F(ServiceSupervisorIntegration, TerminationDuringTheRestartPauseEndsAtOnce)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    startSupervisor("3:0", "30");
    ASSERT_TRUE(waitForRuns(1, std::chrono::milliseconds(10000)));
    // The record tells only that the server started. Waiting for this log line makes sure that the
    // signal arrives in the pause and not while the server is still ending.
    ASSERT_TRUE(
        tessel_test::waitUntil([&] { return readWholeFile(m_log).find("Server exited with '3'") != std::string::npos; },
                               std::chrono::milliseconds(5000)));
    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    const ProcessResult ended = TestBundle::wait(m_pid, m_out, std::chrono::milliseconds(5000));
    m_pid = -1;
    EXPECT_FALSE(ended.timedOut) << "the 30 s pause must not hold a termination";
    EXPECT_EQ(0, ended.exitCode);
}

TEST_F(ServiceSupervisorIntegration, MissingServerLibraryEndsServiceRunWithMinusOne)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    unlink((m_bundle.macos() + "/libtessel-desk-server.so").c_str());
    const ProcessResult result = m_bundle.run({"--service", "run"});
    EXPECT_EQ(255, result.exitCode);
    const std::string log = readWholeFile(m_bundle.logDir() + "/service.log");
    EXPECT_NE(std::string::npos, log.find(":(FF) ")) << log;
    EXPECT_NE(std::string::npos, log.find("Can't load library. exiting ...\n")) << log;
}

/// The wait status of a real child that exits with code, or that is killed
/// by signal when signal is not 0.
int waitStatusOf(int code, int signal = 0)
{
    // The status comes from the kernel, not from a number put together by hand, because its
    // encoding belongs to the platform and only the W macros should read it.
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Through the kernel's default action, not a sanitizer's own handler.
        kiv::resetChildSignals();
        if (signal != 0)
            kill(getpid(), signal);
        // Reached when no signal is asked for; a fatal signal ends the child in the line before.
        _exit(code);
    }
    int status = -1;
    // A signal to the test process can interrupt the wait. Giving up then would return the initial
    // -1 and leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

// Feeds restartLimitReached a made-up timeline, so no real minute has to pass. Ends with 0, 1 or 2
// are not counted; other codes and deaths by signal are. A counted end stays in the count while it
// is less than 60000 ms old: ends at 0 and 59999 belong together, ends at 0 and 60000 do not.
TEST(RestartLimit, GivesUpOnTheUnexpectedEndThatCompletesTheCountWithinAMinute)
{
    const int crash = waitStatusOf(70);
    const int killed = waitStatusOf(0, SIGKILL);
    const int segv = waitStatusOf(0, SIGSEGV);
    const int requested = waitStatusOf(0);
    const int sessionChange = waitStatusOf(1);
    const int userLogin = waitStatusOf(2);
    ASSERT_TRUE(WIFSIGNALED(killed));
    ASSERT_TRUE(WIFSIGNALED(segv));
    struct End
    {
        long long ms;
        int status;
    };
    struct Case
    {
        const char* what;
        int limit;
        std::vector<End> ends;
        int firstReached; // index of the first end that reaches the limit, -1 none
    };
    // In the row with six crashes, the end at 60000 finds only four within its minute. The one at
    // 61000 reaches back to 15000, 46 s earlier, and so counts five, which gives index 5.
    const std::vector<Case> cases = {
        {"five crashes 10 s apart", 5, {{0, crash}, {10000, crash}, {20000, crash}, {30000, crash}, {40000, crash}}, 4},
        {"five crashes within 59.999 s", 5, {{0, crash}, {1, crash}, {2, crash}, {3, crash}, {59999, crash}}, 4},
        {"the first crash a full minute before the fifth",
         5,
         {{0, crash}, {15000, crash}, {30000, crash}, {45000, crash}, {60000, crash}},
         -1},
        {"a sixth crash brings four older ones back into the count",
         5,
         {{0, crash}, {15000, crash}, {30000, crash}, {45000, crash}, {60000, crash}, {61000, crash}},
         5},
        {"five deaths by SIGKILL", 5, {{0, killed}, {1, killed}, {2, killed}, {3, killed}, {4, killed}}, 4},
        {"deaths by two signals and a crash", 3, {{0, segv}, {1, killed}, {2, crash}}, 2},
        {"requested restarts and console changes never count",
         2,
         {{0, requested},
          {1, sessionChange},
          {2, userLogin},
          {3, requested},
          {4, requested},
          {5, sessionChange},
          {6, userLogin},
          {7, requested}},
         -1},
        {"they do not keep crashes around them apart",
         2,
         {{0, crash}, {1, requested}, {2, userLogin}, {3, sessionChange}, {4, killed}},
         4},
        {"limit 0 never gives up", 0, {{0, crash}, {1, killed}, {2, crash}, {3, crash}}, -1},
        {"limit 1 gives up on the first crash", 1, {{5000, requested}, {5001, crash}}, 1},
    };
    // The limit is a process-wide global, so it is put back after the loop for the tests that
    // follow.
    const int saved = g_restartLimit;
    for (const Case& c : cases)
    {
        g_restartLimit = c.limit;
        // The history that restartLimitReached carries from call to call. It lives outside the
        // inner loop for that reason and starts empty for each case.
        std::deque<long long> ends;
        int reached = -1;
        // Stops at the first end that reaches the limit, as a supervisor would, so a limit reached
        // too early shows as a smaller index.
        for (size_t i = 0; i < c.ends.size() && reached < 0; ++i)
        {
            if (restartLimitReached(ends, c.ends[i].ms, c.ends[i].status))
                reached = static_cast<int>(i);
        }
        EXPECT_EQ(c.firstReached, reached) << c.what;
    }
    g_restartLimit = saved;
    EXPECT_FALSE(endCountsTowardRestartLimit(requested));
    EXPECT_FALSE(endCountsTowardRestartLimit(sessionChange));
    EXPECT_FALSE(endCountsTowardRestartLimit(userLogin));
    EXPECT_TRUE(endCountsTowardRestartLimit(waitStatusOf(3)));
    EXPECT_TRUE(endCountsTowardRestartLimit(waitStatusOf(255)));
    EXPECT_TRUE(endCountsTowardRestartLimit(killed));
}

TEST_F(ServiceSupervisorIntegration, SupervisorEndsWhenItsServerEndedUnexpectedlyTheGivenCountOfTimes)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode tests run as root");
    // Ends with 3, 0 (not counted), a SIGKILL, 1 and 2 (not counted), then
    // 70: the third counted end stops the supervisor; no seventh server.
    startSupervisor("3:0,0:0,s9:0,1:0,2:0,70:0,0:0", "0", {"--restart-limit", "3"});
    const ProcessResult ended = waitForSupervisor(std::chrono::milliseconds(20000));
    EXPECT_FALSE(ended.timedOut) << readWholeFile(m_log);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(kSupervisorGaveUpExitCode, ended.exitCode);
    // Six starts for seven script items: the item after the 70 must stay unused.
    EXPECT_EQ(6u, runs().size()) << readWholeFile(m_log);
    const std::string log = readWholeFile(m_log);
    EXPECT_NE(std::string::npos, log.find("Server ended 3 times within 60 seconds, not restarting it\n")) << log;
    // A death by signal has a log line of its own, distinct from the "Server exited with" line for
    // an exit code.
    EXPECT_NE(std::string::npos, log.find("Server ended by signal 9\n")) << log;
}

TEST_F(ServiceSupervisorIntegration, RequestedRestartsKeepItRunningWhileSignalDeathsStopIt)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode tests run as root");
    struct Case
    {
        const char* what;
        const char* script;
        // Starts expected in all. The first row has eight scripted ends and a ninth server that
        // stays; the second stops after five, so its sixth item is never used.
        size_t runs;
        bool gaveUp;
    };
    // With the limit of scripts/run. Past the script a server stays.
    const Case cases[] = {
        {"six requested restarts and both console changes within a minute", "0:0,0:0,0:0,0:0,0:0,0:0,1:0,2:0", 9,
         false},
        {"five SIGKILLs within a minute", "s9:0,s9:0,s9:0,s9:0,s9:0,0:0", 5, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Emptied for each row because runs and the log searches look at the whole file, and lines
        // of the row before would be counted again.
        m_record = writableFile("record.txt");
        m_log = writableFile("service.log");
        startSupervisor(c.script, "0", {"--restart-limit", "5"});
        if (c.gaveUp)
        {
            const ProcessResult ended = waitForSupervisor(std::chrono::milliseconds(20000));
            EXPECT_FALSE(ended.timedOut) << readWholeFile(m_log);
            EXPECT_EQ(kSupervisorGaveUpExitCode, ended.exitCode);
        }
        else
        {
            ASSERT_TRUE(waitForRuns(c.runs, std::chrono::milliseconds(20000))) << readWholeFile(m_log);
            // Looked at before the SIGTERM: afterwards an exit by the limit and one on request
            // could be told apart only by the exit code.
            EXPECT_EQ(0, kill(m_pid, 0)) << "the supervisor still runs";
            ASSERT_EQ(0, kill(m_pid, SIGTERM));
            const ProcessResult ended = waitForSupervisor(std::chrono::milliseconds(10000));
            EXPECT_FALSE(ended.timedOut);
            EXPECT_EQ(0, ended.exitCode) << "ended by the SIGTERM, not by the limit";
        }
        // Counted after the supervisor has ended, when no further start can be added.
        EXPECT_EQ(c.runs, runs().size()) << readWholeFile(m_log);
        const std::string log = readWholeFile(m_log);
        // Compares a search result with the expected flag, so it fails both when the line is
        // missing after giving up and when it appears in a run that went on.
        EXPECT_EQ(c.gaveUp,
                  log.find("Server ended 5 times within 60 seconds, not restarting it\n") != std::string::npos)
            << log;
        EXPECT_EQ(c.gaveUp, log.find("Server ended by signal 9\n") != std::string::npos) << log;
    }
}

TEST_F(ServiceSupervisorIntegration, WithoutALimitAndRunByAUserTheSupervisorKeepsRestarting)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the test runs the supervisor as another user, which needs root");
    const int nobody = 65534;
    // Six quick ends, then a server that stays: no limit by default.
    startSupervisor("3:0,0:0,0:0,1:0,0:0,3:0", "0", {}, false, nobody);
    // Six scripted ends and the server that stays make seven. This user can write the record and
    // the log only because writableFile opened them to everybody.
    ASSERT_TRUE(waitForRuns(7, std::chrono::milliseconds(20000))) << readWholeFile(m_log) << readWholeFile(m_out);
    EXPECT_EQ(0, kill(m_pid, 0)) << "the supervisor still runs";
    struct stat info;
    // The owner of a process's folder under /proc is normally its effective user, so this reads
    // the identity from the kernel instead of from the supervisor's own word.
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(m_pid)).c_str(), &info));
    EXPECT_EQ(static_cast<uid_t>(nobody), info.st_uid) << "the supervisor runs as the user who started it";
    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    const ProcessResult ended = waitForSupervisor(std::chrono::milliseconds(10000));
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(0, ended.exitCode);
}

TEST_F(ServiceSupervisorIntegration, InterruptAndHangUpEndTheSupervisorAndItsServer)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode tests run as root");
    struct Case
    {
        const char* start;
        // What the start leaves ignored: nothing from a terminal, SIGHUP
        // under nohup, SIGINT and SIGQUIT for a script's background job.
        std::vector<int> ignored;
        int signalNumber;
    };
    const Case cases[] = {
        {"from a terminal", {}, SIGINT},
        {"from a terminal", {}, SIGHUP},
        {"under nohup", {SIGHUP}, SIGHUP},
        {"as a script's background job", {SIGINT, SIGQUIT}, SIGINT},
    };
    for (const Case& c : cases)
    {
        // sigabbrev_np gives the short name without "SIG", so a failure reads like "HUP, started
        // under nohup".
        const std::string what = std::string(sigabbrev_np(c.signalNumber)) + ", started " + c.start;
        // The first server runs for ten minutes unless it is signalled.
        startSupervisor("0:600000", "0", {}, false, -1, c.ignored);
        ASSERT_TRUE(waitForRuns(1, std::chrono::milliseconds(10000))) << what;
        const int server = runs()[0].pid;
        // A signal its start ignored stays ignored, in the server too, and
        // SIGTERM ends them then.
        const bool ignored = !c.ignored.empty();
        // In the masks under /proc, signal n is bit n - 1: SIGHUP, number 1, has the value 1 and
        // SIGINT, number 2, the value 2.
        const unsigned long long bit = 1ULL << (c.signalNumber - 1);
        // An ignored signal stays ignored across fork and exec, so the launcher receives it that
        // way. The supervisor may catch a signal only if it was not ignored at the start; a
        // handler installed regardless would undo what nohup is for.
        EXPECT_EQ(ignored, (tessel_test::signalMask(m_pid, "SigIgn") & bit) != 0) << what << ": the supervisor";
        EXPECT_EQ(!ignored, (tessel_test::signalMask(m_pid, "SigCgt") & bit) != 0) << what << ": the supervisor";
        EXPECT_EQ(ignored, (tessel_test::signalMask(server, "SigIgn") & bit) != 0) << what << ": its server";
        // An ignored signal would have no effect and the wait would run into its deadline, so
        // those rows end the supervisor with SIGTERM.
        ASSERT_EQ(0, kill(m_pid, ignored ? SIGTERM : c.signalNumber)) << what;
        const ProcessResult ended = waitForSupervisor(std::chrono::milliseconds(10000));
        EXPECT_FALSE(ended.timedOut) << what;
        EXPECT_TRUE(ended.exited) << what << ": the supervisor ends in order";
        EXPECT_EQ(0, ended.exitCode) << what;
        EXPECT_TRUE(tessel_test::waitUntil([&] { return kill(server, 0) != 0; }, std::chrono::milliseconds(5000)))
            << what << ": the server ends with the supervisor";
        EXPECT_EQ(1u, runs().size()) << what << ": no restart";
        // A failed row leaves no server behind for the next.
        endServers();
        // After endServers, which still needs the old record to find the pids. The next row then
        // finds its own server at runs()[0].
        m_record = writableFile("record.txt");
    }
}

/// Whether an HTTP server on the loopback port answers a request.
bool answersHttp(int port)
{
    try
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
        // Limits how long a server that accepts the connection but never replies can hold up the
        // polling around this call.
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        // Whatever the status, it is an answer: the page need not exist for the server to count as
        // serving.
        return response.getStatus() >= 100;
    }
    catch (const Poco::Exception&)
    {
        // A refused connection or a timeout is the normal state while a server is still starting,
        // so it is a plain no and the caller asks again.
        return false;
    }
}

/// The pids of the servers the supervisor's log says it started.
std::vector<int> startedServers(const std::string& log)
{
    std::vector<int> pids;
    const std::string mark = "Started server with pid ";
    // The pids come in the order of the starts, so the first element is the oldest server and the
    // last the newest. atoi stops at the line end behind the number.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        pids.push_back(std::atoi(log.c_str() + at + mark.size()));
    return pids;
}

// Each row goes through three servers. The first serves with a good file, which is then kept as
// ".last-good". The file is changed and that server told to end, so the second starts with the
// changed file and fails. The supervisor then puts the good file back, keeps the other as
// ".failed", and the third server serves again.
TEST_F(ServiceSupervisorIntegration, AServerThatCannotStartWithItsChangedFileComesBackOnTheLastGoodOne)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode tests run as root");
    // A server run loads the displays first.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    m_bundle.install(TESSEL_REAL_SERVER, "MacOS/libtessel-desk-server.so");
    for (const std::string tool : {"caffeinate", "ffmpeg", "open"})
        m_bundle.install(std::string(TESSEL_STAGED_TOOLS) + "/" + tool, "MacOS/" + tool);
    const std::string resources = m_bundle.root() + "/Contents/Resources";
    ASSERT_EQ(0, mkdir(resources.c_str(), 0755));
    ASSERT_EQ(0, mkdir((resources + "/wwwroot").c_str(), 0755));
    std::ofstream(resources + "/wwwroot/index.html") << "<html></html>\n";
    const std::string config = resources + "/tessel-desk.xml";
    // Puts the extra text inside the Server element, so a row can add one setting and leave the
    // rest of the file equal to the good one.
    const auto configWith = [](int port, const std::string& more) {
        return "<config>\n  <Server>\n    <Port>" + std::to_string(port) +
               "</Port>\n    <Secure>false</Secure>\n    <RedirectHTTPPort>false</RedirectHTTPPort>\n" + more +
               "  </Server>\n</config>\n";
    };
    // Holds a port the way another program would; it answers whoever asks.
    TestHttpServer holder([](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.send() << "taken";
    });
    struct Case
    {
        const char* what;
        int code;
        const char* reason;
        // The file written behind the running server's back, on its port.
        std::function<std::string(int)> refused;
    };
    // The two files fail at different stages. In the first, the escape takes all the hexadecimal
    // digits after it and yields the single byte 0x1B, which XML 1.0 does not allow, so reading
    // fails. The second reads well but names the port that holder keeps open, so the server fails
    // only when it tries to listen.
    const Case cases[] = {
        {"a byte the start's reader refuses", 78, "its configuration was refused",
         [&](int port) { return configWith(port, "    <SignInCaption>a\x01b</SignInCaption>\n"); }},
        {"a port another program holds", 77, "its port is in use",
         [&](int) { return configWith(holder.port(), ""); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_log = writableFile(std::string("service-") + std::to_string(c.code) + ".log");
        // Removes what the row before left, so that both files, when they are checked, can only
        // come from this row's supervisor.
        for (const char* name : {".last-good", ".failed"})
            unlink((config + name).c_str());
        const int port = tessel_test::unusedLoopbackPort();
        const std::string good = configWith(port, "");
        m_bundle.temp().write("good.xml", good);
        // The mode matters later: the kept copy and the file that is put back must both have 0600
        // again.
        m_bundle.copyFile(m_bundle.temp().file("good.xml"), config, 0600);

        startSupervisor("", "0", {"--restart-limit", "5"});
        // Real servers are no stand-ins the record names: a failed check must
        // not leave them running.
        const std::shared_ptr<void> endRealServers(nullptr, [&](void*) {
            // Runs on every way out of the loop body, a failed ASSERT included: shared_ptr calls
            // its deleter even for the null pointer it holds here, which unique_ptr would not do.
            for (const int pid : startedServers(readWholeFile(m_log)))
            {
                // Only while the pid is still one of this bundle's programs.
                const std::string command = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
                // The command line under /proc begins with the program path. A process that has
                // since taken over the pid has another one and is left alone.
                if (command.compare(0, m_bundle.launcher().size(), m_bundle.launcher()) == 0)
                    kill(pid, SIGKILL);
            }
        });
        // Both conditions are needed before the file may be changed: until the copy equals the
        // good file there is nothing to put back, and an answer on the port shows that the server
        // really serves.
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] { return readWholeFile(config + ".last-good") == good && answersHttp(port); },
            tessel_test::scaled(std::chrono::milliseconds(90000))))
            << "the first server serves and its file is kept\n"
            << readWholeFile(m_log) << readWholeFile(m_out);
        struct stat copy;
        // lstat does not follow links, so this also shows that the copy is a file of its own. A
        // link to the configuration would change along with it and be no way back.
        ASSERT_EQ(0, lstat((config + ".last-good").c_str(), &copy));
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        EXPECT_EQ(0600u, copy.st_mode & 07777) << "the copy is as private as the file";
        const std::vector<int> first = startedServers(readWholeFile(m_log));
        ASSERT_EQ(1u, first.size()) << readWholeFile(m_log);

        // Behind the server's back; then a restart.
        const std::string refused = c.refused(port);
        {
            // The inner block closes the stream, and so writes out its buffer, before the signal
            // below makes the supervisor start a server that reads the file.
            std::ofstream out(config, std::ios::binary | std::ios::trunc);
            out << refused;
        }
        // Goes to the server, not to the supervisor, which therefore sees its server end and
        // starts the next one, now with the changed file.
        ASSERT_EQ(0, kill(first[0], SIGTERM));

        const std::string restored = "Server ended with '" + std::to_string(c.code) + "' before it served (" +
                                     c.reason + "): put back " + config + " from " + config +
                                     ".last-good, the file of the last start that served; the file it could not "
                                     "start with is kept as " +
                                     config + ".failed\n";
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                // One snapshot of the log for all the searches, so that they judge the same
                // moment. The three starts looked for are the first server, the one that failed
                // and the one that came back.
                const std::string log = readWholeFile(m_log);
                // A supervisor that gave up has nothing more to show.
                return (log.find(restored) != std::string::npos && startedServers(log).size() >= 3 &&
                        answersHttp(port)) ||
                       log.find(", not restarting it\n") != std::string::npos;
            },
            tessel_test::scaled(std::chrono::milliseconds(120000))))
            << readWholeFile(m_log) << readWholeFile(m_out);
        const std::string log = readWholeFile(m_log);
        ASSERT_NE(std::string::npos, log.find(restored)) << log;
        const std::vector<int> servers = startedServers(log);
        EXPECT_EQ(3u, servers.size()) << log;
        const size_t refusal = log.find("Server exited with '" + std::to_string(c.code) + "'\n");
        EXPECT_NE(std::string::npos, refusal) << log;
        // The exit must be logged before the file is put back, so that the log reads in the order
        // of cause and effect.
        EXPECT_LT(refusal, log.find(restored)) << log;
        EXPECT_EQ(0, kill(m_pid, 0)) << "the supervisor still runs";
        EXPECT_EQ(0, kill(servers.back(), 0)) << "the server that came back runs";
        EXPECT_EQ(good, readWholeFile(config));
        struct stat back;
        // The file put back has to match in content, mode and owner; a restored copy with wider
        // permissions would expose what the original kept private.
        ASSERT_EQ(0, lstat(config.c_str(), &back));
        EXPECT_EQ(0600u, back.st_mode & 07777);
        EXPECT_EQ(0u, back.st_uid);
        // The refused file is kept byte for byte, so whoever changed it can still see what went
        // wrong.
        EXPECT_EQ(refused, readWholeFile(config + ".failed"));

        ASSERT_EQ(0, kill(m_pid, SIGTERM));
        const ProcessResult ended = waitForSupervisor(tessel_test::scaled(std::chrono::milliseconds(30000)));
        EXPECT_FALSE(ended.timedOut);
        EXPECT_EQ(0, ended.exitCode);
    }
}

} // namespace
