/*
 * Checks how ${NAME} references are expanded, how the program's folders follow from the
 * environment, and how path settings turn short texts into full paths. The environment, the
 * working folder and the configuration flag belong to the whole process. ScopedEnv therefore
 * restores the variables it changes, and tests that change the working folder or that flag run in
 * a child process. Bundle folders are created in the parent beforehand, so that the child can
 * change into them.
 */
#include "ConfigConfPathValue.h"
#include "ConfigRunPathValue.h"
#include "ConfigShellPathValue.h"
#include "ConfigShellStringValue.h"
#include "ConfigTestHelpers.h"
#include "KivBaseRunConfig.h"
#include "KivCommonGlobals.h"
#include "KivLogger.h"
#include "ServerRunConfig.h"
#include "TestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

/// Sets an environment variable for the scope and restores it.
class ScopedEnv
{
public:
    // Remembers the old value before changing anything, as the pointer from getenv may become
    // invalid once the environment is modified. A null value removes the variable for the scope.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than left behind as an empty
    // one.
    ~ScopedEnv()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    // Tells a variable that was unset from one that was set to an empty text; m_old is empty in
    // both cases.
    bool m_had = false;
};

// Resolves symbolic links, because the working folder is reported by its real path and would
// otherwise differ from a temporary folder reached through a link. A resolved path gets a closing
// slash; if resolving fails, the path comes back unchanged.
std::string realFolder(const std::string& path)
{
    char resolved[4096];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) + "/" : path;
}

/// A bundle tree <temp>/tessel-desk.app/Contents/{MacOS,Resources/wwwroot}.
std::string makeBundle(const TempDir& temp)
{
    // The root has no closing slash, so callers append "/Contents/..." themselves.
    const std::string root = realFolder(temp.path()) + "tessel-desk.app";
    Poco::File(root + "/Contents/MacOS").createDirectories();
    Poco::File(root + "/Contents/Resources/wwwroot").createDirectories();
    return root;
}

} // namespace

TEST(KivBaseRunConfig, ExpandsTheFirstReference)
{
    config_test::layered();
    ScopedEnv home("HOME", "/Users/a");
    ScopedEnv inner("TESSEL_TEST_INNER", "/b");
    // The value holds a reference itself, so the result "/b/x" needs a second round: first
    // "${TESSEL_TEST_INNER}/x", then "/b/x".
    ScopedEnv outer("TESSEL_TEST_OUTER", "${TESSEL_TEST_INNER}/x");
    ScopedEnv unset("TESSEL_TEST_UNSET", nullptr);
    // A variable that refers to itself must not expand for ever; the text is expected back as it
    // was.
    ScopedEnv self("TESSEL_TEST_SELF", "${TESSEL_TEST_SELF}");
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // The character before the brace is replaced along with the reference, so "x{HOME}" loses its
    // x, while "{HOME}" has none and stays as it is. A closing brace ahead of the opening one
    // stops the expansion, and so does an unset variable, even with a known one behind it.
    const Case cases[] = {
        {"${HOME}/Downloads", "/Users/a/Downloads"},
        {"x{HOME}", "/Users/a"},
        {"{HOME}", "{HOME}"},
        {"${}", "${}"},
        {"}${HOME}", "}${HOME}"},
        {"${TESSEL_TEST_OUTER}", "/b/x"},
        {"${TESSEL_TEST_UNSET}/${HOME}", "${TESSEL_TEST_UNSET}/${HOME}"},
        {"plain", "plain"},
        {"${TESSEL_TEST_SELF}", "${TESSEL_TEST_SELF}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivBaseRunConfig::expandEnvironmentString(c.text), c.expected) << c.text;
}

TEST(KivBaseRunConfig, UnknownVariableIsATraceLine)
{
    config_test::layered();
    ScopedEnv unset("TESSEL_TEST_UNSET", nullptr);
    LogCapture capture("trace");
    // The result is ignored here, as only the trace line matters.
    KivBaseRunConfig::expandEnvironmentString("${TESSEL_TEST_UNSET}");
    EXPECT_TRUE(capture.channel().contains("Variable TESSEL_TEST_UNSET not found in environment"));
}

TEST(KivBaseRunConfig, CleanPath)
{
    // "." is dropped and "b/.." cancels out, which leaves /a/c. A closing slash survives, so a
    // folder stays recognisable as one.
    EXPECT_EQ(KivBaseRunConfig::cleanPath("/a/./b/../c"), "/a/c");
    EXPECT_EQ(KivBaseRunConfig::cleanPath("/a/b/"), "/a/b/");
    EXPECT_EQ(KivBaseRunConfig::cleanPath(""), "");
}

TEST(KivBaseRunConfig, FoldersFollowTheAppRootAndLogFolder)
{
    // Nothing is created under this root: the folders are put together from the text of the
    // variables, each with a closing slash.
    ScopedEnv root("TESSEL_APP_ROOT", "/opt/x/tessel-desk.app");
    ScopedEnv log("TESSEL_LOG_DIR", "/tmp/tessel-logs");
    EXPECT_EQ(KivBaseRunConfig::binPath(), "/opt/x/tessel-desk.app/Contents/MacOS/");
    EXPECT_EQ(KivBaseRunConfig::runPath(), "/opt/x/tessel-desk.app/Contents/MacOS/");
    EXPECT_EQ(KivBaseRunConfig::configPath(), "/opt/x/tessel-desk.app/Contents/Resources/");
    EXPECT_EQ(KivBaseRunConfig::logPath(), "/tmp/tessel-logs/");
    EXPECT_TRUE(KivBaseRunConfig::startedByService());
    EXPECT_TRUE(KivBaseRunConfig::runDirOperational());
    EXPECT_EQ(KivBaseRunConfig::getProcessOwner(), "");
}

TEST(KivBaseRunConfig, ContractsAgainstTheWorkingFolder)
{
    TempDir temp;
    const std::string root = makeBundle(temp);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_APP_ROOT", root.c_str(), 1);
        // This makes Contents/MacOS the working folder. It has to come first, because the
        // contractions below are relative to that folder.
        KivBaseRunConfig::finalizeSetup();
        CHILD_EQ(checks, Poco::Path::current(), root + "/Contents/MacOS/");
        // A file in the working folder gets "./", one in a neighbouring folder gets "../", and a
        // path outside the bundle stays absolute.
        CHILD_EQ(checks, KivBaseRunConfig::contractByEnvironmentSetting(root + "/Contents/MacOS/ffmpeg"), "./ffmpeg");
        CHILD_EQ(checks, KivBaseRunConfig::contractByEnvironmentSetting(root + "/Contents/Resources/server.pem"),
                 "../Resources/server.pem");
        CHILD_EQ(checks, KivBaseRunConfig::contractByEnvironmentSetting("/etc/hosts"), "/etc/hosts");
    });
}

TEST(KivBaseRunConfig, DaemonRunChangesToTheApplicationFolder)
{
    TempDir temp;
    const std::string folder = realFolder(temp.path());
    // The name is fixed before the child starts, so the child can write the file and the parent
    // can read it afterwards.
    const std::string errors = temp.file("stderr.txt");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Layer daemon = Layer::properties({{"application.runAsDaemon", "true"}, {"application.dir", folder}});
        KivBaseRunConfig::setRuntimeConfig();
        CHILD_EQ(checks, Poco::Path::current(), folder);

        Layer missing = Layer::properties({{"application.dir", "/nonexistent-tessel-folder"}});
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Points descriptor 2 at the file, so that the error message ends up there. The first
        // descriptor can then be closed, as descriptor 2 keeps the file open. There is no need to
        // restore it, since the child ends soon after.
        dup2(fd, 2);
        close(fd);
        KivBaseRunConfig::setRuntimeConfig();
        // Pushes out anything still buffered, so the file is complete before the parent reads it.
        std::fflush(stderr);
        // The failed change leaves the process in the folder set by the first call.
        CHILD_EQ(checks, Poco::Path::current(), folder);
    });
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    // The exact comparison also shows that the child wrote nothing else to stderr after the
    // redirection.
    EXPECT_EQ(text.str(),
              "ERROR: Can't change directory to /nonexistent-tessel-folder.  'No such file or directory'\n");
}

TEST(ConfigShellStringValue, KeepsTheRawTextAndItsExpansion)
{
    config_test::layered();
    ScopedEnv home("HOME", "/Users/a");
    LogCapture capture("trace");
    ConfigShellStringValue folder("Server.Path.Downloads", "${HOME}/Downloads", 0, 0);
    folder.m_loaded = true;
    // value and toString give the expanded path, whereas get, configValue, configFileValue and the
    // comparison work on the raw text. Saving the raw text keeps ${HOME} in the configuration
    // file.
    EXPECT_EQ(folder.value(), "/Users/a/Downloads");
    EXPECT_EQ(folder.toString(), "/Users/a/Downloads");
    EXPECT_EQ(folder.get(), "${HOME}/Downloads");
    EXPECT_EQ(folder.configValue(), "${HOME}/Downloads");
    EXPECT_EQ(folder.configFileValue(), "${HOME}/Downloads");
    EXPECT_TRUE(folder == "${HOME}/Downloads");

    EXPECT_TRUE(folder.setString("${HOME}/Downloads"));
    EXPECT_TRUE(capture.channel().lines().empty()) << "the text it already holds changes nothing";
    // Expansion gives /Users/a/Uploads/./x/../, and cleaning reduces that to /Users/a/Uploads/.
    // The log line keeps the text as it was given.
    EXPECT_TRUE(folder.setString("${HOME}/Uploads/./x/../"));
    EXPECT_EQ(folder.value(), "/Users/a/Uploads/");
    EXPECT_FALSE(folder.m_isDefault);
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Server.Path.Downloads' => '${HOME}/Uploads/./x/../'"));
    // The raw text differs from the declared "${HOME}/Downloads", but both expand to the same
    // path, so this counts as the default.
    EXPECT_TRUE(folder.setString("/Users/a/Downloads"));
    EXPECT_TRUE(folder.m_isDefault) << "compared by expansion";
}

TEST(ConfigShellPathValue, HoldsTheFolderWithSlash)
{
    config_test::layered();
    LogCapture capture("trace");
    ConfigShellPathValue web("Server.Path.Web", "../Resources/wwwroot/", 1, 0);
    web.m_loaded = true;
    // An empty folder becomes "./", the working folder.
    EXPECT_TRUE(web.setString(""));
    EXPECT_EQ(web.get(), "./");
    EXPECT_EQ(web.value(), "./");
    capture.channel().clear();
    // The slash is added before the comparison with the default. Although the value changes from
    // "./", no line is written.
    EXPECT_TRUE(web.setString("../Resources/wwwroot"));
    EXPECT_EQ(web.get(), "../Resources/wwwroot/");
    EXPECT_TRUE(web.m_isDefault);
    EXPECT_TRUE(capture.channel().lines().empty()) << "equal to the default once the / is added";
    EXPECT_TRUE(web.setString("/srv/www"));
    // The log shows the text as given, without the slash that the stored value receives.
    EXPECT_TRUE(capture.channel().contains("Dynamic value 'Server.Path.Web' => '/srv/www'"));
    EXPECT_EQ(web.value(), "/srv/www/");
}

TEST(ConfigFilePathValue, ResolvesAgainstItsBaseFolder)
{
    TempDir temp;
    const std::string root = makeBundle(temp);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_APP_ROOT", root.c_str(), 1);
        const std::string resources = root + "/Contents/Resources/";
        // The blanks and the line break around key.pem are there to show that the file's text is
        // trimmed.
        Layer layer = Layer::xml("<config><openSSL><server><privateKeyFile>  key.pem\n</privateKeyFile>"
                                 "<certificateFile>/etc/ssl/cert.pem</certificateFile></server></openSSL></config>");
        ConfigConfPathValue key("openSSL.server.privateKeyFile", "server.pem", 0, 0);
        // value does not load the setting, so it still shows the declared default. This check has
        // to stay ahead of get, which reads the file.
        CHILD_EQ(checks, key.value(), "server.pem");
        // get resolves the name against Contents/Resources, while configValue keeps the short
        // form. An absolute path, as in the certificate below, is left alone by both.
        CHILD_EQ(checks, key.get(), resources + "key.pem");
        CHILD_EQ(checks, key.configValue(), "key.pem");
        CHILD_EQ(checks, key.fileName(), "key.pem");
        CHILD_FALSE(checks, key.m_isDefault.load());

        ConfigConfPathValue cert("openSSL.server.certificateFile", "server.pem", 0, 0);
        CHILD_EQ(checks, cert.get(), "/etc/ssl/cert.pem");
        CHILD_EQ(checks, cert.configValue(), "/etc/ssl/cert.pem");

        ConfigConfPathValue plain("openSSL.client.caFile", "ca.pem", 0, 0);
        CHILD_EQ(checks, plain.get(), resources + "ca.pem");
        CHILD_EQ(checks, plain.configValue(), "ca.pem");
        CHILD_TRUE(checks, plain.m_isDefault.load());

        LogCapture capture("trace");
        // The short name and the full path mean the same file, so neither call counts as a change
        // or writes a line.
        plain.setString("ca.pem");
        plain.setString(resources + "ca.pem");
        CHILD_TRUE(checks, capture.channel().lines().empty());
        plain.setString("other.pem");
        CHILD_TRUE(checks, capture.channel().contains("Dynamic value 'openSSL.client.caFile changed value '" +
                                                      resources + "ca.pem' => 'other.pem'"));

        // The same rule with another base folder: this type resolves against Contents/MacOS.
        ConfigRunPathValue run("Server.Path.Run", "tool", 0, 0);
        run.setString("tool");
        CHILD_EQ(checks, run.value(), root + "/Contents/MacOS/tool");
    });
}

TEST(ServerRunConfig, WebRootIsTheBundlesWwwrootAndTheBinFolderBecomesCurrent)
{
    TempDir temp;
    const std::string root = makeBundle(temp);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_APP_ROOT", root.c_str(), 1);
        config_test::layered();
        // Starts from a different folder, so the check of the working folder can pass only if
        // setRuntimeConfig changes it.
        chdir("/");
        ServerRunConfig::setRuntimeConfig();
        CHILD_EQ(checks, ServerRunConfig::webPath(), root + "/Contents/Resources/wwwroot/");
        CHILD_EQ(checks, Poco::Path::current(), root + "/Contents/MacOS/");
        ConfigEntry* entry = KivBaseConfig::getConfigEntry("Server.Paths.WebPath");
        CHILD_TRUE(checks, entry != nullptr);
        // A missing entry is reported by the check above; the condition keeps the child from
        // reading through a null pointer.
        if (entry != nullptr)
        {
            CHILD_EQ(checks, entry->m_writeLevel.load(), 4);
            CHILD_TRUE(checks, entry->m_needsNewSession.load());
            // The text for the file stays relative to the bin folder, although webPath returns the
            // absolute path.
            CHILD_EQ(checks, entry->configFileValue(), "../Resources/wwwroot/");
        }
        CHILD_TRUE(checks, ServerRunConfig::runDirOperational());
    });
}

TEST(ServerRunConfig, ConfiguredWebRootIsHonoured)
{
    TempDir temp;
    const std::string root = makeBundle(temp);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_APP_ROOT", root.c_str(), 1);
        Layer layer = Layer::xml("<config><Server><Paths><WebPath>../web</WebPath></Paths></Server></config>");
        ServerRunConfig::setRuntimeConfig();
        // "../web" is taken from Contents/MacOS, which gives Contents/web, and the closing slash
        // is added. The bundle has no such folder, so the path is accepted without existing.
        CHILD_EQ(checks, ServerRunConfig::webPath(), root + "/Contents/web/");
    });
}

TEST(KivBaseRunConfig, PathSummaryOfTheLog)
{
    ScopedEnv root("TESSEL_APP_ROOT", "/opt/t/tessel-desk.app");
    ScopedEnv log("TESSEL_LOG_DIR", "/tmp/t-logs");
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        LogCapture capture("trace");
        // The flag decides whether the notice about the missing configuration file is written. It
        // is shared by the process, hence the child.
        s_bConfigurationLoaded = false;
        KivBaseRunConfig::logSettings();
        std::string joined;
        // Joining the lines into one text makes the comparison cover their order and any extra
        // line as well.
        for (const std::string& text : capture.channel().texts())
            joined += text + "\n";
        CHILD_EQ(checks, joined,
                 "Started without configuration file\n"
                 "Conf path : /opt/t/tessel-desk.app/Contents/Resources/\n"
                 "Bin path  : /opt/t/tessel-desk.app/Contents/MacOS/\n"
                 "Run path  : /opt/t/tessel-desk.app/Contents/MacOS/\n"
                 "Log path  : /tmp/t-logs/\n"
                 "Current working directory: " +
                     Poco::Path::current() + "\n");
        s_bConfigurationLoaded = true;
        // Without this, the notice from the first run would still be found and the last check
        // would fail.
        capture.channel().clear();
        KivBaseRunConfig::logSettings();
        CHILD_FALSE(checks, capture.channel().contains("Started without configuration file"));
    });
}
