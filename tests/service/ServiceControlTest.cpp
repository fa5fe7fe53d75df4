// Service control: the status word over real processes of a copy of the test
// bundle (launcher, service library, fake server library), and start, stop,
// stop-all and restart through the launchctl stand-in. The test process is a
// child subreaper and names itself as launchd, so detached daemons become its
// children.

#include "ServiceTestBundle.h"
#include "TestSupport.h"

#include "kivMacOSSupport.h"
#include "kivService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/prctl.h>

using tessel_test::ProcessResult;
using tessel_test::TestBundle;

namespace {

// The fake server's script for a server that runs until it is signalled.
const char* const kForever = "0:100000000";

// A bundle with everything the service control needs.
class ServiceBundle : public TestBundle
{
public:
    ServiceBundle()
    {
        mkdir((root() + "/Contents/Resources").c_str(), 0755);
        install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        install(TESSEL_LAUNCHCTL, "MacOS/launchctl");
        install(TESSEL_OPEN_TOOL, "MacOS/open");
        install(TESSEL_LAUNCH_LIST, "Resources/com.quillworks.tessel-desk.plist", 0644);
        std::ofstream(standinDir() + "/launchd-pid") << getpid() << '\n';
    }

    /// The pids of this bundle's running processes (zombies have no
    /// executable any more and are left out).
    std::vector<int> processes() const
    {
        std::vector<kiv::ProcessEntry> list;
        size_t count = 0;
        GetBSDProcessList(list, count);
        std::vector<int> pids;
        for (const auto& entry : list)
        {
            if (entry.executablePath == launcher())
                pids.push_back(entry.pid);
        }
        return pids;
    }

    void killAll() const
    {
        for (int pid : processes())
            kill(pid, SIGKILL);
    }
};

// Reaps every ended child (the subreaper inherits the detached daemons).
void reapChildren()
{
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0)
    {
    }
}

class ServiceControlIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            return;
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        m_bundle = std::make_unique<ServiceBundle>();
        // The in-process queries look at this bundle and its stand-in state.
        setenv("TESSEL_APP_ROOT", m_bundle->root().c_str(), 1);
        setenv("TESSEL_STANDIN_DIR", m_bundle->standinDir().c_str(), 1);
    }

    void TearDown() override
    {
        for (const auto& bundle : {m_bundle.get(), m_other.get()})
        {
            if (bundle == nullptr)
                continue;
            bundle->killAll();
            tessel_test::waitUntil(
                [&] {
                    reapChildren();
                    return bundle->processes().empty();
                },
                std::chrono::milliseconds(10000));
        }
        for (pid_t pid : m_helpers)
            kill(pid, SIGKILL);
        reapChildren();
        unsetenv("TESSEL_APP_ROOT");
        unsetenv("TESSEL_STANDIN_DIR");
    }

    /// A supervisor started by the named launchd (this process). script:
    /// the fake server's runs ("" waits for a signal; "1:0" ends at once and
    /// the long restart delay leaves the daemon alone between runs).
    pid_t startDaemon(const ServiceBundle& bundle, const std::string& script)
    {
        const pid_t pid = bundle.spawn(bundle.launcher(), {"--service", "run", "--restart-delay", "600"},
                                       {{"TESSEL_FAKE_SERVER_SCRIPT", script.empty() ? kForever : script}},
                                       bundle.temp().file("daemon-" + std::to_string(++m_spawned) + ".out"));
        m_helpers.push_back(pid);
        return pid;
    }

    /// A server in the foreground started by a shell, not by launchd.
    pid_t startOtherServer(const ServiceBundle& bundle)
    {
        const pid_t pid = bundle.spawn("/bin/sh", {"-c", "\"$0\" --foreground; exit 0", bundle.launcher()},
                                       {{"TESSEL_FAKE_SERVER_SCRIPT", kForever}},
                                       bundle.temp().file("other-" + std::to_string(++m_spawned) + ".out"));
        m_helpers.push_back(pid);
        return pid;
    }

    bool statusBecomes(int word)
    {
        int last = -1;
        const bool reached = tessel_test::waitUntil(
            [&] {
                last = checkServiceStatus();
                return last == word;
            },
            std::chrono::milliseconds(15000));
        if (!reached)
            ADD_FAILURE() << "status word " << last << ", expected " << word;
        return reached;
    }

    /// Runs "--service command"; out holds the run's service log.
    ProcessResult service(const std::string& command)
    {
        std::ofstream(log(), std::ios::trunc).flush();
        ProcessResult result = m_bundle->run({"--service", command, "--logfile", log(), "--service-loglevel", "debug"},
                                             {{"TESSEL_FAKE_SERVER_SCRIPT", kForever}});
        result.out += tessel_test::readWholeFile(log());
        return result;
    }

    std::string log() const { return m_bundle->temp().file("service.log"); }

    std::unique_ptr<ServiceBundle> m_bundle;
    std::unique_ptr<ServiceBundle> m_other;
    std::vector<pid_t> m_helpers;
    int m_spawned = 0;
};

TEST_F(ServiceControlIntegration, StatusWordFollowsTheProcessesOfThisBundle)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service processes must run as root");
    // Nothing runs.
    EXPECT_EQ(checkServiceStatus(), 2);
    int word = 0;
    EXPECT_FALSE(getServiceStatus(&word));

    // A copy of the bundle elsewhere, running a whole service, is ignored.
    m_other = std::make_unique<ServiceBundle>();
    startDaemon(*m_other, "");
    ASSERT_TRUE(
        tessel_test::waitUntil([&] { return m_other->processes().size() == 2; }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(checkServiceStatus(), 2);

    // A daemon between two server runs.
    const pid_t idle = startDaemon(*m_bundle, "1:0");
    ASSERT_TRUE(statusBecomes(72));
    EXPECT_FALSE(getServiceStatus(&word));
    EXPECT_EQ(word, 72);

    // A second daemon sets flag 16.
    const pid_t second = startDaemon(*m_bundle, "1:0");
    ASSERT_TRUE(statusBecomes(72 + 16));
    kill(second, SIGKILL);
    kill(idle, SIGKILL);
    reapChildren();
    ASSERT_TRUE(statusBecomes(2));

    // A daemon with its server: the service runs.
    startDaemon(*m_bundle, "");
    ASSERT_TRUE(statusBecomes(1));
    EXPECT_TRUE(getServiceStatus(&word));

    // A server that a process other than launchd started: flag 64. Only the
    // five low bits decide whether the service runs, so it still does.
    startOtherServer(*m_bundle);
    ASSERT_TRUE(statusBecomes(1 + 64));
    EXPECT_TRUE(getServiceStatus(&word));
    EXPECT_EQ(word, 1 + 64);
}

TEST_F(ServiceControlIntegration, StartStatusRestartAndStopThroughTheStandIn)
{
    if (geteuid() != 0)
        TESSEL_SKIP("service start and stop need root");
    ProcessResult start = service("start");
    EXPECT_EQ(start.exitCode, 0) << start.out;
    EXPECT_NE(start.out.find("Service is running"), std::string::npos) << start.out;
    EXPECT_NE(start.out.find("Executing 'launchctl load -w " + m_bundle->root() +
                             "/Contents/Resources/com.quillworks.tessel-desk.plist'"),
              std::string::npos)
        << start.out;
    const std::vector<int> first = m_bundle->processes();
    ASSERT_EQ(first.size(), 2u);
    // The daemon, a child of launchd, runs in a session of its own.
    for (int pid : first)
    {
        kiv::ProcessEntry entry;
        ASSERT_TRUE(kiv::ProcessTable::create()->processInfo(pid, entry));
        if (entry.parentPid == static_cast<int>(getpid()))
        {
            EXPECT_NE(getsid(pid), getsid(0));
        }
    }

    ProcessResult status = service("status");
    EXPECT_EQ(status.exitCode, 0) << status.out;
    EXPECT_NE(status.out.find("Service is running"), std::string::npos);

    ProcessResult restart = service("restart");
    EXPECT_EQ(restart.exitCode, 0) << restart.out;
    EXPECT_NE(restart.out.find("Service is stopped"), std::string::npos) << restart.out;
    const std::vector<int> second = m_bundle->processes();
    ASSERT_EQ(second.size(), 2u);
    for (int pid : second)
        EXPECT_EQ(std::count(first.begin(), first.end(), pid), 0) << "process " << pid << " survived the restart";

    ProcessResult stop = service("stop");
    EXPECT_EQ(stop.exitCode, 0) << stop.out;
    EXPECT_NE(stop.out.find("Service is stopped"), std::string::npos) << stop.out;
    EXPECT_TRUE(m_bundle->processes().empty());

    ProcessResult down = service("status");
    EXPECT_EQ(down.exitCode, 255);
    EXPECT_NE(down.out.find("Service down\n"), std::string::npos) << down.out;
}

// launchd gives its jobs default signal actions: a start from under nohup or
// from a script's background job must not leave the daemon deaf to SIGHUP and
// SIGINT.
TEST_F(ServiceControlIntegration, TheDaemonStartsWithDefaultSignalsWhateverTheStartIgnored)
{
    if (geteuid() != 0)
        TESSEL_SKIP("service start and stop need root");
    std::ofstream(log(), std::ios::trunc).flush();
    const std::string outFile = m_bundle->temp().file("start-ignoring.out");
    const pid_t pid = m_bundle->spawn(m_bundle->launcher(), {"--service", "start", "--logfile", log()},
                                      {{"TESSEL_FAKE_SERVER_SCRIPT", kForever}}, outFile, -1,
                                      {SIGHUP, SIGINT, SIGQUIT});
    ProcessResult start = TestBundle::wait(pid, outFile, std::chrono::milliseconds(30000));
    ASSERT_EQ(start.exitCode, 0) << start.out << tessel_test::readWholeFile(log());
    const std::vector<int> running = m_bundle->processes();
    ASSERT_EQ(running.size(), 2u);
    const unsigned long long deaf = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1));
    for (int process : running)
        EXPECT_EQ(tessel_test::signalMask(process, "SigIgn") & deaf, 0ULL) << "process " << process;
    // A hang-up of the daemon now ends the service.
    for (int process : running)
    {
        kiv::ProcessEntry entry;
        if (kiv::ProcessTable::create()->processInfo(process, entry) && entry.parentPid == static_cast<int>(getpid()))
            kill(process, SIGHUP);
    }
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            reapChildren();
            return m_bundle->processes().empty();
        },
        std::chrono::milliseconds(15000)));
}

TEST_F(ServiceControlIntegration, FailingStandInFailsStartAndStopStillKills)
{
    if (geteuid() != 0)
        TESSEL_SKIP("service start and stop need root");
    std::ofstream(m_bundle->standinDir() + "/launchctl") << "fail=load\n";
    ProcessResult start = service("start");
    EXPECT_EQ(start.exitCode, 255) << start.out;
    EXPECT_NE(start.out.find("Couldn't execute launchctl"), std::string::npos) << start.out;
    EXPECT_TRUE(m_bundle->processes().empty());

    std::ofstream(m_bundle->standinDir() + "/launchctl") << "fail=unload\n";
    startDaemon(*m_bundle, "");
    ASSERT_TRUE(statusBecomes(1));
    ProcessResult stop = service("stop");
    EXPECT_EQ(stop.exitCode, 255) << stop.out;
    EXPECT_NE(stop.out.find("Couldn't execute launchctl"), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("Failed to stop service"), std::string::npos) << stop.out;
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            reapChildren();
            return m_bundle->processes().empty();
        },
        std::chrono::milliseconds(10000)));
}

TEST_F(ServiceControlIntegration, StopAllAlsoEndsAdditionalServers)
{
    if (geteuid() != 0)
        TESSEL_SKIP("service stop needs root");
    ProcessResult start = service("start");
    ASSERT_EQ(start.exitCode, 0) << start.out;
    startOtherServer(*m_bundle);
    ASSERT_TRUE(statusBecomes(1 + 64));

    // A plain stop leaves the additional server; the service itself is down.
    ProcessResult stop = service("stop");
    EXPECT_EQ(stop.exitCode, 0) << stop.out;
    EXPECT_EQ(m_bundle->processes().size(), 1u);

    ProcessResult stopAll = service("stop-all");
    EXPECT_EQ(stopAll.exitCode, 0) << stopAll.out;
    EXPECT_NE(stopAll.out.find("Terminating process"), std::string::npos) << stopAll.out;
    EXPECT_TRUE(m_bundle->processes().empty());
}

TEST_F(ServiceControlIntegration, NonRootStatusWorksAndStartIsRefused)
{
    if (geteuid() != 0)
        TESSEL_SKIP("needs root to run a child as another user");
    chmod(m_bundle->temp().path().c_str(), 0755);
    const int nobody = 65534;
    const std::string logFile = m_bundle->temp().file("nobody.log");
    std::ofstream(logFile).flush();
    ASSERT_EQ(chown(logFile.c_str(), nobody, nobody), 0);
    ProcessResult start = m_bundle->run({"--service", "start", "--logfile", logFile}, {}, nobody);
    start.out += tessel_test::readWholeFile(logFile);
    EXPECT_EQ(start.exitCode, 255) << start.out;
    EXPECT_NE(start.out.find("Can't start service without elevated privileges"), std::string::npos) << start.out;
    ProcessResult status = m_bundle->run({"--service", "status", "--logfile", logFile}, {}, nobody);
    status.out += tessel_test::readWholeFile(logFile);
    EXPECT_EQ(status.exitCode, 255) << status.out;
    EXPECT_NE(status.out.find("Service down"), std::string::npos) << status.out;
}

TEST(ServiceArgumentArea, OnlyTheServiceArgumentFollowedByRunCounts)
{
    using namespace std::string_literals;
    struct Row
    {
        std::string area;
        bool service;
    };
    const Row rows[] = {
        {"/x/tessel-desk\0--service\0run\0"s, true},
        {"/x/tessel-desk\0--service\0\x01\x02run\0"s, true},
        {"/x/tessel-desk\0--service\0status\0"s, false},
        {"/x/tessel-desk\0--service-loglevel\0run\0"s, false},
        {"/x/tessel-desk\0--foreground\0"s, false},
        {"/x/tessel-desk\0--service"s, false},
        {""s, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isServiceArgumentArea(row.area), row.service) << row.area;
}

} // namespace
