// The service log: level filter, line format, the choice of log file by the
// launch context, the start banner and the server-start mark.

#include "kivGlobals.h"
#include "ServiceTestBundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

// Points the service log at a temporary file and restores the globals.
class ServiceLog : public ::testing::Test
{
protected:
    // The log's settings are process-wide globals, so this sets file output on and the terminal,
    // debugger and echo flags off whatever an earlier test left behind. The level is only saved
    // here; each test of this fixture that depends on it sets its own.
    void SetUp() override
    {
        m_file = m_temp.file("service.log");
        m_savedLevel = g_logLevel;
        // A heap copy owned by the fixture: TearDown releases it with free, which the buffer of
        // m_file would not allow.
        g_logFile = strdup(m_file.c_str());
        g_logToFile = true;
        g_isTerminalLauched = false;
        inDebugger = false;
        g_echoExitCode = false;
    }

    void TearDown() override
    {
        std::free(g_logFile);
        g_logFile = nullptr;
        g_logToFile = false;
        g_logLevel = m_savedLevel;
        // Removed here rather than in the test that sets it, because TearDown runs even after a
        // failed ASSERT has ended the test early.
        unsetenv("TESSEL_LOG_DIR");
    }

    // Reads the file anew on each call and nothing clears it between steps, so a test has to
    // search for words that only the step in question writes.
    std::string text() const { return readWholeFile(m_file); }

    tessel_test::TempDir m_temp;
    std::string m_file;
    int m_savedLevel = 0;
};

TEST_F(ServiceLog, LineCarriesTimeTagAndProcessId)
{
    g_logLevel = KIV_LOG_INFORMATION;
    logMsg(KIV_LOG_INFORMATION, "Service is %s\n", "running");
    const std::string line = text();
    const std::string rest = ":(II) (" + std::to_string(getpid()) + "): Service is running\n";
    // Fatal, and before the substr calls, because substr(19) throws on a line shorter than 19
    // characters. The exact length also shows that nothing else was written.
    ASSERT_EQ(19 + rest.size(), line.size()) << line;
    EXPECT_EQ(rest, line.substr(19));
    // "%Y-%m-%d %H:%M:%S"
    const std::string stamp = line.substr(0, 19);
    for (size_t i = 0; i < stamp.size(); ++i)
    {
        // '0' is a placeholder for any digit; the other characters must match exactly. Index 4
        // follows the four digits of the year, 10 lies between day and hour, 16 between minutes
        // and seconds. Only the shape is tested, so a month of 99 would pass.
        const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (expected == '0')
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        else
            EXPECT_EQ(expected, stamp[i]) << stamp;
    }
}

// The threshold itself passes: at warning, the warning and error lines are written and the
// information line is dropped. The name "none" parses to 0, the lowest number of the levels, yet
// must silence even fatal lines, so it cannot work as an ordinary lower bound.
TEST_F(ServiceLog, LevelFilterDropsLowerLevelsAndNoneDropsAll)
{
    g_logLevel = KIV_LOG_WARNING;
    logMsg(KIV_LOG_INFORMATION, "info line\n");
    logMsg(KIV_LOG_WARNING, "warning line\n");
    logMsg(KIV_LOG_ERROR, "error line\n");
    EXPECT_EQ(std::string::npos, text().find("info line"));
    EXPECT_NE(std::string::npos, text().find(":(WW) "));
    EXPECT_NE(std::string::npos, text().find(":(EE) "));
    EXPECT_NE(std::string::npos, text().find("error line\n"));

    ASSERT_TRUE(setLogLevel("none"));
    logMsg(KIV_LOG_FATAL, "fatal line\n");
    EXPECT_EQ(std::string::npos, text().find("fatal line"));
    EXPECT_FALSE(isActiveLogLevel(KIV_LOG_FATAL));
}

// The restored level is the one in force before the suppress call, here trace, not a default. A
// line logged in between is lost rather than held back: "hidden" is still absent after the level
// is restored.
TEST_F(ServiceLog, SuppressRaisesToWarningAndRestores)
{
    g_logLevel = KIV_LOG_TRACE;
    suppressVerboseLogging();
    EXPECT_EQ(KIV_LOG_WARNING, g_logLevel);
    logMsg(KIV_LOG_DEBUG, "hidden\n");
    unsuppressVerboseLogging();
    EXPECT_EQ(KIV_LOG_TRACE, g_logLevel);
    logMsg(KIV_LOG_TRACE, "shown\n");
    EXPECT_EQ(std::string::npos, text().find("hidden"));
    EXPECT_NE(std::string::npos, text().find(":(TT) "));
}

// Names match as a whole but in any case: "DEBUG" gives 2, while "trace " with its trailing space
// and the short "warn" give -1. Null and the empty string also give -1, which keeps them apart
// from the 0 of "none".
TEST_F(ServiceLog, LevelNamesAndTags)
{
    struct Case
    {
        const char* name;
        int level;
    };
    const Case cases[] = {{"none", 0},    {"trace", 1}, {"DEBUG", 2},    {"Information", 3}, {"notice", 4},
                          {"warning", 5}, {"error", 6}, {"critical", 7}, {"fatal", 8},       {"", -1},
                          {"info", -1},   {"warn", -1}, {"trace ", -1},  {nullptr, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.level, parseLogLevel(c.name)) << (c.name != nullptr ? c.name : "(null)");
    // A refused name must leave the current level untouched instead of storing the -1 that parsing
    // it gives.
    g_logLevel = KIV_LOG_DEBUG;
    EXPECT_FALSE(setLogLevel("verbose"));
    EXPECT_EQ(KIV_LOG_DEBUG, g_logLevel);

    // Indexed by level number. Both ends are deliberate: 0 has no tag of its own, and 9 lies one
    // past fatal, so it must give "()" just as -1 does.
    const char* tags[] = {"()", "(TT)", "(DD)", "(II)", "(NN)", "(WW)", "(EE)", "(CC)", "(FF)", "()"};
    for (int level = 0; level <= 9; ++level)
        EXPECT_STREQ(tags[level], getLevelTag(level)) << level;
    EXPECT_STREQ("()", getLevelTag(-1));
}

TEST_F(ServiceLog, ServiceCommandLineIsRecognised)
{
    struct Case
    {
        std::vector<std::string> args;
        bool service;
    };
    // The first "--service" decides: in the last row its value is "status", so the later
    // "--service run" is not considered. A program named service-app needs no option, only "run"
    // as its first argument.
    const std::vector<Case> cases = {
        {{"tessel-desk"}, false},
        {{"tessel-desk", "--service", "run"}, true},
        {{"tessel-desk", "-service", "running"}, true},
        {{"tessel-desk", "--service", "status"}, false},
        {{"tessel-desk", "--service"}, false},
        {{"/x/service-app", "run"}, true},
        {{"tessel-desk", "--service", "status", "--service", "run"}, false},
    };
    for (const Case& c : cases)
    {
        // isService takes writable char pointers, so they point into a copy that keeps its size
        // while argv is in use. No null pointer closes argv, so for the row that ends in
        // "--service" the count alone tells that no value follows.
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        for (auto& arg : copy)
            argv.push_back(&arg[0]);
        EXPECT_EQ(c.service, isService(static_cast<int>(argv.size()), argv.data())) << c.args.back();
    }
}

TEST_F(ServiceLog, MarkRestartWritesIntoTheServerLog)
{
    setenv("TESSEL_LOG_DIR", m_temp.path().c_str(), 1);
    g_logLevel = KIV_LOG_INFORMATION;
    markRestart();
    const std::string serverLog = readWholeFile(m_temp.file("tessel-desk.log"));
    EXPECT_NE(std::string::npos,
              serverLog.find(":(II) (" + std::to_string(getpid()) + "): Service: Starting server\n\n"))
        << serverLog;
    EXPECT_TRUE(text().empty()) << "the line goes to the server's log, not the service's";

    // The mark is an information line, so at warning the second call adds nothing. Comparing the
    // whole file would reveal even a stray empty line.
    g_logLevel = KIV_LOG_WARNING;
    markRestart();
    EXPECT_EQ(serverLog, readWholeFile(m_temp.file("tessel-desk.log"))) << "the level filter applies";
}

// The log file chosen by how the process was started, for real processes.
class ServiceLogIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
    }

    // Gives the permission bits only. A file that cannot be examined gives 0, which fails a
    // comparison with 0600 or 0666 instead of passing unnoticed.
    static mode_t modeOf(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    TestBundle m_bundle;
};

TEST_F(ServiceLogIntegration, ServiceCommandLineLogsIntoTheServiceLogForTheOwnerOnly)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the service run mode needs root");
    // With no server library to load, the service run ends by itself. Its result of -1 reaches the
    // parent as 255, the low eight bits.
    unlink((m_bundle.macos() + "/libtessel-desk-server.so").c_str());
    const ProcessResult result = m_bundle.run({"--service", "run"});
    EXPECT_EQ(255, result.exitCode);
    const std::string log = m_bundle.logDir() + "/service.log";
    EXPECT_NE(std::string::npos, readWholeFile(log).find("Can't load library. exiting ...\n"));
    EXPECT_EQ(0600u, modeOf(log));
    EXPECT_TRUE(result.out.empty()) << "not from a terminal: nothing on standard output";
}

TEST_F(ServiceLogIntegration, BareLaunchLogsIntoTheSharedUserSpaceLog)
{
    const std::string log = m_bundle.logDir() + "/tessel-desk-audio.log";
    const ProcessResult result = m_bundle.run({});
    EXPECT_EQ(255, result.exitCode);
    const std::string text = readWholeFile(log);
    EXPECT_NE(std::string::npos, text.find(":(II) "));
    EXPECT_NE(std::string::npos, text.find("tessel-desk, Service/Server version \"14.0.0.0\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Starting user-space audio server\n")) << text;
    // Compared exactly: a file merely created with 0666 under a umask of 022 would end up as 0644.
    EXPECT_EQ(0666u, modeOf(log)) << "the user-space log is shared by several users";
}

TEST_F(ServiceLogIntegration, EveryLogFileSpellingSetsTheServiceLog)
{
    for (const char* option : {"--logfile", "-logfile", "-l", "--service-logfile", "-service-logfile"})
    {
        // Each spelling gets a file of its own, such as "own-l.log" for "-l", so a line written
        // for one option cannot satisfy the check of the next.
        const std::string own = m_bundle.temp().file(std::string("own") + option + ".log");
        const ProcessResult result = m_bundle.run({option, own, "--foreground"});
        EXPECT_EQ(0, result.exitCode) << option << "\n" << result.out;
        EXPECT_NE(std::string::npos, readWholeFile(own).find("tessel-desk, Service/Server version \"14.0.0.0\"\n"))
            << option;
    }
}

// LaunchInstanceID in the environment marks a login item and outranks "--foreground": the first
// run ends with 255 from the user-space server, the second, with a log file given, with the 0 of a
// foreground run.
TEST_F(ServiceLogIntegration, LoginItemStartUsesTheUserSpaceLogUnlessALogFileIsGiven)
{
    const std::string log = m_bundle.logDir() + "/tessel-desk-audio.log";
    const ProcessResult loginItem = m_bundle.run({"--foreground"}, {{"LaunchInstanceID", "A1"}});
    EXPECT_EQ(255, loginItem.exitCode) << "a login item runs the user-space server";
    EXPECT_NE(std::string::npos, readWholeFile(log).find("Starting user-space audio server\n"));

    // Removed so that the later check for its absence speaks of the second run alone.
    unlink(log.c_str());
    const std::string own = m_bundle.temp().file("own.log");
    const ProcessResult withFile = m_bundle.run({"-logfile", own, "--foreground"}, {{"LaunchInstanceID", "A1"}});
    EXPECT_EQ(0, withFile.exitCode) << "with a log file the login-item test is not made";
    EXPECT_FALSE(tessel_test::fileExists(log));
    EXPECT_NE(std::string::npos, readWholeFile(own).find("Service/Server version"));
}

// The environment decides the context: TERM makes it a terminal, INSTALL_PKG_SESSION_ID an
// installer, neither of them an app. The installer run must leave standard output empty, while the
// terminal run repeats its lines there.
TEST_F(ServiceLogIntegration, TerminalCopiesLinesToStandardOutputAndTheBannerTellsTheContext)
{
    const ProcessResult terminal = m_bundle.run({"--service-loglevel", "debug", "--foreground"}, {{"TERM", "dumb"}});
    EXPECT_EQ(0, terminal.exitCode);
    EXPECT_NE(std::string::npos, terminal.out.find("tessel-desk started\n")) << terminal.out;
    EXPECT_NE(std::string::npos, terminal.out.find("Laucher version \"14.0.0 (14.0.0.0)\"\n"));
    EXPECT_NE(std::string::npos, terminal.out.find("Service version \"14.0.0.0 ("));
    EXPECT_NE(std::string::npos,
              terminal.out.find("\", library \"" + m_bundle.macos() + "/libtessel-desk-service.so\"\n"));
    EXPECT_NE(std::string::npos, terminal.out.find("Server version \"14.0.0.0 (1a2b3c4d)\", library \"" +
                                                   m_bundle.macos() + "/libtessel-desk-server.so\"\n"));
    EXPECT_NE(std::string::npos, terminal.out.find("Running \"" + m_bundle.launcher() + "\" on MacOS 14.6.1\n"));
    EXPECT_NE(std::string::npos, terminal.out.find("Started from terminal, work dir \""));

    const std::string own = m_bundle.temp().file("installer.log");
    const ProcessResult installer =
        m_bundle.run({"--logfile", own, "--loglevel", "trace", "--foreground"}, {{"INSTALL_PKG_SESSION_ID", "7"}});
    EXPECT_EQ(0, installer.exitCode);
    EXPECT_TRUE(installer.out.empty()) << installer.out;
    const std::string text = readWholeFile(own);
    EXPECT_NE(std::string::npos, text.find("Started from installer, work dir \"")) << text;
    EXPECT_NE(std::string::npos, text.find("Server log file \"" + m_bundle.logDir() + "/tessel-desk-install.log\"\n"));
    // Argument 0 is the program and 1 is "--logfile", so the path stands at index 2.
    EXPECT_NE(std::string::npos, text.find("Argv[2] " + own + "\n"));
    EXPECT_NE(std::string::npos, text.find(" --logFile " + m_bundle.logDir() + "/tessel-desk-install.log\n"))
        << "the installer's server log reaches the server";

    const ProcessResult app = m_bundle.run({"--logfile", own, "--loglevel", "debug", "--foreground"});
    EXPECT_NE(std::string::npos, readWholeFile(own).find("Launched as app, work dir \""));
    EXPECT_EQ(0, app.exitCode);
}

} // namespace
