// The service library's command line, run for real: the launcher and the
// service library copied into a temporary bundle with the stand-in server
// library, each case one process.

#include "ServiceTestBundle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

class ServiceCommandLineIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both libraries go into the bundle's MacOS folder. The tests for a missing server library
        // later unlink the second one from that same folder.
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        // This sets a path and creates no file. An empty read of it therefore stands for "no
        // server was run" in the checks below.
        m_record = m_bundle.temp().file("record.txt");
    }

    // One line per server run: "start", ms, pid, guids, service marks, argv...
    std::vector<std::vector<std::string>> serverRuns() const
    {
        std::vector<std::vector<std::string>> runs;
        for (const auto& line : tessel_test::splitText(readWholeFile(m_record), '\n'))
            runs.push_back(tessel_test::splitText(line, '\t'));
        return runs;
    }

    // The arguments the server received, argv[0] included.
    std::vector<std::string> serverArguments(size_t run = 0) const
    {
        // The first five fields of a line describe the run and are skipped, so argv[0] is at index
        // 5. A line of start, ms, pid, guids, marks, launcher, --passwd gives {launcher,
        // --passwd}. The offset relies on a line having at least those five fields.
        const auto runs = serverRuns();
        // A run that was not recorded gives an empty list, so a comparison with the expected
        // arguments fails as a plain mismatch instead of indexing past the end.
        if (run >= runs.size())
            return {};
        return std::vector<std::string>(runs[run].begin() + 5, runs[run].end());
    }

    // The map is taken by value, so the record path can be added to the caller's variables without
    // a second copy. A run started without env() would leave nothing for serverRuns() to read.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const
    {
        extra["TESSEL_FAKE_SERVER_RECORD"] = m_record;
        return extra;
    }

    TestBundle m_bundle;
    std::string m_record;
};

// The opening of the help text, compared character by character, blank lines and indents included.
// Options listed after it are looked up separately, so a change further down the help does not
// break this constant.
const std::string kUsageHead = "Usage: tessel-desk [OPTIONS]\n\nOPTIONS:\n\n--audio-server\n"
                               "        start user space audio server\n\n--foreground [args]\n"
                               "        run the server in the foreground.  Specify server arguments in [args].\n\n"
                               "--help\n        print this help message\n\n--server-logfile <file>\n"
                               "        set the server's log file path.  Default: "
                               "\"/var/log/com.quillworks.tessel-desk/tessel-desk.log\"\n\n";

// Help is chosen by the first letter after one or two dashes, which is why "--hello" and "-hurry"
// are accepted. Other options need their exact name, as the unknown option cases show.
TEST_F(ServiceCommandLineIntegration, AnyNameBeginningWithHPrintsTheHelpAndExitsWithZero)
{
    for (const char* option : {"--help", "-h", "--hello", "-hurry"})
    {
        const ProcessResult result = m_bundle.run({option}, env());
        // The exit code is worth comparing only when the process ended by itself, so a run that
        // did not do so stops the test here.
        ASSERT_TRUE(result.exited) << option;
        EXPECT_EQ(0, result.exitCode) << option;
        // Position 0 requires the output to begin with this line; the later checks against npos
        // accept their text at any place.
        EXPECT_EQ(0u, result.out.find("tessel-desk, server version 14.0.0.0 (1a2b3c4d), running on MacOS 14.6.1\n"))
            << option << "\n"
            << result.out;
        EXPECT_NE(std::string::npos, result.out.find(kUsageHead)) << result.out;
        EXPECT_NE(std::string::npos,
                  result.out.find("--restart-delay <seconds>\n        set the time the service will wait anytime a "
                                  "server restart is required.  Delay seconds defaults to 5\n\n"));
        EXPECT_NE(std::string::npos,
                  result.out.find("--service <command>\n        manage the service status.  Commands:\n"
                                  "                status   : test service status\n"));
        const std::string last = "tessel-desk (com.quillworks.tessel-desk), version 14.0.0.0\n";
        // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap to
        // a huge start position and make substr throw.
        ASSERT_GE(result.out.size(), last.size());
        EXPECT_EQ(last, result.out.substr(result.out.size() - last.size())) << option;
        EXPECT_TRUE(readWholeFile(m_record).empty()) << "help must not run the server";
    }
}

// Help must still work without the server library, since the version is the only part of the text
// that depends on it.
TEST_F(ServiceCommandLineIntegration, HelpSaysWhenTheServerLibraryIsMissing)
{
    unlink((m_bundle.macos() + "/libtessel-desk-server.so").c_str());
    const ProcessResult result = m_bundle.run({"--help"}, env());
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(0u, result.out.find("tessel-desk (server library not loaded), running on MacOS 14.6.1\n")) << result.out;
    // With no library to ask, the version is empty, which leaves a space directly before the line
    // end.
    EXPECT_NE(std::string::npos, result.out.find("tessel-desk (com.quillworks.tessel-desk), version \n"));
}

// An argument that is not understood is named in quotes and followed by the usage text, in
// contrast to a known option with a bad value, which the next test covers.
TEST_F(ServiceCommandLineIntegration, UnknownOptionsEndWithOneAndTheHelpText)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string shown;
    };
    // The cases fix how strict the matching is: "--audio" is no short form of "--audio-server",
    // "--versionx" is not "--version", and a lone "--" is no option. In the sixth case "a" is
    // consumed as the log file, so the error names the argument after it. For "--service" the bad
    // command is shown, not the option, and "Run" with a capital is refused.
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"--"}, "--"},
        {{"--Zed"}, "--Zed"},
        {{"--audio"}, "--audio"},
        {{"--server-logfile", "a", "--versionx"}, "--versionx"},
        {{"--service", "foo"}, "foo"},
        {{"--service", "Run"}, "Run"},
    };
    for (const Case& c : cases)
    {
        // TERM makes the run count as one from a terminal, and the messages are then looked for in
        // the captured output.
        const ProcessResult result = m_bundle.run(c.args, env({{"TERM", "dumb"}}));
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(1, result.exitCode) << c.shown;
        EXPECT_NE(std::string::npos, result.out.find("Unknown option '" + c.shown + "'\n")) << result.out;
        EXPECT_NE(std::string::npos, result.out.find("Usage: tessel-desk [OPTIONS]")) << c.shown;
    }
}

// A known option with a missing or bad value gives its own message and no usage text.
TEST_F(ServiceCommandLineIntegration, OptionErrorsLogOneLineAndExitWithOne)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    // Messages use the full option name whatever was typed: "-service" is reported as "--service",
    // and "-loglevel" as "--service-loglevel". The "-1" after "--restart-delay" is read as its
    // value although it starts with a dash, so the range message appears rather than "needs
    // argument".
    const std::vector<Case> cases = {
        {{"--permissions"}, "--permissions needs argument\n"},
        {{"--restart-delay"}, "--restart-delay needs argument\n"},
        {{"-service"}, "--service needs argument\n"},
        {{"--service-loglevel"}, "--service-loglevel needs argument\n"},
        {{"-loglevel"}, "--service-loglevel needs argument\n"},
        {{"--service-logfile"}, "--service-logfile needs argument\n"},
        {{"--server-logfile"}, "--server-logfile needs argument\n"},
        {{"--server-loglevel"}, "--server-loglevel needs argument\n"},
        {{"--permissions", "screen"}, "--permissions accepts only one of all|kbm|audio|video as argument\n"},
        {{"--restart-delay", "-1"}, "--restart-delay argument needs to be >= 0\n"},
        {{"--loglevel", "loud"},
         "invalid log level specified 'loud', must be one of [trace, debug, information, notice, warning, error, "
         "critical, none]\n"},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = m_bundle.run(c.args, env({{"TERM", "dumb"}}));
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(1, result.exitCode) << c.line;
        EXPECT_NE(std::string::npos, result.out.find(c.line)) << result.out;
        // The absence of the usage text is what separates these errors from an unknown option, as
        // both exit with 1.
        EXPECT_EQ(std::string::npos, result.out.find("Usage:")) << c.line;
    }
}

// The number comes from the server library, so the test covers a plain library, one reporting a
// longer number, and none at all.
TEST_F(ServiceCommandLineIntegration, VersionPrintsTheServerNumberAndBothWhenTheyDiffer)
{
    for (const char* option : {"--version", "-version"})
    {
        const ProcessResult result = m_bundle.run({option}, env());
        EXPECT_EQ(0, result.exitCode);
        // The whole output is compared, so a stray log line on standard output would fail the
        // test.
        EXPECT_EQ("14.0.0.0\n", result.out);
    }
    const ProcessResult debug = m_bundle.run({"--version"}, env({{"TESSEL_FAKE_SERVER_DEBUG", "1"}}));
    EXPECT_EQ(0, debug.exitCode);
    EXPECT_EQ("14.0.0.0.7792 (14.0.0.0)\n", debug.out);

    // Comes last because the library stays deleted for the rest of the test. Unlike help, the
    // version mode has nothing to print without it and exits with 1.
    unlink((m_bundle.macos() + "/libtessel-desk-server.so").c_str());
    const ProcessResult missing = m_bundle.run({"--version"}, env());
    EXPECT_EQ(1, missing.exitCode);
    EXPECT_EQ(std::string::npos, missing.out.find("14.0.0.0"));
}

// The launcher's number has three parts, 14.0.0, where the server's has four, so the exact
// comparison also shows which of the two was asked.
TEST_F(ServiceCommandLineIntegration, LauncherVersionPrintsTheLauncherNumber)
{
    const ProcessResult result = m_bundle.run({"--launcher-version"}, env());
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("14.0.0\n", result.out);
}

// Whatever follows the foreground option belongs to the server and is not parsed here, so "--help"
// in the list is handed over instead of printing the help.
TEST_F(ServiceCommandLineIntegration, ForegroundRunsTheServerWithTheRestOfTheArguments)
{
    const ProcessResult result =
        m_bundle.run({"-foreground", "--config", "x.xml", "--help", "plain"}, env({{"TESSEL_FAKE_SERVER_EXIT", "3"}}));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(3, result.exitCode) << "the process ends with the server's own code";
    // The server sees the launcher's path as argv[0]; the foreground option itself is removed.
    const std::vector<std::string> expected = {m_bundle.launcher(), "--config", "x.xml", "--help", "plain"};
    EXPECT_EQ(expected, serverArguments());
}

// The log settings are added after the user's own server arguments, file before level, and each is
// left out on its own when the user already gave that server option.
TEST_F(ServiceCommandLineIntegration, ServerLogOptionsAreAppendedUnlessGivenAlready)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> server;
    };
    // In the third case the user's "--logFile mine" stays and just the level is added; in the
    // fourth it is the other way round. The level "bogus" is passed on unchecked, and of two
    // "--server-logfile" options the last one counts.
    const std::vector<Case> cases = {
        {{"--server-logfile", "/tmp/s.log", "--server-loglevel", "debug", "--foreground", "a"},
         {"a", "--logFile", "/tmp/s.log", "--logLevel", "debug"}},
        {{"--server-loglevel", "bogus", "--foreground"}, {"--logLevel", "bogus"}},
        {{"--server-logfile", "/tmp/s.log", "--server-loglevel", "debug", "--foreground", "--logFile", "mine"},
         {"--logFile", "mine", "--logLevel", "debug"}},
        {{"--server-logfile", "/tmp/s.log", "--server-loglevel", "debug", "--foreground", "--logLevel", "trace"},
         {"--logLevel", "trace", "--logFile", "/tmp/s.log"}},
        {{"--server-logfile", "/tmp/a.log", "--server-logfile", "/tmp/b.log", "--foreground"},
         {"--logFile", "/tmp/b.log"}},
    };
    for (const Case& c : cases)
    {
        // Removes the previous case's run, so that run 0 in serverArguments() belongs to this
        // case.
        unlink(m_record.c_str());
        const ProcessResult result = m_bundle.run(c.args, env());
        EXPECT_EQ(0, result.exitCode);
        std::vector<std::string> expected = {m_bundle.launcher()};
        expected.insert(expected.end(), c.server.begin(), c.server.end());
        EXPECT_EQ(expected, serverArguments()) << result.out;
    }
}

// The server receives the two-dash spelling even when one dash was typed, and its exit code 9
// becomes that of the process.
TEST_F(ServiceCommandLineIntegration, PasswordModesRunTheServerWithTheirOption)
{
    struct Case
    {
        std::string option;
        std::string serverOption;
    };
    for (const Case& c : {Case{"--passwd", "--passwd"}, Case{"-broker-passwd", "--broker-passwd"}})
    {
        unlink(m_record.c_str());
        const ProcessResult result = m_bundle.run({c.option}, env({{"TESSEL_FAKE_SERVER_EXIT", "9"}}));
        EXPECT_EQ(9, result.exitCode) << c.option;
        EXPECT_EQ((std::vector<std::string>{m_bundle.launcher(), c.serverOption}), serverArguments());
    }
}

TEST_F(ServiceCommandLineIntegration, EchoExitCodeWritesTheModeCodeAndExitsWithZero)
{
    const std::string echo = m_bundle.temp().file("echo.txt");
    struct Case
    {
        std::string serverExit;
        std::string written;
    };
    // The written number is the result of the mode, not the server's own code: a server exit of 0
    // gives "0" and one of 5 gives "-1". The process itself exits with 0 in both cases.
    for (const Case& c : {Case{"0", "0"}, Case{"5", "-1"}})
    {
        const ProcessResult result =
            m_bundle.run({"--echo-exit-code", echo, "--passwd"}, env({{"TESSEL_FAKE_SERVER_EXIT", c.serverExit}}));
        EXPECT_EQ(0, result.exitCode);
        // Both cases use the same file, so the second check also shows that it is overwritten:
        // appending would leave "0-1".
        EXPECT_EQ(c.written, readWholeFile(echo)) << "no line end";
    }

    // Without a path the number alone reaches standard output, even from a
    // terminal.
    const ProcessResult printed =
        m_bundle.run({"--echo-exit-code", "--foreground"}, env({{"TESSEL_FAKE_SERVER_EXIT", "4"}, {"TERM", "dumb"}}));
    EXPECT_EQ(0, printed.exitCode);
    // Unlike the file, standard output gets a line end after the number.
    EXPECT_EQ("-1\n", printed.out);

    // The folder "none" does not exist, so opening the file fails with errno 2, no such file. The
    // failure is logged, and the exit code is still 0.
    const ProcessResult unwritable = m_bundle.run({"--echo-exit-code", m_bundle.temp().file("none/echo.txt"),
                                                   "--passwd", "--service-logfile", m_bundle.temp().file("s.log")},
                                                  env());
    EXPECT_EQ(0, unwritable.exitCode);
    EXPECT_NE(std::string::npos, readWholeFile(m_bundle.temp().file("s.log")).find(":(CC) "));
    EXPECT_NE(std::string::npos, readWholeFile(m_bundle.temp().file("s.log"))
                                     .find("Can't open " + m_bundle.temp().file("none/echo.txt") + ", errno 2\n"));
}

TEST_F(ServiceCommandLineIntegration, ValidateRunsTheInstallationCheckAndConsumesItsValue)
{
    // validate consumes "--echo-exit-code" as its value, so echo stays off.
    const ProcessResult result =
        m_bundle.run({"--validate", "--echo-exit-code"}, env({{"TESSEL_FAKE_SERVER_EXIT", "6"}}));
    // With echo on, the exit code would be 0. Getting the server's 6 proves that the option was
    // swallowed as a value.
    EXPECT_EQ(6, result.exitCode);
    EXPECT_EQ((std::vector<std::string>{m_bundle.launcher(), "--validate", "text"}), serverArguments());

    unlink(m_record.c_str());
    const ProcessResult logOptions =
        m_bundle.run({"--server-logfile", "/tmp/x.log", "--validate"}, env({{"TESSEL_FAKE_SERVER_EXIT", "0"}}));
    EXPECT_EQ(0, logOptions.exitCode);
    EXPECT_EQ((std::vector<std::string>{m_bundle.launcher(), "--validate", "text"}), serverArguments())
        << "the server-log options are not added";

    // With the library gone, the mode ends before the echo step, so the echo file must not appear
    // and the exit code is 1 rather than 0.
    unlink((m_bundle.macos() + "/libtessel-desk-server.so").c_str());
    const std::string echo = m_bundle.temp().file("echo.txt");
    const ProcessResult missing = m_bundle.run({"--echo-exit-code", echo, "--validate"}, env());
    EXPECT_EQ(1, missing.exitCode) << "exits with 1 at once, echo-exit-code or not";
    EXPECT_FALSE(tessel_test::fileExists(echo));
}

// Covers modes that cannot do their work in the bare test environment. They return -1 and must not
// reach the server.
TEST_F(ServiceCommandLineIntegration, ModesThatFindNothingEndWithMinusOne)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        // The user-space server's launches, with nobody signed in at the console.
        {{}, "Failed to get user name, error"},
        {{"-psn_0_4711"}, "Failed to get user name, error"},
        {{"--audio-server", "--foreground"}, "Failed to get user name, error"},
        // No display and no running applications: no security window.
        {{"--check-security-dialog", "activate"}, "System security dialog not active\n"},
        {{"--service", "status"}, "Service down\n"},
        // From a terminal the permission mode relaunches as the application;
        // this bundle has no open tool, so the relaunch fails.
        {{"--permissions", "kbm"},
         "Launching /usr/bin/open -n -a tessel-desk --args --terminal-permissions --permissions kbm\n"},
        {{"--server-logfile", "x"},
         "Launching /usr/bin/open -n -a tessel-desk --args --terminal-permissions --server-logfile x\n"},
        {{"-NSDocumentRevisionsDebugMode", "YES"},
         "Launching /usr/bin/open -n -a tessel-desk --args --terminal-permissions -NSDocumentRevisionsDebugMode YES\n"},
    };
    for (const Case& c : cases)
    {
        unlink(m_record.c_str());
        // An empty DISPLAY replaces one inherited from the developer's session, so the cases do
        // not depend on a real screen.
        const ProcessResult result = m_bundle.run(c.args, env({{"TERM", "dumb"}, {"DISPLAY", ""}}));
        ASSERT_TRUE(result.exited);
        // An exit status keeps the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(255, result.exitCode) << c.line;
        EXPECT_NE(std::string::npos, result.out.find(c.line)) << result.out;
        EXPECT_TRUE(readWholeFile(m_record).empty()) << c.line;
    }
    // Without TERM, the same launch as the first case writes its start message to the audio log in
    // the bundle's log folder, so it is read from there and not from the output.
    const ProcessResult bare = m_bundle.run({}, env({{"DISPLAY", ""}}));
    EXPECT_NE(std::string::npos,
              readWholeFile(m_bundle.logDir() + "/tessel-desk-audio.log").find("Starting user-space audio server\n"));
    EXPECT_EQ(255, bare.exitCode);
}

// Runs each command as an ordinary user, who must be refused, and then as root, who gets past that
// check and fails on the absent tool. Both exit with 255, so the message is what tells the two
// apart.
TEST_F(ServiceCommandLineIntegration, ServiceControlNeedsRootAndReportsWhatIsMissing)
{
    // Only root can start a process under another user id, which the first half of each case
    // needs.
    if (geteuid() != 0)
        TESSEL_SKIP("needs root to run the command line as another user");
    struct Case
    {
        std::vector<std::string> args;
        std::string asUser;
        std::string asRoot;
    };
    const std::vector<Case> cases = {
        // This bundle has no launchctl: root gets the launchctl warning.
        {{"--service", "start"},
         "Can't start service without elevated privileges\n",
         "Couldn't execute launchctl (2)\n"},
        {{"--service", "restart"},
         "Can't restart service without elevated privileges\n",
         "Couldn't execute launchctl (2)\n"},
        {{"--service", "stop"}, "Can't stop service without elevated privileges\n", "Failed to stop service\n"},
        {{"--service", "stop-all"}, "Can't stop service without elevated privileges\n", "Failed to stop service\n"},
    };
    // The customary user id of "nobody" on Linux, passed as the third argument of run(). Runs
    // without that argument stay root.
    const int nobody = 65534;
    for (const Case& c : cases)
    {
        const ProcessResult user = m_bundle.run(c.args, env({{"TERM", "dumb"}}), nobody);
        EXPECT_EQ(255, user.exitCode) << c.asUser;
        EXPECT_NE(std::string::npos, user.out.find(c.asUser)) << user.out;
        EXPECT_TRUE(readWholeFile(m_record).empty());
        // An empty asRoot would mean that a case has no root half; the cases listed all have one.
        if (c.asRoot.empty())
            continue;
        const ProcessResult root = m_bundle.run(c.args, env({{"TERM", "dumb"}}));
        EXPECT_EQ(255, root.exitCode);
        EXPECT_NE(std::string::npos, root.out.find(c.asRoot)) << root.out;
    }
    // Status is not root-only.
    const ProcessResult status = m_bundle.run({"--service", "status"}, env({{"TERM", "dumb"}}), nobody);
    // The unprivileged user gets the normal answer here instead of a message about privileges.
    EXPECT_NE(std::string::npos, status.out.find("Service down\n")) << status.out;
}

} // namespace
