// The console-session view over the stand-in console-user source, the
// console-user decision rules, the monitor thread's reactions and the
// account-name pipeline.

#include "OSSession.h"
#include "OSSessionMonitorThread.h"
#include "StandinConsoleUser.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include "KivProcess.h"

#include <Poco/File.h>
#include <Poco/Process.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kiv;

namespace {

/// Points the console view at a stand-in state folder of the test's own.
class ConsoleFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The console view is static state shared by the whole test program, so the source is
        // swapped first and the view reset afterwards. The first getter of a test then reads this
        // folder and not a user remembered from an earlier test. The view takes ownership of the
        // source through the unique_ptr.
        OSSession::setConsoleUserSource(std::make_unique<StandinConsoleUser>(m_dir.path()));
        OSSession::resetForTest();
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the source reading m_dir is replaced
        // while that folder object is still alive.
        OSSession::setConsoleUserSource(nullptr);
        OSSession::resetForTest();
    }

    // Stores the record together with the code that the next read shall report, which lets a test
    // play a failing store as well as a good read.
    void set(const ConsoleUserRecord& record, int result = ConsoleUser::OK)
    {
        StandinConsoleUser::writeState(m_dir.path(), record, result);
    }
    // An empty user name stands for the login window in these tests. The default id is nonzero
    // because the decision rules refuse a session with user id 0.
    void setUser(const std::string& user, const std::string& longName = "", int uid = 4242)
    {
        set(StandinConsoleUser::recordFor(user, longName, uid));
    }

    // GoogleTest builds a new fixture object for each test, so state written by one test is not
    // seen by the next.
    tessel_test::TempDir m_dir;
};

// One row of the decision table. The user field is compared only when expected is 1, which is why
// the refused rows can leave it null.
struct ConsoleCase
{
    const char* what;
    ConsoleUserRecord record;
    int expected;
    const char* user;
};

// A null pointer means the field is absent and an empty string means it is present but empty:
// session(true, "alice", "", true, 501) has a long name, of length zero. The uid is stored even
// when hasUid is false, so a reader has to look at the flag first.
ConsoleSessionInfo session(bool onConsole, const char* user, const char* longName, bool hasUid, int uid)
{
    ConsoleSessionInfo info;
    info.onConsole = onConsole;
    info.hasUserName = user != nullptr;
    info.userName = user ? user : "";
    info.hasLongUserName = longName != nullptr;
    info.longUserName = longName ? longName : "";
    info.hasUserID = hasUid;
    info.userID = uid;
    return info;
}

// Keeps two situations apart that both have no sessions: a list that exists but is empty, and no
// list at all (hasSessionInfo false). A null name clears hasName in the same way.
ConsoleUserRecord record(const char* name, std::vector<ConsoleSessionInfo> sessions, bool hasSessionInfo = true)
{
    ConsoleUserRecord r;
    r.hasName = name != nullptr;
    r.name = name ? name : "";
    r.hasSessionInfo = hasSessionInfo;
    r.sessions = std::move(sessions);
    return r;
}

} // namespace

TEST_F(ConsoleFixture, ConsoleUserDecisionRules)
{
    // The refused rows break the good first row in different places: the record's name, the
    // session list, the console flag, the session's own user name or the id. The console flag
    // picks the session, not its position: with alice off the console and bob on it, the answer is
    // bob. A missing id is no refusal in itself, since it can be looked up by name; the unknown
    // user fails because that lookup finds nothing.
    const ConsoleCase cases[] = {
        {"a user on the console", record("alice", {session(true, "alice", "Alice A", true, 501)}), 1, "alice"},
        {"root by name", record("root", {session(true, "alice", "Alice A", true, 501)}), 0, nullptr},
        {"login window by name", record("loginwindow", {session(true, "alice", "", true, 501)}), 0, nullptr},
        {"no name", record(nullptr, {session(true, "alice", "", true, 501)}), 0, nullptr},
        {"no session list", record("alice", {}, false), 0, nullptr},
        {"no session on the console (switch in progress)",
         record("alice", {session(false, "alice", "", true, 501), session(false, "bob", "", true, 502)}), 0, nullptr},
        {"second session on the console",
         record("bob", {session(false, "alice", "", true, 501), session(true, "bob", "Bob B", true, 502)}), 1, "bob"},
        {"session user root", record("alice", {session(true, "root", "", true, 501)}), 0, nullptr},
        {"session user login window", record("alice", {session(true, "loginwindow", "", true, 501)}), 0, nullptr},
        {"user id 0", record("alice", {session(true, "alice", "", true, 0)}), 0, nullptr},
        {"no user id, unknown user", record("tdx-no-such-user", {session(true, "tdx-no-such-user", "", false, 0)}), 0,
         nullptr},
        {"no user id, known user", record("nobody", {session(true, "nobody", "", false, 0)}), 1, "nobody"},
    };
    for (const auto& c : cases)
    {
        set(c.record);
        char user[64];
        char account[64];
        int uid = -1;
        const int result = getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid);
        EXPECT_EQ(result, c.expected) << c.what;
        if (c.expected == 1)
        {
            EXPECT_STREQ(user, c.user) << c.what;
            EXPECT_NE(uid, 0) << c.what;
        }
    }
    // The table checks only that the id is not 0. Here the exact number is compared with the user
    // database, and uid starts at 0 so that a call which left it alone would fail.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    set(record("nobody", {session(true, "nobody", "", false, 0)}));
    char user[64];
    char account[64];
    int uid = 0;
    ASSERT_EQ(getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid), 1);
    EXPECT_EQ(uid, static_cast<int>(nobody->pw_uid)) << "the id comes from the user database";
}

TEST_F(ConsoleFixture, BuffersAreCutAndStoreFailuresSetTheErrorNumber)
{
    set(record("alexandra", {session(true, "alexandra", "Alexandra Longname", true, 777)}));
    // The sizes include the terminating zero: five bytes hold "alex" out of "alexandra", and eight
    // hold "Alexand" out of "Alexandra Longname". A cut name still counts as success, and the id
    // is delivered in full.
    char user[5];
    char account[8];
    int uid = 0;
    EXPECT_EQ(getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid), 1);
    EXPECT_STREQ(user, "alex");
    EXPECT_STREQ(account, "Alexand");
    EXPECT_EQ(uid, 777);

    set(ConsoleUserRecord(), ConsoleUser::KEY_UNAVAILABLE);
    // The return value 0 is the same as for "nobody on the console". Only g_macUserSessionErrno
    // tells a failed read from an empty console: 2 for the missing key, 1 for the missing store.
    EXPECT_EQ(getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid), 0);
    EXPECT_EQ(g_macUserSessionErrno, 2);
    set(ConsoleUserRecord(), ConsoleUser::STORE_UNAVAILABLE);
    EXPECT_EQ(getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid), 0);
    EXPECT_EQ(g_macUserSessionErrno, 1);
    // The first call left 777 here, so a 0 proves that the failing calls overwrite the id and a
    // caller cannot go on with a stale one.
    EXPECT_EQ(uid, 0);
    // A good read afterwards does not clear it.
    setUser("alice");
    EXPECT_EQ(getCurrentConsoleUserName(user, sizeof(user), account, sizeof(account), &uid), 1);
    EXPECT_EQ(g_macUserSessionErrno, 1);
    // The error number is a process-wide variable that a good read leaves as it is, so the test
    // puts it back by hand for whatever runs next.
    g_macUserSessionErrno = 0;
}

TEST_F(ConsoleFixture, ViewRefreshesOnceByItselfThenFollowsRefreshes)
{
    setUser("alice", "Alice Liddell", 501);
    // Before any refresh the view is a user session of nobody known.
    EXPECT_TRUE(OSSession::isUserSession());
    EXPECT_EQ(OSSession::getConsoleUser(), "alice") << "the first getter refreshes";
    EXPECT_EQ(OSSession::getConsoleUserAccountName(), "Alice Liddell");
    EXPECT_EQ(OSSession::getCurrentUserID(), 501);
    EXPECT_FALSE(OSSession::needsQuartzDisplay());
    // Either the short or the long name matches, and the comparison is case-sensitive. The empty
    // name matches nobody as long as a user is logged in; at the login window further down this
    // turns round.
    EXPECT_TRUE(OSSession::isConsoleUser("alice"));
    EXPECT_TRUE(OSSession::isConsoleUser("Alice Liddell"));
    EXPECT_FALSE(OSSession::isConsoleUser("ALICE"));
    EXPECT_FALSE(OSSession::isConsoleUser(""));

    // Getters do not refresh again: the change shows only after a refresh.
    setUser("bob", "Bob Builder", 502);
    EXPECT_EQ(OSSession::getConsoleUser(), "alice");
    EXPECT_TRUE(OSSession::checkCurrentSessionState());
    EXPECT_EQ(OSSession::getConsoleUser(), "bob");

    // The same user with a new long name keeps the stored long name.
    setUser("bob", "Robert Builder", 502);
    OSSession::checkCurrentSessionState();
    EXPECT_EQ(OSSession::getConsoleUserAccountName(), "Bob Builder");

    // Login window: names empty, only the empty name matches.
    setUser("");
    OSSession::checkCurrentSessionState();
    EXPECT_TRUE(OSSession::isLoginSession());
    EXPECT_TRUE(OSSession::needsQuartzDisplay());
    EXPECT_EQ(OSSession::getConsoleUser(), "");
    EXPECT_EQ(OSSession::getConsoleUserAccountName(), "");
    EXPECT_TRUE(OSSession::isConsoleUser(""));
    EXPECT_FALSE(OSSession::isConsoleUser("bob"));
    // Both strings start filled, so the empty results below prove that a refused call clears its
    // outputs and does not merely leave them alone.
    std::string user = "x";
    std::string account = "y";
    EXPECT_FALSE(OSSession::getActiveUser(user, account));
    EXPECT_EQ(user, "");
    EXPECT_EQ(account, "");
}

TEST_F(ConsoleFixture, ActiveUserWithStoredLongName)
{
    setUser("carol", "Carol Danvers", 503);
    // The refresh comes first so that the long name is already stored when getActiveUser asks for
    // the account name.
    OSSession::checkCurrentSessionState();
    std::string user;
    std::string account;
    EXPECT_TRUE(OSSession::getActiveUser(user, account));
    EXPECT_EQ(user, "carol");
    EXPECT_EQ(account, "Carol Danvers");
}

// Running out of descriptors must read as "cannot tell now", not as an empty console. Otherwise a
// busy process would take its own shortage for a logout. The view has to keep alice, the last user
// it read successfully.
TEST_F(ConsoleFixture, NoFileDescriptorLeftIsNoLogout)
{
    setUser("alice", "Alice Liddell", 501);
    ASSERT_TRUE(OSSession::checkCurrentSessionState());
    ASSERT_EQ(OSSession::getConsoleUser(), "alice");
    tessel_test::TempDir sockets;
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // A plain file named X7 takes the place of the socket of display :7, since its owner is what
    // counts here. Giving it to nobody needs the right to change a file's owner, normally root.
    const std::string socket = sockets.write("X7", "");
    ASSERT_EQ(chown(socket.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // A fresh process: an earlier test's user lookups may have left the user
    // database open in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program again and runs this test from its top, so the child
    // repeats the setup above and the lowered limit stays out of the parent. dup returns the
    // lowest free number: with 0 to 4 in use that is 5, and a limit of 5 allows no number above 4.
    // The exit code is a sum of bits: 1 for the direct read, 2 for the display lookup, 4 for the
    // view, so 5 means the first and the last failed.
    EXPECT_EXIT(
        {
            // One read while descriptors are free: UBSan checks a member
            // call's dynamic type once per type, and that check itself needs
            // a descriptor.
            StandinConsoleUser reader(m_dir.path());
            ConsoleUserRecord warm;
            reader.read(warm);
            // From here on every open fails with EMFILE: all descriptors
            // below the limit are taken.
            const int lowest = ::dup(0);
            ::close(lowest);
            struct rlimit limit = {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(lowest);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            int failed = 0;
            ConsoleUserRecord record;
            if (reader.read(record) != ConsoleUser::NOT_NOW)
                failed |= 1;
            bool notNow = false;
            StandinConsoleUser::fromXDisplay(":7", sockets.path(), &notNow);
            if (!notNow)
                failed |= 2;
            OSSession::checkCurrentSessionState();
            if (OSSession::isLoginSession() || OSSession::getConsoleUser() != "alice")
                failed |= 4;
            std::fprintf(stderr, "failed %d\n", failed);
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "failed 0");
}

TEST(ConsoleStringClean, Table)
{
    // The text ends at the first line break, and quotes and surrounding blanks go. For "'
    // Spaced'\n" the blanks lie inside the quotes, so they must still be trimmed once the quotes
    // are gone.
    const std::pair<const char*, const char*> rows[] = {
        {" Test Person\n", "Test Person"},
        {"'Quoted Name'", "Quoted Name"},
        {"'  Spaced'\n", "Spaced"},
        {"no line break", "no line break"},
        {"first\nsecond", "first"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cleanMacOSConsoleStringChar(row.first), row.second) << "'" << row.first << "'";
    EXPECT_EQ(cleanMacOSConsoleStringChar(nullptr), "");
    // Nothing in this input can be trimmed, so the length of the result shows the cut alone: 9000
    // bytes go in and the last 808 are dropped.
    const std::string huge(9000, 'a');
    EXPECT_EQ(cleanMacOSConsoleStringChar(huge.c_str()).size(), 8192u) << "only the first 8192 bytes count";
}

TEST(StandinConsoleUser, XDisplaySocketOwnerIsTheConsoleUser)
{
    tessel_test::TempDir dir;
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string socket = dir.write("X7", "");
    ASSERT_EQ(chown(socket.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    // The display number selects the file: ":7.0" loses its screen part and leads to X7. The
    // file's owner id is then turned into a name through the user database and reported as the
    // single session on the console.
    const ConsoleUserRecord owner = StandinConsoleUser::fromXDisplay(":7.0", dir.path());
    ASSERT_TRUE(owner.hasName);
    EXPECT_EQ(owner.name, "nobody");
    ASSERT_EQ(owner.sessions.size(), 1u);
    EXPECT_TRUE(owner.sessions[0].onConsole);
    EXPECT_EQ(owner.sessions[0].userID, static_cast<int>(nobody->pw_uid));

    // X7 still exists during these three calls. A display on another host is therefore refused for
    // its host part and not for lack of a file.
    EXPECT_TRUE(StandinConsoleUser::fromXDisplay(":8", dir.path()).sessions.empty()) << "no socket: nobody";
    EXPECT_TRUE(StandinConsoleUser::fromXDisplay("otherhost:7", dir.path()).sessions.empty());
    EXPECT_TRUE(StandinConsoleUser::fromXDisplay("", dir.path()).sessions.empty());
}

TEST(StandinConsoleUser, StateFileWrittenByAnotherProcess)
{
    tessel_test::TempDir dir;
    // Another process writes the state by hand, as an outside test driver would.
    const std::string command = "printf 'error=0\\nname=dave\\nsession=console=0;user=eve;uid=600\\n"
                                "session=console=1;user=dave;long=Dave Bowman;uid=601\\n' > '" +
                                dir.path() + "/console-user'";
    // The shell's printf turns the \n sequences into line breaks. The file holds one key per line,
    // with a session's fields joined by semicolons, and the order of the session lines is the
    // order in the record.
    ASSERT_EQ(std::system(command.c_str()), 0);
    StandinConsoleUser source(dir.path());
    ConsoleUserRecord r;
    ASSERT_EQ(source.read(r), ConsoleUser::OK);
    EXPECT_EQ(r.name, "dave");
    ASSERT_EQ(r.sessions.size(), 2u);
    EXPECT_FALSE(r.sessions[0].onConsole);
    // Eve's line has no long= field, which reads as absent and not as an empty long name.
    EXPECT_FALSE(r.sessions[0].hasLongUserName);
    EXPECT_EQ(r.sessions[1].longUserName, "Dave Bowman");
    EXPECT_EQ(r.sessions[1].userID, 601);

    // The environment variable names the folder when none is given.
    ASSERT_EQ(setenv("TESSEL_STANDIN_DIR", dir.path().c_str(), 1), 0);
    // The variable has to be set before this object is built without a folder. It is removed again
    // below, so that later tests in this process do not pick up this folder.
    StandinConsoleUser fromEnv;
    ConsoleUserRecord viaEnv;
    EXPECT_EQ(fromEnv.read(viaEnv), ConsoleUser::OK);
    EXPECT_EQ(viaEnv.name, "dave");
    unsetenv("TESSEL_STANDIN_DIR");

    // An error line is enough for a failing state. The same source object sees the change, so it
    // reads the file anew on each call.
    ASSERT_EQ(std::system(("printf 'error=2\\n' > '" + dir.path() + "/console-user'").c_str()), 0);
    EXPECT_EQ(source.read(r), ConsoleUser::KEY_UNAVAILABLE);
}

namespace {

// Collects the monitor's callbacks. They arrive on the monitor thread while the test thread polls,
// so every access to the list takes the mutex.
struct Recorder
{
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> events;

    void add(int event, const std::string& user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(event, user);
    }
    // Returns a copy, so the caller can compare the events without holding the lock.
    std::vector<std::pair<int, std::string>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
};

} // namespace

TEST_F(ConsoleFixture, MonitorFollowsLoginSwitchAndLogout)
{
    // The capture must exist before the monitor starts, or the monitor's first message could be
    // logged unseen.
    tessel_test::LogCapture capture("debug");
    setUser("");
    Recorder recorder;
    // The callback refers to recorder, so recorder is declared first and outlives the monitor.
    OSSessionMonitorThread monitor(250, [&](int event, const std::string& user) { recorder.add(event, user); });
    // Waits until the monitor has taken the login window as its starting point. If alice were
    // written earlier, she could become the starting state and no login would be reported.
    ASSERT_TRUE(capture.channel().waitFor("OSXLoginMonitorThread: In login session", std::chrono::seconds(5)));

    setUser("alice", "Alice A", 501);
    // The state file holds one situation at a time, so each change is awaited before the next is
    // written. Otherwise bob could overwrite alice before the monitor had looked.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return recorder.size() >= 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(capture.channel().contains("OSXLoginMonitorThread: User 'alice' logged in.  Checking logged-in users "
                                           "and restart any active video sources"));

    setUser("bob", "Bob B", 502);
    ASSERT_TRUE(tessel_test::waitUntil([&] { return recorder.size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(capture.channel().contains("OSXLoginMonitorThread: User switched from 'alice' to 'bob*."));

    setUser("");
    ASSERT_TRUE(tessel_test::waitUntil([&] { return recorder.size() >= 3; }, std::chrono::seconds(10)));
    EXPECT_TRUE(
        capture.channel().waitFor("OSXLoginMonitorThread: User logged out, restart server", std::chrono::seconds(5)));
    // Nobody calls stopThread here: the monitor puts itself into a stopping state after reporting
    // the logout.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return (monitor.state() & KivThread::THREAD_STOPPING_MASK) != 0; },
                                       std::chrono::seconds(5)));

    // After the logout the monitor no longer reacts.
    setUser("carol", "Carol C", 503);
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 3u);
    // Event 0 carries the name of the user now on the console, for a login and a switch alike;
    // event 1 is the logout and has no name. A switch is thus one event, not a logout followed by
    // a login.
    EXPECT_EQ(events[0], std::make_pair(0, std::string("alice")));
    EXPECT_EQ(events[1], std::make_pair(0, std::string("bob")));
    EXPECT_EQ(events[2], std::make_pair(1, std::string("")));
}

TEST_F(ConsoleFixture, MonitorStartingInAUserSessionIgnoresTheSameUser)
{
    tessel_test::LogCapture capture("debug");
    setUser("alice", "Alice A", 501);
    Recorder recorder;
    {
        OSSessionMonitorThread monitor(250, [&](int event, const std::string& user) { recorder.add(event, user); });
        // Alice must be the monitor's starting user before the state changes, since the starting
        // user is not reported as an event.
        ASSERT_TRUE(capture.channel().waitFor("OSXLoginMonitorThread: In user session, 'alice' is logged in",
                                              std::chrono::seconds(5)));
        // The same user again (with a new long name) is no change.
        setUser("alice", "Alice Renamed", 501);
        setUser("bob", "Bob B", 502);
        ASSERT_TRUE(tessel_test::waitUntil([&] { return recorder.size() >= 1; }, std::chrono::seconds(10)));
        // The monitor is stopped and, at the end of this block, destroyed before the events are
        // counted.
        monitor.stopThread();
    }
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 1u) << "a switch from a user session is one update";
    EXPECT_EQ(events[0], std::make_pair(0, std::string("bob")));
}

TEST(AccountNameIntegration, FingerPipelineGivesTheFullName)
{
    if (geteuid() != 0)
        TESSEL_SKIP("needs root to create a test user");
    if (access("/usr/bin/finger", X_OK) != 0)
        TESSEL_SKIP("the finger program (Debian package finger) is not installed");
    // The process id keeps parallel runs from using the same account name. The remainder limits it
    // to five digits: process 1234567 gives tdxacct34567.
    const std::string user = "tdxacct" + std::to_string(getpid() % 100000);
    // The comment field of an account is a comma-separated list with the full name first, so the
    // expected account name is the part before the commas.
    ASSERT_EQ(std::system(("useradd -M -c 'Tessel Tester,,,' " + user).c_str()), 0);
    // Built only after useradd has succeeded, so a failed creation never deletes an account that
    // was there before. From then on the destructor removes the user on every return from the
    // test, failed assertions included.
    struct Cleanup
    {
        std::string user;
        ~Cleanup() { std::system(("userdel " + user + " 2>/dev/null").c_str()); }
    } cleanup{user};
    std::string account;
    EXPECT_TRUE(getAccountName(user, account));
    EXPECT_EQ(account, "Tessel Tester");

    tessel_test::LogCapture capture("warning");
    // Starts with text so that the empty result shows that a failed lookup clears the output.
    std::string none = "unchanged";
    EXPECT_FALSE(getAccountName("tdx-no-such-user-x", none));
    EXPECT_EQ(none, "");
    EXPECT_TRUE(capture.channel().contains("OSXLogin: No available account name for user 'tdx-no-such-user-x'"));
}

namespace {

// Finds direct children by their parent id in a snapshot of the process table. The list is
// allocated by getBSDProcessList and has to be freed here. A failed listing gives an empty result,
// which the polling callers treat as "not yet".
std::vector<int> childrenOf(int pid)
{
    std::vector<int> result;
    kinfo_proc* list = nullptr;
    unsigned long count = 0;
    if (getBSDProcessList(&list, &count) != 0)
        return result;
    for (unsigned long i = 0; i < count; ++i)
        if (list[i].kp_eproc.e_ppid == pid)
            result.push_back(list[i].kp_proc.p_pid);
    std::free(list);
    return result;
}

} // namespace

TEST(KillProcessGroupIntegration, KillsDirectChildrenOnly)
{
    // parent: sh with two children, one of which has a child of its own.
    Poco::ProcessHandle parent =
        Poco::Process::launch("/bin/sh", {"-c", "sh -c 'sleep 301 & wait' & sleep 300 & wait"});
    // launch returns before the shell has started its two background jobs: the inner sh and sleep
    // 300.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return childrenOf(parent.id()).size() == 2; }, std::chrono::seconds(10)));
    int grandchild = 0;
    // The grandchild, sleep 301, appears later still, once the inner shell has started it, so it
    // needs a wait of its own.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] {
            for (int child : childrenOf(parent.id()))
                for (int g : childrenOf(child))
                    grandchild = g;
            return grandchild != 0;
        },
        std::chrono::seconds(10)));
    killProcessGroup(parent.id());
    // A shell's wait without arguments returns 0 whatever became of the jobs. Exit code 0
    // therefore shows that the parent ended by itself and was not killed along with its children.
    EXPECT_EQ(parent.wait(), 0) << "the parent's wait ends once its children are gone";
    // Signal 0 delivers nothing and only checks that the process exists. The grandchild has lost
    // its parent by now, so the test must end it itself or it would sleep on after the run.
    EXPECT_EQ(::kill(grandchild, 0), 0) << "grandchildren are left alone";
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(::kill(getpid(), 0), 0) << "the caller survives";
}
