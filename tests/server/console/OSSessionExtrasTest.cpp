// The process-level helpers beside the console view: the home folder of the
// console user and the notification of the console user through the
// notifier program of the command table.

#include "OSSession.h"
#include "StandinConsoleUser.h"

#include "KivOSCmd.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

/// Console view over a stand-in state folder of the test's own; HOME is put
/// back as it was afterwards.
class HomeFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* home = std::getenv("HOME"))
            m_savedHome = std::string(home);
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(m_dir.path()));
        OSSession::resetForTest();
    }
    void TearDown() override
    {
        if (m_savedHome)
            ::setenv("HOME", m_savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    void setConsole(const ConsoleUserRecord& record)
    {
        StandinConsoleUser::writeState(m_dir.path(), record);
        OSSession::checkCurrentSessionState();
    }

    static std::string home()
    {
        const char* value = std::getenv("HOME");
        return value ? value : "<unset>";
    }

    tessel_test::TempDir m_dir;
    std::optional<std::string> m_savedHome;
};

/// A user database entry other than root with a home folder, as found here.
bool someAccount(std::string& name, std::string& dir)
{
    setpwent();
    bool found = false;
    while (struct passwd* entry = getpwent())
    {
        if (entry->pw_uid == 0 || !entry->pw_dir || entry->pw_dir[0] == '\0')
            continue;
        const std::string candidate = entry->pw_name;
        if (candidate == "loginwindow" || candidate == "root")
            continue;
        name = candidate;
        dir = entry->pw_dir;
        found = true;
        break;
    }
    endpwent();
    return found;
}

} // namespace

TEST_F(HomeFolder, ConsoleUserWithAnAccountSetsHome)
{
    std::string user;
    std::string dir;
    ASSERT_TRUE(someAccount(user, dir)) << "no user account other than root here";
    const std::string before = "/tdx-home-before-" + std::to_string(getpid());
    ASSERT_NE(before, dir);
    ::setenv("HOME", before.c_str(), 1);
    setConsole(StandinConsoleUser::recordFor(user, "Some Body", 4321));
    ASSERT_EQ(OSSession::getConsoleUser(), user);

    tessel_test::LogCapture capture("debug");
    EXPECT_EQ(setHomeFolder(), dir);
    EXPECT_EQ(home(), dir);
    EXPECT_TRUE(capture.channel().contains("Setting ${HOME} to " + dir));
}

TEST_F(HomeFolder, NobodyOrAUserWithoutAccountLeavesHomeAlone)
{
    struct Case
    {
        const char* what;
        ConsoleUserRecord record;
        const char* consoleUser;
    };
    const std::string stranger = "tdx-no-account-" + std::to_string(getpid());
    ASSERT_EQ(getpwnam(stranger.c_str()), nullptr);
    const Case cases[] = {
        {"login window", StandinConsoleUser::recordFor("", "", 0), ""},
        {"root on the console counts as nobody", StandinConsoleUser::recordFor("root", "System Administrator", 0), ""},
        {"a name the user database does not know", StandinConsoleUser::recordFor(stranger, "Nobody Known", 5123),
         stranger.c_str()},
    };
    const std::string before = "/tdx-home-unchanged-" + std::to_string(getpid());
    for (const Case& c : cases)
    {
        ::setenv("HOME", before.c_str(), 1);
        setConsole(c.record);
        ASSERT_EQ(OSSession::getConsoleUser(), c.consoleUser) << c.what;
        tessel_test::LogCapture capture("trace");
        EXPECT_EQ(setHomeFolder(), "") << c.what;
        EXPECT_EQ(home(), before) << c.what;
        EXPECT_FALSE(capture.channel().contains("Setting ${HOME}")) << c.what;
    }
}

TEST_F(HomeFolder, FollowsTheConsoleUserAfterARefresh)
{
    std::string user;
    std::string dir;
    ASSERT_TRUE(someAccount(user, dir)) << "no user account other than root here";
    setConsole(StandinConsoleUser::recordFor(user, "", 4321));
    ASSERT_EQ(setHomeFolder(), dir);

    // The user logs out: HOME keeps the last user's folder.
    setConsole(StandinConsoleUser::recordFor("", "", 0));
    EXPECT_EQ(setHomeFolder(), "");
    EXPECT_EQ(home(), dir);
}

namespace {

const char* const kBundleArgs = "[-a][/Applications/tessel-desk.app][--args][--notification]";

/// A folder holding a stand-in "open" that appends one line per run to
/// "record": whether the previous run was still alive when this one started,
/// its own process id, then each argument in brackets. A text containing
/// "slow" makes it stay alive (as itself, through exec) until killed.
class NotifierFolder
{
public:
    NotifierFolder()
    {
        const std::string dir = m_dir.path();
        const std::string script = "#!/bin/sh\n"
                                   "last='" +
                                   dir +
                                   "/last.pid'\n"
                                   "if [ ! -f \"$last\" ]; then prev=first\n"
                                   "elif kill -0 \"$(cat \"$last\")\" 2>/dev/null; then prev=alive\n"
                                   "else prev=gone; fi\n"
                                   "echo $$ > \"$last\"\n"
                                   "line=\"$prev|$$|\"\n"
                                   "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
                                   "printf '%s\\n' \"$line\" >> '" +
                                   dir +
                                   "/record'\n"
                                   "case \"$5\" in *slow*) exec sleep 300;; esac\n";
        ::mkdir(bin().c_str(), 0755);
        m_dir.write("bin/open", script);
        ::chmod(m_dir.file("bin/open").c_str(), 0755);
    }

    std::string bin() const { return m_dir.file("bin"); }
    std::string record() const { return m_dir.file("record"); }
    std::vector<std::string> lines() const { return readLines(record()); }
    bool waitForLines(std::size_t count) const
    {
        return tessel_test::waitUntil([&] { return lines().size() >= count; }, std::chrono::seconds(20));
    }

private:
    tessel_test::TempDir m_dir;
};

/// Parts of one record line: previous-run state, process id, arguments.
struct NotifierRun
{
    std::string previous;
    int pid = 0;
    std::string args;
};

NotifierRun parseRun(const std::string& line)
{
    NotifierRun run;
    const std::size_t first = line.find('|');
    const std::size_t second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return run;
    run.previous = line.substr(0, first);
    run.pid = std::atoi(line.substr(first + 1, second - first - 1).c_str());
    run.args = line.substr(second + 1);
    return run;
}

bool processGone(int pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

/// The command table searches the notifier folder first for the test's length.
class NotifierIntegration : public ::testing::Test
{
protected:
    void SetUp() override { setExtraCommandFolder(m_notifier.bin()); }
    void TearDown() override
    {
        for (int pid : m_sleepers)
            ::kill(pid, SIGKILL);
        setExtraCommandFolder("");
    }

    NotifierFolder m_notifier;
    std::vector<int> m_sleepers;
};

} // namespace

TEST_F(NotifierIntegration, RunsTheNotifierWithTheBundleArgumentsAndTheText)
{
    ASSERT_TRUE(initializeNotifications());
    EXPECT_EQ(getCommandPath(OSCMD_OPEN), m_notifier.bin() + "/open");

    // Passed as one argument, never through a shell: blanks, quotes, "$" and "*" stay as they are.
    const std::string text = "USB device 'Key \"board\" 1' connected: $HOME *";
    notifySessionOwner(text);
    ASSERT_TRUE(m_notifier.waitForLines(1));
    // The first notifier has ended before the second comes; that one starts normally.
    notifySessionOwner("Alice is controlling your screen");
    ASSERT_TRUE(m_notifier.waitForLines(2));

    const std::vector<std::string> lines = m_notifier.lines();
    ASSERT_EQ(lines.size(), 2u);
    const NotifierRun first = parseRun(lines[0]);
    const NotifierRun second = parseRun(lines[1]);
    EXPECT_EQ(first.args, std::string(kBundleArgs) + "[" + text + "]");
    EXPECT_EQ(second.args, std::string(kBundleArgs) + "[Alice is controlling your screen]");
    EXPECT_NE(first.pid, second.pid);
    EXPECT_EQ(second.previous, "gone");
}

TEST_F(NotifierIntegration, StillRunningNotifierIsKilledBeforeTheNextStarts)
{
    ASSERT_TRUE(initializeNotifications());
    notifySessionOwner("slow first notice");
    ASSERT_TRUE(m_notifier.waitForLines(1));
    const NotifierRun first = parseRun(m_notifier.lines()[0]);
    ASSERT_GT(first.pid, 0);
    m_sleepers.push_back(first.pid);
    // notifySessionOwner does not wait for the notifier: it is still there.
    ASSERT_EQ(::kill(first.pid, 0), 0) << "the slow notifier should still run";

    notifySessionOwner("second notice");
    // Killed and waited for inside the call, so it is gone (not even a zombie) on return.
    if (processGone(first.pid))
        m_sleepers.clear(); // reaped: its id may belong to someone else soon
    else
        ADD_FAILURE() << "the still-running notifier " << first.pid << " was not killed and waited for";
    ASSERT_TRUE(m_notifier.waitForLines(2));

    const NotifierRun second = parseRun(m_notifier.lines()[1]);
    EXPECT_EQ(second.previous, "gone") << "the first notifier was still alive when the second started";
    EXPECT_EQ(second.args, std::string(kBundleArgs) + "[second notice]");
}

TEST_F(NotifierIntegration, ANotifierThatEndsIsReapedBeforeTheNextNotification)
{
    ASSERT_TRUE(initializeNotifications());
    notifySessionOwner("quick notice");
    ASSERT_TRUE(m_notifier.waitForLines(1));
    const NotifierRun run = parseRun(m_notifier.lines()[0]);
    ASSERT_GT(run.pid, 0);
    // An ended child that nobody reaps still answers kill(pid, 0) (a zombie).
    EXPECT_TRUE(tessel_test::waitUntil([&] { return processGone(run.pid); }, std::chrono::seconds(20)))
        << "the ended notifier " << run.pid << " stays a zombie";
    // The next notification starts normally after it.
    notifySessionOwner("next notice");
    ASSERT_TRUE(m_notifier.waitForLines(2));
    EXPECT_EQ(parseRun(m_notifier.lines()[1]).previous, "gone");
}

namespace {

// Exit codes of the child of NoNotifierFound.
constexpr int kChildDone = 0;
constexpr int kChildNoNamespace = 3;
constexpr int kChildFailed = 4;

/// In a private mount namespace, hides every "open" the command table would
/// find, then notifies without a notifier, then with one. Writes one
/// "key=value" line per observation to report.
[[noreturn]] void noNotifierChild(const std::string& blank, const std::string& bin, const std::string& reportPath)
{
    std::ofstream report(reportPath);
    try
    {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kChildNoNamespace);
        std::vector<std::string> folders;
        for (int i = 0; osPathList[i][0] != '\0'; ++i)
            folders.push_back(osPathList[i]);
        if (!gAppPath.empty())
            folders.push_back(gAppPath.back() == '/' ? gAppPath : gAppPath + "/");
        for (const std::string& folder : folders)
        {
            const std::string candidate = folder + "open";
            if (::access(candidate.c_str(), X_OK) == 0 &&
                ::mount(blank.c_str(), candidate.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(kChildNoNamespace);
        }
        setExtraCommandFolder("");
        report << "path=" << getCommandPath(OSCMD_OPEN) << "\n";
        report << "found=" << initializeNotifications() << "\n";
        for (int i = 0; i < 2; ++i)
        {
            std::string outcome = "returned";
            try
            {
                notifySessionOwner("nobody sees this");
            }
            catch (const Poco::Exception& e)
            {
                outcome = "launch-exception " + e.displayText();
            }
            report << "call" << i << "=" << outcome << "\n";
        }
        setExtraCommandFolder(bin);
        report << "foundLater=" << initializeNotifications() << "\n";
        notifySessionOwner("after the notifier appeared");
        report.flush();
        _exit(kChildDone);
    }
    catch (const std::exception& e)
    {
        report << "unexpected exception: " << e.what() << "\n";
        report.flush();
        _exit(kChildFailed);
    }
    catch (...)
    {
        report << "unexpected exception\n";
        report.flush();
        _exit(kChildFailed);
    }
}

} // namespace

TEST_F(NotifierIntegration, NoNotifierFoundHarmsNothing)
{
    if (geteuid() != 0)
        TESSEL_SKIP("hiding the system's \"open\" needs root for a private mount namespace");
    tessel_test::TempDir work;
    const std::string blank = work.write("blank", "");
    ::chmod(blank.c_str(), 0644);
    const std::string reportPath = work.file("report");

    // The forked child inherits the notifier handle of this process, whose
    // process it cannot wait for. Leave behind a notifier that has ended and
    // been reaped here, so that the child finds it gone, as any caller does
    // with an ended notifier.
    ASSERT_TRUE(initializeNotifications());
    notifySessionOwner("before the fork");
    ASSERT_TRUE(m_notifier.waitForLines(1));
    const int previous = parseRun(m_notifier.lines()[0]).pid;
    ASSERT_GT(previous, 0);
    int previousStatus = 0;
    ASSERT_EQ(::waitpid(previous, &previousStatus, 0), previous);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        noNotifierChild(blank, m_notifier.bin(), reportPath);

    int status = 0;
    const bool ended =
        tessel_test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "a notification without notifier hung (lock kept?)";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died from a signal";
    if (WEXITSTATUS(status) == kChildNoNamespace)
        TESSEL_SKIP("no private mount namespace here (unshare/mount refused)");
    ASSERT_EQ(WEXITSTATUS(status), kChildDone) << testing::PrintToString(readLines(reportPath));

    std::ostringstream all;
    for (const std::string& line : readLines(reportPath))
        all << line << "\n";
    const std::string text = all.str();
    EXPECT_NE(text.find("path=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("found=0\n"), std::string::npos) << text;
    // Without a notifier the call must neither hang nor leave its lock taken: the
    // second call comes back too, and a notifier found later gets the next text.
    // POCO forks before it execs on Linux, so an empty program path shows as the
    // child's exit status rather than as a launch exception; either is fine,
    // anything else ends the child with kChildFailed.
    for (const char* call : {"call0=", "call1="})
    {
        const std::size_t at = text.find(call);
        ASSERT_NE(at, std::string::npos) << call << " missing: " << text;
        const std::string outcome = text.substr(at + std::strlen(call), text.find('\n', at) - at - std::strlen(call));
        EXPECT_TRUE(outcome == "returned" || outcome.rfind("launch-exception ", 0) == 0) << call << outcome;
    }
    EXPECT_NE(text.find("foundLater=1\n"), std::string::npos) << text;
    ASSERT_TRUE(m_notifier.waitForLines(2));
    const std::vector<std::string> lines = m_notifier.lines();
    ASSERT_EQ(lines.size(), 2u) << "nothing but the later text reached a notifier";
    EXPECT_EQ(parseRun(lines[1]).args, std::string(kBundleArgs) + "[after the notifier appeared]");
}
