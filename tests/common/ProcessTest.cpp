// Process queries against real processes: renamed copies of /bin/sleep,
// found by their executable's file name in /proc.

#include "KivExternalCmd.h"
#include "KivOSCmd.h"
#include "KivProcess.h"

#include "LinuxProcessTable.h"
#include "TestSupport.h"

#include <Poco/File.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

using tessel_test::LogCapture;
using tessel_test::TempDir;
using tessel_test::waitUntil;

namespace {

// Gives the resolved path of the running program from the /proc/self/exe link, or an empty string
// when the link cannot be read.
std::string ownExecutable()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero and reports the length instead, so the string is built
    // from pointer and length. A failure gives -1, which must not reach the cast to size_t.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The fields are counted from the last closing parenthesis, as the name may hold parentheses
// itself. In "1234 (odd) name) (x) R 9 1 1" that one follows the x, so R is the state and 9 the
// parent. Text without a closing parenthesis, or cut off before the parent field, gives -1.
TEST(LinuxProcessTable, ParentPidIsReadAfterTheLastParenthesis)
{
    const struct
    {
        const char* stat;
        int parent;
    } rows[] = {
        {"1234 (sleep) S 77 1234 1234 0 -1", 77},
        {"1234 (odd) name) (x) R 9 1 1", 9}, // the name may hold ")" and blanks
        {"1234 (a b c) Z 1 0 0", 1},
        {"no parenthesis here", -1},
        {"1234 (cut", -1},
        {"1234 (x) S", -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kiv::LinuxProcessTable::parentPidFromStat(row.stat), row.parent) << row.stat;
}

// Linux appends the mark to the /proc exe link once the file is unlinked. It is cut only behind a
// path: text that is nothing but the mark comes back unchanged.
TEST(LinuxProcessTable, RemovedExecutableMarkIsStripped)
{
    EXPECT_EQ(kiv::LinuxProcessTable::stripDeleted("/tmp/x/vhusbdosx (deleted)"), "/tmp/x/vhusbdosx");
    EXPECT_EQ(kiv::LinuxProcessTable::stripDeleted("/usr/bin/sleep"), "/usr/bin/sleep");
    EXPECT_EQ(kiv::LinuxProcessTable::stripDeleted(" (deleted)"), " (deleted)");
}

// The test looks for its own process, because getppid and the exe link give the expected parent
// and path independently of the table. The pids 0 and -5 name no process and yield an empty path
// and a parent of -1.
TEST(LinuxProcessTable, SnapshotHoldsThisProcess)
{
    kiv::LinuxProcessTable table;
    std::vector<kiv::ProcessEntry> entries;
    ASSERT_EQ(table.snapshot(entries), 0);
    bool found = false;
    for (const auto& entry : entries)
    {
        if (entry.pid != static_cast<int>(::getpid()))
            continue;
        found = true;
        EXPECT_EQ(entry.parentPid, static_cast<int>(::getppid()));
        EXPECT_EQ(entry.executablePath, ownExecutable());
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(table.executablePath(0), "");
    EXPECT_EQ(table.parentPid(-5), -1);
}

TEST(Process, SnapshotRecords)
{
    // The callee allocates the array and the caller owns it, hence the std::free at the end.
    kiv::kinfo_proc* list = nullptr;
    unsigned long count = 0;
    ASSERT_EQ(kiv::getBSDProcessList(&list, &count), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_GT(count, 1u);
    bool self = false;
    for (unsigned long i = 0; i < count; ++i)
    {
        if (list[i].kp_proc.p_pid == static_cast<int>(::getpid()))
        {
            self = true;
            EXPECT_EQ(list[i].kp_eproc.e_ppid, static_cast<int>(::getppid()));
        }
    }
    EXPECT_TRUE(self);
    std::free(list);
}

/// Renamed copies of /bin/sleep, started from a temp folder allowed for the
/// test. The names carry this process's id so that parallel runs of the
/// suite never see each other's copies.
class ProcessIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // gAppPath is global and outlives the test, so the old value is kept for TearDown.
        m_savedAppPath = kiv::gAppPath;
        kiv::gAppPath = m_tools.path() + "/";
        kiv::setExtraCommandFolder(m_tools.path());
        m_name = "vhusbdosx-" + std::to_string(::getpid());
        // The short name is a prefix of the long one, such as vhusbdosx-500 and vhusbdosx-5002, so
        // a prefix or substring match would confuse the two.
        m_longName = m_name + "2";
        Poco::File("/bin/sleep").copyTo(m_tools.file(m_name));
        Poco::File("/bin/sleep").copyTo(m_tools.file(m_longName));
        ::chmod(m_tools.file(m_name).c_str(), 0755);
        ::chmod(m_tools.file(m_longName).c_str(), 0755);
    }
    void TearDown() override
    {
        // The runners are destroyed while the folder settings they were started under still hold;
        // only then are the global values put back.
        m_runners.clear();
        kiv::setExtraCommandFolder("");
        kiv::gAppPath = m_savedAppPath;
    }

    // Starts one copy and returns its pid, or 0 when the pipe could not be opened, so callers
    // check for a value above 0. The argument 60 lets the copy sleep for a minute, longer than a
    // test needs it. The runner stays in m_runners, whose back() is therefore the copy started
    // last.
    int start(const std::string& name)
    {
        m_runners.push_back(std::make_unique<kiv::KivExternalCmd>());
        if (m_runners.back()->openPipe("test", m_tools.file(name), {"60"}, nullptr, false) == nullptr)
            return 0;
        return m_runners.back()->pid();
    }

    TempDir m_tools;
    std::string m_savedAppPath;
    std::string m_name;
    std::string m_longName;
    std::vector<std::unique_ptr<kiv::KivExternalCmd>> m_runners;
};

TEST_F(ProcessIntegration, LongerNameContainingTheNameDoesNotMatch)
{
    // The long name runs alone first. A search for the short name must then give 0, the result for
    // "not found", although the short name is contained in the running one.
    const int longPid = start(m_longName);
    ASSERT_GT(longPid, 0);
    EXPECT_EQ(kiv::getPID(m_name, -1), 0);
    EXPECT_FALSE(kiv::isRunning(m_name, false));
    EXPECT_EQ(kiv::getPID(m_longName, -1), longPid);
    EXPECT_TRUE(kiv::isRunning(m_longName, false));

    const int pid = start(m_name);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kiv::getPID(m_name, -1), pid);
    EXPECT_EQ(kiv::getPID(m_longName, -1), longPid);
}

TEST_F(ProcessIntegration, NameGivenAsPathMatchesByItsLastComponent)
{
    const int pid = start(m_name);
    ASSERT_GT(pid, 0);
    // Only the last path component is compared, so this folder need not exist and need not be the
    // one the copy was started from.
    EXPECT_EQ(kiv::getPID("/Applications/VirtualHere.app/Contents/MacOS/" + m_name, -1), pid);
    EXPECT_EQ(kiv::getPID(m_tools.file(m_name), -1), pid);
    EXPECT_EQ(kiv::getPID("VHUSBDOSX-" + std::to_string(::getpid()), -1), 0); // case counts
}

TEST_F(ProcessIntegration, IndexSelectsAmongMatchesInTableOrder)
{
    const int first = start(m_name);
    const int second = start(m_name);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // A near match joins the table and must not take up an index: with two true matches, index 2
    // still gives 0.
    start(m_longName);
    const int at0 = kiv::getPID(m_name, 0);
    const int at1 = kiv::getPID(m_name, 1);
    // Compared as sets because the order of the table need not be the order of the starts. Index
    // -1 means the first match, the same as index 0.
    EXPECT_EQ((std::set<int>{at0, at1}), (std::set<int>{first, second}));
    EXPECT_EQ(kiv::getPID(m_name, -1), at0);
    EXPECT_EQ(kiv::getPID(m_name, 2), 0);
}

TEST_F(ProcessIntegration, RemovedExecutableStillMatches)
{
    const int pid = start(m_name);
    ASSERT_GT(pid, 0);
    // The process keeps running without its file, but its exe link now ends in the removal mark.
    // The match works only if that mark is stripped before the names are compared.
    ASSERT_EQ(::unlink(m_tools.file(m_name).c_str()), 0);
    EXPECT_EQ(kiv::getPID(m_name, -1), pid);
}

TEST_F(ProcessIntegration, NeverFindsItself)
{
    const std::string self = ownExecutable();
    const int found = kiv::getPID(self, -1);
    EXPECT_NE(found, static_cast<int>(::getpid()));
    if (found != 0)
    { // another run of a program of the same name
        // The path can be empty when that other process ended between the two calls, in which case
        // there is nothing to compare.
        const std::string other = kiv::LinuxProcessTable().executablePath(found);
        if (!other.empty())
        {
            // The substrings start at the last slash, so just the file names are compared and the
            // folders may differ.
            EXPECT_EQ(other.substr(other.rfind('/')), self.substr(self.rfind('/')));
        }
    }
}

TEST_F(ProcessIntegration, RunningAndSignals)
{
    const int pid = start(m_name);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(kiv::isRunning(pid));
    EXPECT_TRUE(kiv::terminateProcess(m_name));
    m_runners.back()->waitForExit();
    // Reaped: gone from the table.
    m_runners.back()->exitCmd();
    EXPECT_FALSE(kiv::isRunning(pid));
    EXPECT_FALSE(kiv::isRunning(m_name, false));

    LogCapture capture("information");
    EXPECT_FALSE(kiv::terminateProcess(m_name)); // nothing found: no message
    EXPECT_TRUE(capture.channel().lines().empty());

    const int other = start(m_name);
    ASSERT_GT(other, 0);
    EXPECT_TRUE(kiv::killProcess(other));
    int status = 0;
    // Waiting here, and not through the runner, yields the raw status that tells which signal
    // ended the child. It also reaps the child, so the pid is gone and both signalling calls below
    // must return false.
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(kiv::killProcess(other));
    EXPECT_FALSE(kiv::terminateProcess(other));

    const int third = start(m_name);
    ASSERT_GT(third, 0);
    EXPECT_TRUE(kiv::terminateProcess(third));
    ASSERT_EQ(::waitpid(third, &status, 0), third);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(ProcessIntegration, TraceNamesTheFoundProcess)
{
    const int pid = start(m_name);
    ASSERT_GT(pid, 0);
    LogCapture capture("trace");
    EXPECT_EQ(kiv::getPID(m_name, -1), pid);
    // The trace line carries the full path of the executable found, not the bare name that was
    // searched for.
    EXPECT_TRUE(capture.channel().contains("Found process " + std::to_string(pid) + " " + m_tools.file(m_name)));
}

TEST_F(ProcessIntegration, ListMarksMatchesAndItself)
{
    const int pid = start(m_name);
    const int longPid = start(m_longName);
    ASSERT_GT(pid, 0);
    ASSERT_GT(longPid, 0);
    LogCapture capture("debug");
    kiv::listProcesses(m_name);
    EXPECT_TRUE(
        capture.channel().contains("Found process " + std::to_string(pid) + " " + m_tools.file(m_name) + " (*)"));
    // A process that does not match is listed too, with nothing but a blank after its path; the
    // check below makes sure that no mark follows it.
    EXPECT_TRUE(
        capture.channel().contains("Found process " + std::to_string(longPid) + " " + m_tools.file(m_longName) + " "));
    EXPECT_FALSE(capture.channel().contains(m_tools.file(m_longName) + " (*"));

    capture.channel().clear();
    // The search itself leaves out the calling process, but the list shows it and adds "Me" to the
    // mark.
    kiv::listProcesses(ownExecutable());
    EXPECT_TRUE(
        capture.channel().contains("Found process " + std::to_string(::getpid()) + " " + ownExecutable() + " (*, Me)"));

    // Below debug nothing is written.
    capture.setLevel("information");
    capture.channel().clear();
    kiv::listProcesses(m_name);
    EXPECT_TRUE(capture.channel().lines().empty());
}

// Each case runs in a child of the test that changes its own user ids.
int elevatedInChild(uid_t real, uid_t effective)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Groups and group ids are dropped before the user ids, since a process that has given up
        // root may no longer change them. The saved user id follows the effective one. Exit code 2
        // reports a failed setup, apart from 0 and 1 for the answer, and _exit keeps the child
        // from running the parent's exit handlers.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(real, effective, effective) != 0)
            ::_exit(2);
        ::_exit(kiv::isProcessElevated() ? 1 : 0);
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal gives -1, which equals none of the
    // expected answers.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(ProcessElevationIntegration, RootInEitherUserId)
{
    // Only root may switch to arbitrary user ids, so the children could not set up their cases
    // otherwise.
    if (::geteuid() != 0 || ::getuid() != 0)
        TESSEL_SKIP("needs to run as root");
    EXPECT_TRUE(kiv::isProcessElevated());
    EXPECT_EQ(elevatedInChild(65534, 65534), 0); // an ordinary user
    EXPECT_EQ(elevatedInChild(65534, 0), 1);     // a set-user-id root program
    EXPECT_EQ(elevatedInChild(0, 65534), 1);     // root that lowered its effective id
}

} // namespace

TEST(Process, GroupAndBroadcastPidsAreNeverSignalled)
{
    // In a child of its own process group, so that a wrong kill(0, ...) ends
    // the child, not the test run. (-1 is not tried: a fault there would
    // signal every process of the machine.)
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child becomes leader of a new group, which limits kill(0, ...) to the child alone.
        setpgid(0, 0);
        // With the default action restored, a SIGTERM ends the child and WIFEXITED turns false in
        // the parent, even if the test run had been started with the signal ignored.
        signal(SIGTERM, SIG_DFL);
        const bool any = kiv::terminateProcess(0) || kiv::killProcess(0);
        _exit(any ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was signalled";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a non-positive pid was accepted";
}
