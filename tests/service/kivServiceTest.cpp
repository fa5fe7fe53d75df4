// Running the server: the argument vector handed to the server, and the
// supervisor run for real (launcher, service library and the stand-in server
// library whose runs exit with scripted codes after scripted times).

#include "kivService.h"
#include "ServiceTestBundle.h"
#include "kivGlobals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

std::vector<std::string> vectorOf(char** vector)
{
    std::vector<std::string> items;
    for (char** entry = vector; *entry != nullptr; ++entry)
        items.push_back(*entry);
    return items;
}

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
        int count = -1;
        char** vector = buildServerArguments("prog", args.data(), static_cast<int>(args.size()), &count);
        EXPECT_EQ(c.expected, vectorOf(vector));
        EXPECT_EQ(static_cast<int>(c.expected.size()), count);
        EXPECT_EQ(nullptr, vector[count]);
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
    long long startMs = 0;
    int pid = 0;
    int guids = 0;
    int serviceMarks = 0;
    std::vector<std::string> args;
};

class ServiceSupervisorIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            return;
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        m_record = m_bundle.temp().file("record.txt");
        m_log = m_bundle.temp().file("service.log");
        m_out = m_bundle.temp().file("supervisor.out");
    }

    void TearDown() override
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            TestBundle::wait(m_pid, m_out, std::chrono::milliseconds(5000));
        }
        for (const ServerRun& run : runs())
            kill(run.pid, SIGKILL);
    }

    void startSupervisor(const std::string& script, const std::string& delay,
                         const std::vector<std::string>& extraArgs = {}, bool timed = false)
    {
        std::map<std::string, std::string> env = {{"TESSEL_FAKE_SERVER_RECORD", m_record},
                                                  {"TESSEL_FAKE_SERVER_SCRIPT", script}};
        if (timed)
        {
            // A leak check at every server exit takes up to seconds under
            // load and would blur the pauses being measured.
            const char* options = std::getenv("ASAN_OPTIONS");
            env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        }
        std::vector<std::string> args = {"--service", "run", "--restart-delay",    delay,
                                         "--logfile", m_log, "--service-loglevel", "debug"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_pid = m_bundle.spawn(m_bundle.launcher(), args, env, m_out);
        ASSERT_GT(m_pid, 0);
    }

    std::vector<ServerRun> runs() const
    {
        std::vector<ServerRun> result;
        for (const auto& line : tessel_test::splitText(readWholeFile(m_record), '\n'))
        {
            const auto fields = tessel_test::splitText(line, '\t');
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
    ASSERT_TRUE(waitForRuns(5, std::chrono::milliseconds(40000))) << readWholeFile(m_log);
    const std::vector<ServerRun> started = runs();
    const long long durations[] = {2500, 2500, 0, 0};
    const long long lowest[] = {0, 1950, 3950, 1950};
    const long long highest[] = {1500, 3400, 5400, 3400};
    for (int i = 0; i < 4; ++i)
    {
        const long long pause = started[i + 1].startMs - started[i].startMs - durations[i];
        EXPECT_GE(pause, lowest[i]) << "after run " << i;
        EXPECT_LE(pause, highest[i]) << "after run " << i;
    }
    for (size_t i = 0; i < started.size(); ++i)
    {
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
    for (size_t at = serverLog.find("Service: Starting server\n\n"); at != std::string::npos;
         at = serverLog.find("Service: Starting server\n\n", at + 1))
        ++marks;
    EXPECT_EQ(started.size(), marks) << serverLog;
}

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
    ASSERT_EQ(0, kill(server, 0));

    // The supervisor forks without exec, so it must be single-threaded.
    const std::string status = readWholeFile("/proc/" + std::to_string(m_pid) + "/status");
    EXPECT_NE(std::string::npos, status.find("\nThreads:\t1\n")) << status;

    ASSERT_EQ(0, kill(m_pid, SIGTERM));
    const ProcessResult ended = TestBundle::wait(m_pid, m_out, std::chrono::milliseconds(10000));
    m_pid = -1;
    EXPECT_FALSE(ended.timedOut);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(0, ended.exitCode);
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

} // namespace
