// A notice to the console user, as the server sends it ("open -a
// /Applications/tessel-desk.app --args --notification <text>"), run for real:
// the bundle's open stand-in starts the launcher as the console user (the
// system's "nobody" here), and the launcher hands the text to the desktop's
// notification service on that user's session bus: a private dbus-daemon
// with a recording service, both run as that user. Without a bus the text
// only reaches the launcher log.

#include "ServiceTestBundle.h"
#include "TestDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

const char* const kConsoleUser = "nobody";

class NotificationIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const passwd* user = getpwnam(kConsoleUser);
        ASSERT_NE(user, nullptr) << "the system has no user " << kConsoleUser;
        m_uid = static_cast<int>(user->pw_uid);
        m_bundle.install(TESSEL_OPEN_TOOL, "MacOS/open");
        // The console user of the stand-in state; the launcher, running as
        // that user, writes its log and its record into these folders.
        std::ofstream(m_bundle.standinDir() + "/console-user")
            << "name=" << kConsoleUser << "\nsession=console=1;user=" << kConsoleUser << ";uid=" << m_uid << "\n";
        for (const std::string& folder : {m_bundle.logDir(), m_bundle.standinDir()})
            ASSERT_EQ(0, chown(folder.c_str(), user->pw_uid, user->pw_gid)) << folder;
        m_busDir = m_bundle.temp().file("bus");
        ASSERT_EQ(0, mkdir(m_busDir.c_str(), 0700));
        ASSERT_EQ(0, chown(m_busDir.c_str(), user->pw_uid, user->pw_gid));
    }

    void TearDown() override
    {
        for (pid_t pid : m_children)
        {
            ::kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }

    /// The user's session bus and the recording notification service on it,
    /// both as the console user; the bus address.
    std::string startSessionBusWithRecorder()
    {
        const std::string socket = m_busDir + "/bus";
        const std::string address = "unix:path=" + socket;
        m_children.push_back(m_bundle.spawn(
            "/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + address}, {},
            m_busDir + "/daemon.txt", m_uid));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return tessel_test::fileExists(socket); }, 10s))
            << readWholeFile(m_busDir + "/daemon.txt");
        m_children.push_back(m_bundle.spawn("/usr/bin/python3", {TESSEL_NOTIFICATION_RECORDER, recordFile(), m_busDir + "/ready"},
                                            {{"DBUS_SESSION_BUS_ADDRESS", address}, {"HOME", m_busDir}},
                                            m_busDir + "/recorder.txt", m_uid));
        EXPECT_TRUE(tessel_test::waitUntil([&] { return tessel_test::fileExists(m_busDir + "/ready"); }, 20s))
            << readWholeFile(m_busDir + "/recorder.txt");
        return address;
    }

    std::string recordFile() const { return m_busDir + "/notifications.jsonl"; }
    std::string launcherLog() const { return readWholeFile(m_bundle.logDir() + "/tessel-desk-audio.log"); }

    /// The server's call of the open tool for a notice.
    tessel_test::ProcessResult notify(const std::string& text, const std::string& busAddress) const
    {
        return m_bundle.runProgram(m_bundle.macos() + "/open",
                                   {"-a", "/Applications/tessel-desk.app", "--args", "--notification", text},
                                   {{"DBUS_SESSION_BUS_ADDRESS", busAddress}, {"DISPLAY", ""}});
    }

    TestBundle m_bundle;
    int m_uid = -1;
    std::string m_busDir;
    std::vector<pid_t> m_children;
};

} // namespace

TEST_F(NotificationIntegration, ANoticeReachesTheDesktopsNotificationServiceAsTheConsoleUser)
{
    const std::string address = startSessionBusWithRecorder();
    // Quotes, a backslash and a number stay as they are.
    const std::vector<std::string> texts = {"Alice is viewing your screen",
                                            "Bob 'the \"admin\"' \\ is accessing your computer 42"};
    for (const std::string& text : texts)
    {
        const tessel_test::ProcessResult opened = notify(text, address);
        ASSERT_TRUE(opened.exited) << opened.out;
        EXPECT_EQ(0, opened.exitCode) << opened.out;
    }
    ASSERT_TRUE(tessel_test::waitUntil(
        [&] { return tessel_test::splitText(readWholeFile(recordFile()), '\n').size() >= texts.size(); }, 20s))
        << "recorded: " << readWholeFile(recordFile()) << "\nlauncher log: " << launcherLog();
    // The notifications may arrive in either order: each launcher is a
    // process of its own.
    const std::string recorded = readWholeFile(recordFile());
    EXPECT_NE(recorded.find("{\"app\": \"tessel-desk\", \"summary\": \"Tessel Desk\", \"body\": \"Alice is viewing "
                            "your screen\", \"uid\": " +
                            std::to_string(m_uid) + "}\n"),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("\"body\": \"Bob 'the \\\"admin\\\"' \\\\ is accessing your computer 42\", \"uid\": " +
                            std::to_string(m_uid) + "}\n"),
              std::string::npos)
        << recorded;
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] { return launcherLog().find("Notification shown on the desktop\n") != std::string::npos; }, 10s))
        << launcherLog();
    EXPECT_NE(launcherLog().find(":II: Notification \"Tessel Desk\": Alice is viewing your screen\n"),
              std::string::npos);
    // The stand-in's record of what was asked of open.
    EXPECT_NE(readWholeFile(m_bundle.standinDir() + "/open.log")
                  .find("-a /Applications/tessel-desk.app --args --notification Alice is viewing your screen\n"),
              std::string::npos);
}

TEST_F(NotificationIntegration, WithoutASessionBusTheNoticeGoesToTheLauncherLog)
{
    const tessel_test::ProcessResult opened = notify("Alice is viewing your screen", "");
    ASSERT_TRUE(opened.exited) << opened.out;
    EXPECT_EQ(0, opened.exitCode) << opened.out;
    EXPECT_TRUE(tessel_test::waitUntil(
        [&] {
            return launcherLog().find("No desktop notification service, notification only logged\n") !=
                   std::string::npos;
        },
        10s))
        << launcherLog();
    EXPECT_NE(launcherLog().find(":II: Notification \"Tessel Desk\": Alice is viewing your screen\n"),
              std::string::npos)
        << launcherLog();
    // Written by the launcher as the console user.
    struct stat st;
    ASSERT_EQ(0, stat((m_bundle.logDir() + "/tessel-desk-audio.log").c_str(), &st));
    EXPECT_EQ(static_cast<int>(st.st_uid), m_uid);
}

TEST_F(NotificationIntegration, OnlyThisApplicationIsOpened)
{
    for (const char* app : {"/Applications/Other.app", "tessel-desk-other.app"})
    {
        const tessel_test::ProcessResult opened =
            m_bundle.runProgram(m_bundle.macos() + "/open", {"-a", app, "--args", "--notification", "x"});
        ASSERT_TRUE(opened.exited);
        EXPECT_EQ(1, opened.exitCode) << app;
        EXPECT_NE(opened.out.find(std::string("Unable to find application named '") + app + "'"), std::string::npos)
            << opened.out;
    }
}
