// The launcher executable, run for real from a temporary bundle: its own
// options (notification, terminal microphone request, echo-exit-code), the
// search for the service library and the hand-over to it.

#include "kivLauncher.h"
#include "ServiceTestBundle.h"
#include "TestDeadline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

class LauncherIntegration : public ::testing::Test
{
protected:
    // Only the path is chosen here. The fake library creates the file when it first appends to it,
    // so a missing record reads as empty.
    void SetUp() override { m_record = m_bundle.temp().file("service-record.txt"); }

    // The map is taken by value, so the caller's copy stays unchanged. The record path is set last
    // and wins over an entry of the same name in extra.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const
    {
        extra["TESSEL_FAKE_SERVICE_RECORD"] = m_record;
        return extra;
    }

    // The state is a status number, the user's answer and an optional delay in milliseconds, such
    // as "0 granted 10500". In the log, 0 appears as Not Determined, 2 as Denied and 3 as
    // Authorized.
    void setMicrophone(const std::string& state) const
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a launcher starts.
        std::ofstream(m_bundle.standinDir() + "/microphone") << state;
    }

    // The launcher's own log, in the log folder by default.
    std::string launcherLog() const { return readWholeFile(m_bundle.logDir() + "/tessel-desk-audio.log"); }

    TestBundle m_bundle;
    // The library appends and never truncates, so the lines of several runs in one test add up
    // unless the file is unlinked in between.
    std::string m_record;
};

TEST_F(LauncherIntegration, MissingServiceLibraryEndsWithOne)
{
    const ProcessResult result = m_bundle.run({"--foreground"}, env());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(1, result.exitCode);
    // The message names only the MacOS location, although two more are searched.
    EXPECT_EQ("'" + m_bundle.macos() + "/libtessel-desk-service.so' does not exist!\n", result.out);
}

TEST_F(LauncherIntegration, MissingEntryPointEndsWithOne)
{
    // This build exports _mainExport but lacks _setLauncherVersion. The empty record below shows
    // that a library with one of the two missing is not entered at all.
    const std::string path = m_bundle.install(TESSEL_FAKE_SERVICE_NOVERSION, "MacOS/libtessel-desk-service.so");
    const ProcessResult result = m_bundle.run({"--foreground"}, env());
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("Can't find '_setLauncherVersion' in library '" + path + "'\n", result.out);
    EXPECT_TRUE(readWholeFile(m_record).empty()) << "the entry point must not be called";

    // The file now exists, so the search succeeds and the failure comes from opening it, with a
    // message of its own.
    std::ofstream(m_bundle.macos() + "/libtessel-desk-service.so") << "not a library";
    const ProcessResult broken = m_bundle.run({"--foreground"}, env());
    EXPECT_EQ(1, broken.exitCode);
    EXPECT_EQ("Can't open library '" + path + "'\n", broken.out);
}

TEST_F(LauncherIntegration, HandsTheUnchangedCommandLineToTheServiceLibrary)
{
    const std::string path = m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    // The launcher's switches count only as whole arguments: words that hold
    // their names are the service library's.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--service", "run", "--permissions", "video", "--terminal", "x y"},
        {"--pathPrefix=/x';document.title"},
        {"--validate", "/tmp/notification", "--terminal-audio", "--permissions", "audio", "--no-echo-exit-code"},
    };
    for (const std::vector<std::string>& args : commandLines)
    {
        SCOPED_TRACE(args.front() + " " + args.back());
        ::unlink(m_record.c_str());
        const ProcessResult result = m_bundle.run(args, env());
        EXPECT_EQ(7, result.exitCode) << "the service library ends the process";
        // The fake library keeps the version text in memory and writes it together with the main
        // line, so this record also proves that the version call came first. The main line starts
        // with argv[0], the launcher's path, followed by the arguments, each after a tab.
        std::string expected = "version\t14\t0\t0\t0\t" + path + "\nmain\t" + m_bundle.launcher();
        for (const std::string& arg : args)
            expected += "\t" + arg;
        EXPECT_EQ(expected + "\n", readWholeFile(m_record));
    }
    // The third command line holds "/tmp/notification"; matching on part of a word would have
    // shown a notification.
    EXPECT_FALSE(tessel_test::fileExists(m_bundle.standinDir() + "/notifications"));
}

TEST_F(LauncherIntegration, LibraryIsSearchedInMacOSThenFrameworksThenBesideTheProgram)
{
    // Nothing is installed in MacOS, so the search has to move on to its second location.
    const std::string frameworks = m_bundle.install(TESSEL_FAKE_SERVICE, "Frameworks/libtessel-desk-service.so");
    EXPECT_EQ(7, m_bundle.run({}, env()).exitCode);
    // The library path is the last field of the version line; the tab and the newline around it
    // make the match cover the whole field.
    EXPECT_NE(std::string::npos, readWholeFile(m_record).find("\t" + frameworks + "\n"));

    // A program outside a bundle finds the library in its own folder, never
    // in the working folder.
    const std::string folder = m_bundle.temp().file("loose");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    TestBundle::copyFile(TESSEL_LAUNCHER_BINARY, folder + "/tessel-desk", 0755);
    TestBundle::copyFile(TESSEL_FAKE_SERVICE, folder + "/libtessel-desk-service.so", 0755);
    // Without this the record would still hold the lines of the bundle run.
    unlink(m_record.c_str());
    EXPECT_EQ(7, m_bundle.runProgram(folder + "/tessel-desk", {}, env()).exitCode);
    EXPECT_NE(std::string::npos, readWholeFile(m_record).find("\t" + folder + "/libtessel-desk-service.so\n"));
}

TEST_F(LauncherIntegration, RootLoadsOnlyAServiceLibraryThatOthersCannotChange)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the ownership rule applies to root only");
    // Mode 0757 leaves the group without write permission but gives it to others. The test runs as
    // root and so owns the file, which leaves the write bit for others as the reason for the
    // refusal.
    const std::string path = m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so", 0757);
    const ProcessResult result = m_bundle.run({}, env());
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ("Library '" + path + "' is not owned by root or is writable by group or others\n", result.out);
    EXPECT_TRUE(readWholeFile(m_record).empty());
}

TEST_F(LauncherIntegration, NotificationIsShownAndEndsTheLauncher)
{
    // With a loadable library in place, an empty record shows that the launcher chose not to go
    // on, rather than that it could not.
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    const std::string shown = m_bundle.standinDir() + "/notifications";
    EXPECT_EQ(0, m_bundle.run({"--notification", "hello"}, env()).exitCode);
    EXPECT_EQ(0, m_bundle.run({"--title", "T", "--notification", "hi there", "--service", "run"}, env()).exitCode);
    EXPECT_EQ("Tessel Desk\thello\nT\thi there\n", readWholeFile(shown));
    EXPECT_TRUE(readWholeFile(m_record).empty()) << "nothing else is done after a notification";
    EXPECT_NE(std::string::npos, launcherLog().find(":II: Notification \"T\": hi there\n")) << launcherLog();
}

TEST_F(LauncherIntegration, MissingNotificationTextOrTitleEndsWithMinusOne)
{
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    // The cases are a missing text, a missing title after a valid text, and a missing title with
    // no notification asked for. The second must not show "x" before the error is found.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--notification"}, {"--notification", "x", "--title"}, {"--title"}})
    {
        const ProcessResult result = m_bundle.run(args, env());
        // An exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(255, result.exitCode) << args.back();
    }
    EXPECT_FALSE(tessel_test::fileExists(m_bundle.standinDir() + "/notifications"));
    EXPECT_TRUE(readWholeFile(m_record).empty());
}

TEST_F(LauncherIntegration, TerminalAudioRequestEndsTheLauncherWithItsAnswer)
{
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    struct Case
    {
        std::string state;
        int exitCode;
        // The echoed text is the signed code, "-1", where the exit status of the same run reads
        // 255.
        std::string echoed;
        std::string logLine;
    };
    // With status 0 the user's answer decides. With 2 or 3 the status is already settled, so the
    // answer, chosen here to contradict it, must have no effect.
    const std::vector<Case> cases = {
        {"0 granted", 0, "0", "Granted: AuthorizationStatus: Authorized;\n"},
        {"0 rejected", 255, "-1", " AuthorizationStatus: Denied;\n"},
        {"2 granted", 255, "-1", " Initial AuthorizationStatus: Denied\n"},
        {"3 rejected", 0, "0", " Initial AuthorizationStatus: Authorized\n"},
    };
    const std::string echo = m_bundle.temp().file("echo.txt");
    for (const Case& c : cases)
    {
        // The state is set once for both runs. The first may change it, since an answered "0
        // granted" is stored as "3 granted", yet both must end with the same code.
        setMicrophone(c.state);
        const ProcessResult plain = m_bundle.run({"--terminal", "--permissions", "audio"}, env());
        EXPECT_EQ(c.exitCode, plain.exitCode) << c.state;
        EXPECT_TRUE(plain.out.empty()) << plain.out;
        const ProcessResult echoed =
            m_bundle.run({"--terminal", "--permissions", "audio", "--echo-exit-code", echo}, env());
        EXPECT_EQ(c.exitCode, echoed.exitCode) << "echo does not change the code";
        // The four cases share one echo file, so the exact match also shows that old content is
        // replaced. The file gets no newline, while standard output does.
        EXPECT_EQ(c.echoed, readWholeFile(echo)) << c.state;
        EXPECT_NE(std::string::npos, launcherLog().find(c.logLine)) << c.state << "\n" << launcherLog();
    }
    EXPECT_TRUE(readWholeFile(m_record).empty()) << "the service library is not loaded";

    // An argument that begins with a dash is no echo path: the code goes to
    // standard output.
    setMicrophone("0 granted");
    // The word after --echo-exit-code must still count as an option: if it were swallowed as a
    // path, the audio request would be lost.
    const ProcessResult printed = m_bundle.run({"--terminal", "--echo-exit-code", "--permissions", "audio"}, env());
    EXPECT_EQ(0, printed.exitCode);
    EXPECT_EQ("0\n", printed.out);
}

TEST_F(LauncherIntegration, AnAnswerAfterTheTenSecondWaitIsIgnored)
{
    // The user answers half a second (times the scale) after the launcher
    // gave up; the answer is still delivered, while the launcher lets go of
    // the request. The launcher reports the undecided status and nothing
    // after it.
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    // With a scale of 1 this is 10500 ms, half a second past the launcher's ten-second wait.
    const long delay = 10000 + 500L * tessel_test::deadlineScale();
    setMicrophone("0 granted " + std::to_string(delay));
    const ProcessResult result = m_bundle.run({"--terminal", "--permissions", "audio"}, env());
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(255, result.exitCode) << result.out;
    const std::string log = launcherLog();
    const std::string last = " AuthorizationStatus: Not Determined;\n";
    // Without this check a log shorter than the line would make the unsigned subtraction below
    // wrap, and substr would throw.
    ASSERT_GE(log.size(), last.size()) << log;
    EXPECT_EQ(last, log.substr(log.size() - last.size())) << log;
    EXPECT_EQ(std::string::npos, log.find("Audio access granted")) << log;
    // The answer did come: the stand-in remembered it.
    EXPECT_EQ("3 granted " + std::to_string(delay) + "\n",
              readWholeFile(m_bundle.standinDir() + "/microphone"));
}

TEST_F(LauncherIntegration, AllRequestGoesOnIntoTheServiceLibraryWhenGranted)
{
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    setMicrophone("0 granted");
    const std::vector<std::string> args = {"--terminal-permissions", "--permissions", "all"};
    EXPECT_EQ(7, m_bundle.run(args, env()).exitCode);
    EXPECT_NE(std::string::npos, readWholeFile(m_record).find("main\t" + m_bundle.launcher() +
                                                              "\t--terminal-permissions\t--permissions\tall\n"));

    // The granted run has filled the record, which must be empty again for the check after the
    // rejected run.
    unlink(m_record.c_str());
    setMicrophone("0 rejected");
    EXPECT_EQ(255, m_bundle.run(args, env()).exitCode);
    EXPECT_TRUE(readWholeFile(m_record).empty());

    // video from a terminal: the launcher asks nothing itself.
    unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());
    // The microphone was last rejected, so a launcher that asked would end with 255 instead of
    // reaching the library.
    EXPECT_EQ(7, m_bundle.run({"--terminal", "--permissions", "video"}, env()).exitCode);
    EXPECT_TRUE(launcherLog().empty()) << launcherLog();
}

TEST_F(LauncherIntegration, LauncherLogLineFormatAndLogFileOption)
{
    m_bundle.install(TESSEL_FAKE_SERVICE, "MacOS/libtessel-desk-service.so");
    setMicrophone("0 granted");
    const std::string own = m_bundle.temp().file("launcher.log");
    EXPECT_EQ(0, m_bundle.run({"--logfile", own, "--terminal", "--permissions", "audio"}, env()).exitCode);
    const std::vector<std::string> lines = tessel_test::splitText(readWholeFile(own), '\n');
    ASSERT_EQ(4u, lines.size()) << readWholeFile(own);
    const std::string texts[] = {" Initial AuthorizationStatus: Not Determined", "Requesting AUDIO access (natively)",
                                 " Audio access granted", "Granted: AuthorizationStatus: Authorized;"};
    for (size_t i = 0; i < 4; ++i)
    {
        // "%d-%m-%Y %H:%M:%S" then ":II: "
        ASSERT_GT(lines[i].size(), 24u);
        // The time stamp takes 10 + 1 + 8 = 19 characters, the tag fills positions 19 to 23 and
        // the text starts at 24. The length check above keeps substr(24) within the line.
        EXPECT_EQ(":II: ", lines[i].substr(19, 5)) << lines[i];
        EXPECT_EQ('-', lines[i][2]);
        EXPECT_EQ('-', lines[i][5]);
        EXPECT_EQ(' ', lines[i][10]);
        EXPECT_EQ(texts[i], lines[i].substr(24)) << lines[i];
    }
    EXPECT_TRUE(launcherLog().empty()) << "the default log is not used";
}

TEST(Launcher, ServiceLibraryLocations)
{
    setenv("TESSEL_APP_ROOT", "/opt/x/tessel-desk.app", 1);
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/MacOS/libtessel-desk-service.so", serviceLibraryLocation(0));
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/Frameworks/libtessel-desk-service.so", serviceLibraryLocation(1));
    const std::string own = serviceLibraryLocation(2);
    // The folder depends on where the test program lies, so only the file name and the leading
    // slash are compared.
    EXPECT_EQ("/libtessel-desk-service.so", own.substr(own.rfind('/')));
    EXPECT_EQ(0u, own.find("/")) << "an absolute path, never the working folder";
    // Null marks the end of the locations, so a caller can count up until it gets one.
    EXPECT_EQ(nullptr, serviceLibraryLocation(3));
    unsetenv("TESSEL_APP_ROOT");
}

} // namespace
