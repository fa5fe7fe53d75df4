// The server-library loader: real libraries in a temporary bundle (the
// stand-in server library, one with interface version 13, one without
// getAudioDriverTags), and the version texts.

#include "kivLibrary.h"
#include "ServiceTestBundle.h"
#include "kivGlobals.h"
#include "kivService.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using tessel_test::ProcessResult;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;

namespace {

// Runs the launcher from a temporary bundle that starts with the service library but no server
// library. Each test places server variants, usable or not, at the locations the loader tries, and
// then reads from the log which were refused, why, and which one was taken.
class ServiceLoaderIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_log = m_bundle.temp().file("service.log");
    }

    // Takes the arguments by value to extend them. The log option goes last, so it cannot come
    // between an option of the caller and its value. All runs of one test share m_log.
    ProcessResult runWithLog(std::vector<std::string> args)
    {
        args.push_back("--logfile");
        args.push_back(m_log);
        return m_bundle.run(args);
    }

    TestBundle m_bundle;
    std::string m_log;
};

// The version 13 library sits at the first location and the good one at the second. A refusal must
// log both the reason and the path and let the search go on, while standard output carries the
// version number alone.
TEST_F(ServiceLoaderIntegration, WrongVersionIsRefusedAndTheNextLocationTried)
{
    const std::string refused = m_bundle.install(TESSEL_FAKE_SERVER_V13, "MacOS/libtessel-desk-server.so");
    m_bundle.install(TESSEL_FAKE_SERVER, "Frameworks/libtessel-desk-server.so");
    const ProcessResult result = runWithLog({"--version"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("14.0.0.0\n", result.out);
    const std::string log = readWholeFile(m_log);
    EXPECT_NE(std::string::npos, log.find(":(EE) ")) << log;
    EXPECT_NE(std::string::npos, log.find("Server library has wrong version, found '13' need '14'\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Can't load library \"" + refused + "\"\n")) << log;
}

// The first location holds a library without the symbol, the second is empty, and the third, the
// name with 14 in it, is the first usable one. The run's 0 is therefore the result of that
// library's server.
TEST_F(ServiceLoaderIntegration, MissingSymbolIsRefusedAndTheVersionedNameTried)
{
    const std::string refused = m_bundle.install(TESSEL_FAKE_SERVER_NOTAGS, "MacOS/libtessel-desk-server.so");
    const std::string versioned = m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.14.so");
    const ProcessResult result = m_bundle.run({"--logfile", m_log, "--service-loglevel", "trace", "--foreground"});
    EXPECT_EQ(0, result.exitCode);
    const std::string log = readWholeFile(m_log);
    EXPECT_NE(std::string::npos, log.find("Can't find 'getAudioDriverTags' in library '" + refused + "'\n")) << log;
    // Loaded quietly for the banner, so the banner names it.
    EXPECT_NE(std::string::npos, log.find("Server version \"14.0.0.0 (1a2b3c4d)\", library \"" + versioned + "\"\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Starting: " + m_bundle.launcher() + "\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Server returned 0\n")) << log;
}

// Both installed libraries are found but unusable, which must end like having none. The -1 of each
// mode shows as 255 in the exit status, since that keeps eight bits only. With "--echo-exit-code"
// the process itself ends with 0 and the file holds the signed value as text.
TEST_F(ServiceLoaderIntegration, NoUsableLibraryEndsTheServerModesWithMinusOne)
{
    m_bundle.install(TESSEL_FAKE_SERVER_V13, "MacOS/libtessel-desk-server.so");
    m_bundle.install(TESSEL_FAKE_SERVER_NOTAGS, "Frameworks/libtessel-desk-server.14.so");
    const std::string echo = m_bundle.temp().file("echo.txt");
    for (const char* mode : {"--foreground", "--passwd", "--broker-passwd"})
    {
        const ProcessResult result = runWithLog({mode});
        EXPECT_EQ(255, result.exitCode) << mode;
        const ProcessResult echoed = runWithLog({"--echo-exit-code", echo, mode});
        EXPECT_EQ(0, echoed.exitCode);
        // The same file serves all three modes, so the exact match also shows that it is rewritten
        // each time; appending would give "-1-1" after the second mode.
        EXPECT_EQ("-1", readWholeFile(echo)) << mode;
    }
    const std::string log = readWholeFile(m_log);
    EXPECT_NE(std::string::npos, log.find(":(FF) ")) << log;
    EXPECT_NE(std::string::npos, log.find("Can't load library. exiting ...\n")) << log;
}

// runCommand's own result when the library cannot be loaded is 42; run in a
// forked child so that the loader state of this process stays untouched.
int runCommandInChild(const std::string& appRoot, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        setenv("TESSEL_APP_ROOT", appRoot.c_str(), 1);
        g_logFile = strdup(log.c_str());
        g_logToFile = true;
        g_logLevel = KIV_LOG_TRACE;
        // _exit rather than exit, so that the child does not run the exit handlers or flush the
        // output buffers it copied from the test process.
        _exit(runCommand("tessel-desk", nullptr, 0));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit code can equal because those lie between 0
    // and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceLoaderIntegration, RunCommandGivesFortyTwoForAMissingSymbolOrAWrongVersion)
{
    struct Case
    {
        const char* library;
        std::string line;
    };
    const std::string path = m_bundle.macos() + "/libtessel-desk-server.so";
    for (const Case& c :
         {Case{TESSEL_FAKE_SERVER_NOTAGS, "Can't find 'getAudioDriverTags' in library '" + path + "'\n"},
          Case{TESSEL_FAKE_SERVER_V13, "Server library has wrong version, found '13' need '14'\n"}})
    {
        TestBundle bundle;
        bundle.install(c.library, "MacOS/libtessel-desk-server.so");
        const std::string log = bundle.temp().file("run.log");
        EXPECT_EQ(42, runCommandInChild(bundle.root(), log));
        const std::string text = readWholeFile(log);
        EXPECT_NE(std::string::npos, text.find("Can't load library. exiting ...\n")) << text;
        // Only the first 30 characters are compared, because the expected line was built with the
        // path of the fixture's bundle while the library lies in this row's own bundle. For the
        // missing symbol they reach to the end of "getAudioDriverTags", before the path begins.
        EXPECT_NE(std::string::npos, text.find(c.line.substr(0, 30))) << text;
    }
}

TEST_F(ServiceLoaderIntegration, RunCommandLoadsTheLibraryAndEndsWithTheServerCode)
{
    // The last of the four locations, so the load succeeds only if the three empty ones before it
    // are passed over.
    const std::string path = m_bundle.install(TESSEL_FAKE_SERVER, "Frameworks/libtessel-desk-server.14.so");
    const std::string log = m_bundle.temp().file("run.log");
    // Set before the fork so that the child inherits it, and removed right after the run so that
    // later tests do not. The 17 must come through the server and runCommand unchanged.
    setenv("TESSEL_FAKE_SERVER_EXIT", "17", 1);
    const int code = runCommandInChild(m_bundle.root(), log);
    unsetenv("TESSEL_FAKE_SERVER_EXIT");
    EXPECT_EQ(17, code);
    const std::string text = readWholeFile(log);
    EXPECT_NE(std::string::npos, text.find(":(II) ")) << text;
    EXPECT_NE(std::string::npos, text.find("Loaded library \"14.0.0.0 (1a2b3c4d)\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Library \"" + path + "\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Starting: tessel-desk\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Server returned 17\n")) << text;
}

TEST_F(ServiceLoaderIntegration, RootLoadsOnlyLibrariesThatOthersCannotChange)
{
    if (geteuid() != 0)
        TESSEL_SKIP("the ownership rule applies to root only");
    // One library for each half of the rule: this one belongs to root but its group may write it
    // (0775), the next has a strict mode (0755) but is given to user 65534.
    const std::string writable = m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so", 0775);
    const std::string foreign = m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.14.so", 0755);
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    const ProcessResult refused = runWithLog({"--version"});
    // Without a usable library "--version" ends with 1, unlike the server modes, which end with
    // -1.
    EXPECT_EQ(1, refused.exitCode);
    std::string log = readWholeFile(m_log);
    for (const std::string& path : {writable, foreign})
        EXPECT_NE(std::string::npos,
                  log.find("Library '" + path + "' is not owned by root or is writable by group or others\n"))
            << log;

    m_bundle.install(TESSEL_FAKE_SERVER, "Frameworks/libtessel-desk-server.so", 0755);
    const ProcessResult loaded = runWithLog({"--version"});
    EXPECT_EQ(0, loaded.exitCode);
    EXPECT_EQ("14.0.0.0\n", loaded.out);
}

// The index is the order of the search: the plain name in MacOS, then in Frameworks, then the name
// with 14 in the same two folders. The null pointer at 4 marks the end of the list.
TEST(ServiceLoader, FixedLocationsLieInTheRunningBundle)
{
    setenv("TESSEL_APP_ROOT", "/opt/x/tessel-desk.app", 1);
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/MacOS/libtessel-desk-server.so", serverLibraryLocation(0));
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/Frameworks/libtessel-desk-server.so", serverLibraryLocation(1));
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/MacOS/libtessel-desk-server.14.so", serverLibraryLocation(2));
    EXPECT_STREQ("/opt/x/tessel-desk.app/Contents/Frameworks/libtessel-desk-server.14.so", serverLibraryLocation(3));
    EXPECT_EQ(nullptr, serverLibraryLocation(4));
    unsetenv("TESSEL_APP_ROOT");
}

// All eight combinations of the three inputs. Debug adds the fifth number, 7792, and the word
// "debug"; devel follows tags or "debug" after a space, but follows the bare "1a2b3c4d" after a
// comma.
TEST(ServiceVersionTexts, ServerTagsFollowDebugTagsAndDevel)
{
    struct Case
    {
        bool debug;
        const char* tags;
        bool devel;
        const char* text;
    };
    const Case cases[] = {
        {true, "beta", true, "14.0.0.0.7792 (1a2b3c4d, beta, debug devel)"},
        {true, "beta", false, "14.0.0.0.7792 (1a2b3c4d, beta, debug)"},
        {true, "", true, "14.0.0.0.7792 (1a2b3c4d, debug devel)"},
        {true, "", false, "14.0.0.0.7792 (1a2b3c4d, debug)"},
        {false, "beta", true, "14.0.0.0 (1a2b3c4d, beta devel)"},
        {false, "beta", false, "14.0.0.0 (1a2b3c4d, beta)"},
        {false, "", true, "14.0.0.0 (1a2b3c4d, devel)"},
        {false, "", false, "14.0.0.0 (1a2b3c4d)"},
    };
    for (const Case& c : cases)
    {
        setServerVersionTexts(true, 14, 0, 0, 0, 7792, c.tags, "1a2b3c4d", c.debug, c.devel);
        EXPECT_STREQ(c.text, getServerVersion());
    }
    // Uncut the text would have 20 characters before the tags, 200 of tags and a closing
    // parenthesis, 221 in all. The 127 that remain fill a 128-byte text with its terminating null.
    setServerVersionTexts(true, 14, 0, 0, 0, 7792, std::string(200, 't').c_str(), "1a2b3c4d", false, false);
    EXPECT_EQ(127u, std::string(getServerVersion()).size()) << "fixed-size texts are cut";
    // With false as the first argument the null texts must be accepted and the texts of the calls
    // before cleared.
    setServerVersionTexts(false, 0, 0, 0, 0, 0, nullptr, nullptr, false, false);
    EXPECT_STREQ("", getServerVersion());
    EXPECT_STREQ("", getServerVersionNumber());
}

TEST(ServiceVersionTexts, LauncherAndServiceTexts)
{
    char workDir[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(workDir, sizeof workDir));
    tessel_test::TempDir temp;
    const std::string x = temp.file("x");
    ASSERT_EQ(0, mkdir(x.c_str(), 0755));
    ASSERT_EQ(0, mkdir((x + "/y").c_str(), 0755));
    ASSERT_EQ(0, chdir((x + "/y").c_str()));
    char canonical[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(canonical, sizeof canonical));
    // Cuts the two characters "/y". The base comes from getcwd rather than from the temporary path
    // because getcwd resolves symbolic links, and a relative library path is completed with the
    // working directory.
    const std::string base = std::string(canonical).substr(0, std::string(canonical).size() - 2);

    EXPECT_EQ(0, _setLauncherVersion(14, 0, 0, "0", "lib.dylib"));
    EXPECT_EQ(base + "/y/lib.dylib", getServiceLibraryPath());
    // From ".../x/y" this gives ".../x/z/lib.dylib". No folder z exists, so the parent step is
    // worked out on the text.
    _setLauncherVersion(14, 0, 0, "0", "../z/lib.dylib");
    EXPECT_EQ(base + "/z/lib.dylib", getServiceLibraryPath());
    // The working directory belongs to the whole process: later tests need the old one back, and
    // the current one goes away with the temporary folder.
    ASSERT_EQ(0, chdir(workDir));

    _setLauncherVersion(14, 0, 0, "0", "/a/./b//c/lib.so");
    EXPECT_STREQ("/a/b/c/lib.so", getServiceLibraryPath());
    EXPECT_STREQ("14.0.0", getLauncherVersionNumber());
    EXPECT_STREQ("14.0.0.0", getLauncherBuildVersionNumber());
    EXPECT_STREQ("14.0.0 (14.0.0.0)", getLauncherFullVersionNumber());
    EXPECT_STREQ("14.0.0.0", getServiceLibraryVersionNumber());
    const std::string service = getServiceLibraryVersionString();
    // The eight hexadecimal digits are not known here, so the text is checked by its length, 10 +
    // 8 + 1 = 19, its beginning and the kind of characters inside.
    ASSERT_EQ(std::string("14.0.0.0 (").size() + 8 + 1, service.size()) << service;
    EXPECT_EQ(0u, service.find("14.0.0.0 ("));
    EXPECT_EQ(std::string::npos, service.substr(10, 8).find_first_not_of("0123456789abcdef")) << service;
}

// Works on the text alone, so none of these paths need exist. A ".." with nothing left to remove
// is dropped, as in "a/b/../../..", and one directly after the root takes the leading slash with
// it: "/../x" becomes "x". A name that merely begins with a dot is kept.
TEST(ServiceVersionTexts, SemicanonicalizeDropsDotsAndResolvesParents)
{
    struct Case
    {
        const char* path;
        const char* result;
    };
    const Case cases[] = {
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/a/.hidden/b", "/a/.hidden/b"},
        {"a/b/../../..", ""},
        {"/..", ""},
        {"/../x", "x"},
        {"rel/./p", "rel/p"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        char* result = semicanonicalize(c.path);
        EXPECT_STREQ(c.result, result) << c.path;
        // The result is a heap string that the caller must free.
        std::free(result);
    }
    // Cut to 1023 characters before splitting.
    const std::string longPath = "/" + std::string(1100, 'a');
    char* cut = semicanonicalize(longPath.c_str());
    EXPECT_EQ(1023u, std::string(cut).size());
    std::free(cut);
}

} // namespace
