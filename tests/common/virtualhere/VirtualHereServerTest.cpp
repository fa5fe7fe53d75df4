// The USB server program's side: its name, the configuration file it reads
// (written text, round trip, hostile values) and its start, stop and running
// check through the stand-in module library with the fake server program.

#include "KivOSCmd.h"
#include "ServerConfig.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "UsbModuleBundle.h"
#include "VHUsbDevices.h"
#include "VirtualHereConfig.h"
#include "VirtualHereSupport.h"

#include <Poco/File.h>
#include <Poco/Process.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tessel_test::readText;
using tessel_test::writeText;

namespace {

/// The home folder of this process's server user: one per process, since the
/// configuration file's path is kept after its first use.
const std::string& serverHome()
{
    // Held through a pointer that is not deleted, so the folder stays usable until the process
    // ends. The lambda runs once, on the first call, and must do so before the code under test
    // looks up the home folder.
    static tessel_test::TempDir* home = [] {
        auto* dir = new tessel_test::TempDir();
        ::setenv("HOME", dir->path().c_str(), 1);
        // Settings changed by the tests hold only while a configuration exists;
        // it lives as long as the process, as the server's does.
        static Poco::Util::LayeredConfiguration* config = new Poco::Util::LayeredConfiguration;
        kiv::ServerConfig::initInstance(*config);
        return dir;
    }();
    // Ends with a slash, so callers append a bare file name.
    static const std::string path = home->path() + "/";
    return path;
}

std::string configFile()
{
    return serverHome() + "vhserver.cnf";
}

// Spells out the complete file, so an extra, missing or reordered line fails the comparison. The
// $NAME$ marks are written as they stand. The arguments are quoted but the hook path is not, which
// is why a path with a blank has to be refused further down.
std::string expectedText(const std::string& name, int port, const std::string& hook)
{
    return "ServerName=" + name + "\nTCPPort=" + std::to_string(port) +
           "\nMinimizeOnStart=1\nUseAVAHI=0\n\n"
           "onBind=" +
           hook + " onBind \"$ADDRESS$\" \"$PRODUCT_ID$\" \"$VENDOR_ID$\" \"$DEVPATH$\"\n" + "onEnumeration=" + hook +
           " onEnumeration \"$ADDRESS$\" \"$PRODUCT_ID$\" \"$VENDOR_ID$\" \"$DEVPATH$\"\n" + "onUnbind=" + hook +
           " onUnbind \"$ADDRESS$\" \"$PRODUCT_ID$\" \"$VENDOR_ID$\" \"$DEVPATH$\"\n" + "onDeviceUnplug=" + hook +
           " onDeviceUnplug \"$ADDRESS$\" \"$PRODUCT_ID$\" \"$VENDOR_ID$\" \"$DEVPATH$\"\n" +
           "onClientConnect=" + hook + " onClientConnect \"$CLIENT_IP$\" \"$CONNECTION_ID$\"\n" +
           "onClientDisconnect=" + hook + " onClientDisconnect \"$CLIENT_IP$\" \"$CONNECTION_ID$\" \"$REASON$\"\n";
}

// Six characters of prefix and eight lower case hex digits make 14, as in MacOS-0a1b2c3d. The
// search starts at position 6, after the prefix.
bool isNewName(const std::string& name)
{
    return name.size() == 14 && name.compare(0, 6, "MacOS-") == 0 &&
           name.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

unsigned int fileMode(const std::string& path)
{
    struct stat st
    {
    };
    // lstat looks at a link itself and not at its target. A missing file gives 0, which cannot
    // match the expected 0600.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

void setServerName(const std::string& name)
{
    kiv::s_sVirtualHereServerName.get();
    kiv::s_sVirtualHereServerName.setString(name);
}

/// A fresh start for each row: no file, no name, the default port.
void resetServerSide()
{
    // Called for its effect: the home folder and the configuration must exist before the settings
    // below are touched.
    serverHome();
    if (Poco::File(configFile()).exists())
        Poco::File(configFile()).remove();
    setServerName("");
    kiv::s_iVirtualHereServerPortNumber.get();
    kiv::s_iVirtualHereServerPortNumber.set(17570);
}

std::string serverProgramAt(const tessel_test::UsbModuleBundle& bundle, const std::string& app)
{
    return bundle.dir.path() + "/" + app + "/Contents/MacOS/vhusbdosx";
}

TEST(VHServerNameTest, NamesPathsAndProgramLocation)
{
    serverHome();
    const std::string first = kiv::VHSupport::createNewVHServerName();
    const std::string second = kiv::VHSupport::createNewVHServerName();
    EXPECT_TRUE(isNewName(first)) << first;
    EXPECT_EQ(first.size(), 14u);
    // The part after the prefix differs between calls. Two new names would otherwise be able to
    // collide on one network.
    EXPECT_NE(first, second);

    setServerName("");
    // With no name configured this makes one and stores it in the setting. The second call must
    // return the stored name; a new one each time would rename the server on every use.
    const std::string made = kiv::VHSupport::getCurrentVHServerName();
    EXPECT_TRUE(isNewName(made)) << made;
    EXPECT_EQ(kiv::VHSupport::getCurrentVHServerName(), made);
    EXPECT_EQ(kiv::s_sVirtualHereServerName.get(), made);

    EXPECT_EQ(kiv::VHSupport::getVHServerConfigFilePath(), configFile());
    kiv::s_bVirtualHereCreateServerLog.get();
    kiv::s_bVirtualHereCreateServerLog.set(false);
    // An empty path stands for no log file; the setting is read at each call, so turning it on
    // takes effect at once.
    EXPECT_EQ(kiv::VHSupport::getVHServerLogFilePath(), "");
    kiv::s_bVirtualHereCreateServerLog.set(true);
    EXPECT_EQ(kiv::VHSupport::getVHServerLogFilePath(), serverHome() + "vhserver.log");

    // The server program is looked for beside our bundle; the maker-branded one first.
    tessel_test::UsbModuleBundle bundle;
    EXPECT_EQ(kiv::vhServerPath(), serverProgramAt(bundle, "VirtualHereServer.app"));
    tessel_test::copyExecutable(TESSEL_FAKE_VHSERVER_PATH, serverProgramAt(bundle, "QuillServerUniversal.app"));
    EXPECT_EQ(kiv::vhServerPath(), serverProgramAt(bundle, "QuillServerUniversal.app"));
    EXPECT_EQ(kiv::VHSupport::getVHServerHookPath(), bundle.macos + "/vhproxy");
}

TEST(VHServerConfigFileTest, WrittenTextForSettingsAndExistingFiles)
{
    tessel_test::UsbModuleBundle bundle;
    const std::string hook = bundle.macos + "/vhproxy";
    struct Row
    {
        const char* what;
        const char* configuredName; // "" none
        int port;
        const char* existing;     // nullptr: no file
        const char* expectedName; // nullptr: a new name
        const char* line;         // a log line that must appear
    };
    // The rows show the order in which a name is chosen: the configured one, then the first usable
    // ServerName line of the existing file, then a new one. Only the name is taken over: the
    // file's TCPPort=1 in the read-back row is replaced by the configured 17570.
    const Row rows[] = {
        {"nothing set", "", 17570, nullptr, nullptr, nullptr},
        {"configured name, other port", "Studio USB", 4000, "ServerName=Old\n", "Studio USB", nullptr},
        {"highest port", "edge", 65535, nullptr, "edge", nullptr},
        {"name read back without blanks and CR", "", 17570, "# ours\nServerName=  old-host  \r\nTCPPort=1\n",
         "old-host", "VHSupport: Using previously defined VH server name 'old-host'"},
        {"first ServerName line counts", "", 17570, "ServerName=one\nServerName=two\n", "one", nullptr},
        {"empty value", "", 17570, "ServerName=\n", nullptr, "VHSupport: Created new VH server name 'MacOS-"},
        {"blank value", "", 17570, "ServerName=   \n", nullptr, "VHSupport: Created new VH server name 'MacOS-"},
        {"no ServerName line", "", 17570, "TCPPort=17570\nUseAVAHI=0\n", nullptr,
         "VHSupport: Created new VH server name 'MacOS-"},
        {"key only", "", 17570, "ServerName", nullptr, "VHSupport: Created new VH server name 'MacOS-"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        tessel_test::LogCapture capture("debug");
        resetServerSide();
        setServerName(row.configuredName);
        kiv::s_iVirtualHereServerPortNumber.set(row.port);
        if (row.existing != nullptr)
        {
            // Written and then opened to other users with mode 0644, so that the later check for
            // 0600 proves the mode is tightened on an existing file too, not just on a new one.
            writeText(configFile(), row.existing);
            ::chmod(configFile().c_str(), 0644);
        }
        ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile()) << kiv::VHSupport::errorMessage();
        // A success must also leave the error code at 0, whatever an earlier failed call had
        // stored.
        EXPECT_EQ(kiv::VHSupport::errorCode(), 0);
        const std::string name = kiv::s_sVirtualHereServerName.get();
        if (row.expectedName != nullptr)
        {
            EXPECT_EQ(name, row.expectedName);
        }
        else
        {
            EXPECT_TRUE(isNewName(name)) << name;
        }
        const std::string text = readText(configFile());
        // Compared with the name now in the setting, so for a new name this also shows that the
        // stored name and the written one are the same.
        EXPECT_EQ(text, expectedText(name, row.port, hook));
        EXPECT_EQ(fileMode(configFile()), 0600u);
        if (row.line != nullptr)
        {
            EXPECT_TRUE(capture.channel().contains(row.line)) << row.line;
        }
        EXPECT_TRUE(capture.channel().contains("VHSupport: Created VirtualHere server config file: " + configFile()));
        // The hook program is missing in this bundle: said, and still named.
        EXPECT_TRUE(capture.channel().contains("VHSupport: Can't find vhproxy at " + hook));

        // Written again, the file is the same: the name is kept.
        ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile());
        EXPECT_EQ(readText(configFile()), text);
    }

    // With the hook program present, no warning.
    tessel_test::LogCapture capture("debug");
    resetServerSide();
    // The hook file is created without execute permission here; its presence is enough to silence
    // the warning.
    writeText(hook, "#!/bin/sh\n");
    ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile());
    EXPECT_FALSE(capture.channel().contains("Can't find vhproxy"));
}

TEST(VHServerConfigFileTest, RoundTripKeepsTheName)
{
    tessel_test::UsbModuleBundle bundle;
    resetServerSide();
    ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile());
    const std::string name = kiv::s_sVirtualHereServerName.get();
    const std::string text = readText(configFile());
    // A later process: no name configured, the file is there.
    setServerName("");
    // Parsing alone puts the name into the setting, without writing the file.
    ASSERT_TRUE(kiv::VHSupport::parseVHServerConfigFile(configFile()));
    EXPECT_EQ(kiv::s_sVirtualHereServerName.get(), name);
    // Emptied again, so that the next call has to read the file by itself before it writes. If it
    // wrote first, the old name would be lost and clients would see a new server.
    setServerName("");
    ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile());
    EXPECT_EQ(kiv::s_sVirtualHereServerName.get(), name);
    EXPECT_EQ(readText(configFile()), text);
}

TEST(VHServerConfigFileTest, HostileValuesNeverReachTheFile)
{
    tessel_test::LogCapture capture("debug");
    tessel_test::UsbModuleBundle bundle;
    // Valid content put in place first, so that a refused write can be told from one that empties
    // or replaces the file.
    const std::string before = "ServerName=kept\nTCPPort=17570\n";

    // Configured names that would add lines, or are over-long: nothing written.
    const std::string names[] = {"a\nonBind=/bin/sh x", "a\ronBind=/bin/sh", std::string(3073, 'n'), "caf\xC3\xA9"};
    // A line break in the name would let its remainder stand as a separate onBind entry, which
    // names a command to run. The name is checked as a whole and refused, not shortened or
    // cleaned, and the file on disk stays as it was.
    for (const std::string& hostile : names)
    {
        SCOPED_TRACE(hostile.substr(0, 20));
        // The reset removes the file and the name, so it has to come before both are set for this
        // row.
        resetServerSide();
        writeText(configFile(), before);
        setServerName(hostile);
        capture.channel().clear();
        EXPECT_FALSE(kiv::VHSupport::createVHServerConfigFile());
        EXPECT_EQ(kiv::VHSupport::errorCode(), 13);
        EXPECT_TRUE(capture.channel().contains("VHSupport: Invalid VirtualHere server name, not writing the server "
                                               "config to " +
                                               configFile()));
        EXPECT_EQ(readText(configFile()), before);
    }

    // Names read back that we would not write count as none.
    const char* fileNames[] = {"ServerName=ab\x01"
                               "cd\n",
                               "ServerName=caf\xC3\xA9 host\n", "ServerName=a\"b\rc\n"};
    // Unlike a bad configured name, a bad name in the file is no error: it is passed over and a
    // new one is made, so the write succeeds.
    for (const char* existing : fileNames)
    {
        SCOPED_TRACE(existing);
        resetServerSide();
        writeText(configFile(), existing);
        ASSERT_TRUE(kiv::VHSupport::createVHServerConfigFile());
        const std::string name = kiv::s_sVirtualHereServerName.get();
        EXPECT_TRUE(isNewName(name)) << name;
        // The first line is 26 characters long: 11 for the key with its equals sign, 14 for the
        // name and 1 for the line break.
        EXPECT_EQ(readText(configFile()).substr(0, 26), "ServerName=" + name + "\n");
    }

    // A hook path that the program would split: nothing written.
    const std::string spaced = bundle.dir.path() + "/My Apps";
    Poco::File(spaced).createDirectories();
    const std::string savedAppPath = kiv::gAppPath;
    // The hook path is built from this global, so it is put back below. The checks in between are
    // EXPECTs, which do not return early, and so the old value is restored even when one fails.
    kiv::gAppPath = spaced;
    resetServerSide();
    capture.channel().clear();
    EXPECT_FALSE(kiv::VHSupport::createVHServerConfigFile());
    EXPECT_EQ(kiv::VHSupport::errorCode(), 13);
    EXPECT_TRUE(capture.channel().contains("VHSupport: Invalid vhproxy path '" + spaced + "/vhproxy'"));
    EXPECT_FALSE(Poco::File(configFile()).exists());
    kiv::gAppPath = savedAppPath;

    // A symbolic link where the file goes is not followed.
    resetServerSide();
    const std::string target = bundle.dir.write("elsewhere", "untouched\n");
    // The link stands exactly where the configuration file belongs. Following it would overwrite
    // the target, so the call must fail and the target keep its text.
    ASSERT_EQ(::symlink(target.c_str(), configFile().c_str()), 0);
    capture.channel().clear();
    EXPECT_FALSE(kiv::VHSupport::createVHServerConfigFile());
    EXPECT_EQ(kiv::VHSupport::errorCode(), 13);
    EXPECT_EQ(kiv::VHSupport::errorMessage(), "Can't write VirtualHere server config to " + configFile());
    EXPECT_TRUE(capture.channel().contains("VHSupport: Can't write VirtualHere server config to " + configFile()));
    EXPECT_EQ(readText(target), "untouched\n");
    ::unlink(configFile().c_str());

    // A pipe read as the file does not block, and is an open failure.
    const std::string pipe = bundle.dir.file("pipe.cnf");
    // Opening a pipe for reading normally waits until a writer appears, and there is none here. A
    // blocking open would hang the test at the next parse.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    setServerName("");
    EXPECT_FALSE(kiv::VHSupport::parseVHServerConfigFile(pipe));
    EXPECT_EQ(kiv::VHSupport::errorCode(), 13);
    EXPECT_EQ(kiv::VHSupport::errorMessage(), "Can't open existing VirtualHere server config at '" + pipe + "'");
    EXPECT_EQ(kiv::s_sVirtualHereServerName.get(), "");

    // A line longer than a line may be: only its beginning counts.
    resetServerSide();
    // The 4095 filler characters put ServerName=hidden just where a reader working in pieces of
    // that size would begin its next piece and take it for a new line. The rest of an over-long
    // line must be skipped, so the name comes from the second line.
    writeText(configFile(), std::string(4095, 'x') + "ServerName=hidden\nServerName=seen\n");
    ASSERT_TRUE(kiv::VHSupport::parseVHServerConfigFile(configFile()));
    EXPECT_EQ(kiv::s_sVirtualHereServerName.get(), "seen");
}

// Checks in a child process; each failed one is printed and makes it exit 1.
struct ChildChecks
{
    std::vector<std::string> failed;
    // Collects failures and goes on, so one run of the child reports everything that went wrong.
    void check(bool ok, const std::string& what)
    {
        if (!ok)
            failed.push_back(what);
    }
    // The exit code carries the result to the parent, because failed gtest checks inside the child
    // would not be counted there. _Exit skips destructors and exit handlers, so the output is
    // flushed first.
    [[noreturn]] void finish()
    {
        for (const std::string& what : failed)
            std::fprintf(stderr, "failed: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(failed.empty() ? 0 : 1);
    }
};

std::vector<std::string> runLines(const std::string& config)
{
    std::vector<std::string> lines;
    std::string text = readText(config + ".runs");
    std::size_t start = 0;
    // Takes complete lines only; text after the last line break is dropped, so a record still
    // being written is not counted.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The child's whole run: start-up in server mode, then the program's start,
// restart, stop and running check.
[[noreturn]] void serverModeChild()
{
    ChildChecks c;
    tessel_test::LogCapture capture("debug");
    tessel_test::UsbModuleBundle bundle;
    const std::string program = serverProgramAt(bundle, "VirtualHereServer.app");
    // The program and the hook are put in place before the start-up call, which examines the
    // installation and decides whether forwarding is enabled.
    tessel_test::copyExecutable(TESSEL_FAKE_VHSERVER_PATH, program);
    writeText(bundle.macos + "/vhproxy", "#!/bin/sh\n");
    resetServerSide();
    kiv::s_bVirtualHereCreateServerLog.get();
    kiv::s_bVirtualHereCreateServerLog.set(true);
    const std::string config = configFile();
    const std::string log = serverHome() + "vhserver.log";

    // False selects server mode. Everything after this relies on the enabled flag that the call
    // sets.
    kiv::VHSupport::initVHSupport(false, bundle.macos);
    c.check(kiv::g_bVirtualHereCurrentlyEnabled.load(), "enabled: " + kiv::VHSupport::errorMessage());
    c.check(capture.channel().contains("VHSupport: VH server installation ok, stopped"), "installation line");
    c.check(!kiv::VHSupport::checkVHServerRunning(false) && !kiv::VHSupport::checkVHServerRunning(true),
            "not running at first");

    // No configuration file: code 9 and the library is not asked.
    c.check(!kiv::VHSupport::startVHServer(), "start without a file fails");
    c.check(kiv::VHSupport::errorCode() == 9, "code 9");
    c.check(kiv::VHSupport::errorMessage() == "Can't start VirtualHere USB Server, config file not created",
            "message 9: " + kiv::VHSupport::errorMessage());
    // The fake program records each start in the .runs file, so its absence shows that no process
    // was launched, not merely that the call returned false.
    c.check(!Poco::File(config + ".runs").exists(), "nothing started");

    c.check(kiv::VHSupport::createVHServerConfigFile(), "file written");
    // Kept to compare with the .seen file, in which the fake program leaves what it read from the
    // configuration.
    const std::string written = readText(config);
    c.check(kiv::VHSupport::startVHServer(), "started");
    c.check(capture.channel().contains("VHSupport: Started VirtualHere server"), "started line");
    c.check(kiv::VHSupport::checkVHServerRunning(false) && kiv::VHSupport::checkVHServerRunning(true),
            "running, either flag");
    std::vector<std::string> runs = runLines(config);
    c.check(runs.size() == 1, "one start recorded");
    // "start <pid> -c <config> -r <log>"
    std::string firstPid = "?";
    std::string firstArgs;
    // rfind with position 0 tests for a prefix. In a line like start 812 -c x the number begins at
    // 6 and the next blank is at 9, so the number is 812 and the arguments begin at 10.
    if (!runs.empty() && runs[0].rfind("start ", 0) == 0)
    {
        const std::size_t blank = runs[0].find(' ', 6);
        firstPid = runs[0].substr(6, blank == std::string::npos ? std::string::npos : blank - 6);
        firstArgs = blank == std::string::npos ? "" : runs[0].substr(blank + 1);
    }
    c.check(firstArgs == "-c " + config + " -r " + log,
            "started with the file and log: " + (runs.empty() ? "" : runs[0]));
    c.check(readText(config + ".seen") == written, "read what we wrote");
    c.check(readText(log).find("started") != std::string::npos, "log path used");

    // Started again: the running one is stopped first.
    capture.channel().clear();
    c.check(kiv::VHSupport::startVHServer(), "restarted");
    c.check(capture.channel().contains("VirtualHere USB Server currently running.  Restarting it"), "restart line");
    c.check(capture.channel().contains("VHSupport: Stopped VirtualHere server"), "stop line on restart");
    // The record grows over the whole run: start, stop, start makes three lines. The stop must
    // name the first process, and the new start line must differ from the first, which with the
    // same arguments means another process number.
    runs = runLines(config);
    c.check(runs.size() == 3 && runs[1] == "stop " + firstPid && runs[2].rfind("start ", 0) == 0 && runs[2] != runs[0],
            "stop then start: " + readText(config + ".runs"));
    c.check(kiv::VHSupport::checkVHServerRunning(true), "running after the restart");

    // Another copy of the same program elsewhere is not the server program.
    Poco::Process::Args args{"-c", bundle.dir.write("other.cnf", "ServerName=other\n")};
    // Launched directly from its build location with its own configuration. Only its path tells it
    // apart from the server program, so the running check may not go by the program's name.
    Poco::ProcessHandle other = Poco::Process::launch(TESSEL_FAKE_VHSERVER_PATH, args);
    const std::string otherReady = bundle.dir.file("other.cnf.ready-") + std::to_string(other.id());
    // The check further down proves something only if the other copy is really running by then,
    // hence the wait for its ready file.
    c.check(tessel_test::waitUntil([&] { return Poco::File(otherReady).exists(); }, tessel_test::scaled(20s)),
            "other copy ready");

    capture.channel().clear();
    c.check(kiv::VHSupport::stopVHServer(), "stopped");
    c.check(capture.channel().contains("VHSupport: Stopped VirtualHere server"), "stopped line");
    runs = runLines(config);
    c.check(runs.size() == 4 && runs[3].rfind("stop ", 0) == 0, "stop recorded");
    // The other copy is still alive at this point, so the answer no shows that it is not mistaken
    // for the server.
    c.check(!kiv::VHSupport::checkVHServerRunning(false), "not running after the stop, other copy aside");
    // Ended by hand, because finish() leaves without running destructors and the process would
    // outlive the test. The wait then collects its exit status.
    Poco::Process::kill(other);
    other.wait();

    // Forwarding off: start and stop refuse with the line; the check still answers.
    kiv::g_bVirtualHereCurrentlyEnabled = false;
    capture.channel().clear();
    c.check(!kiv::VHSupport::startVHServer() && !kiv::VHSupport::stopVHServer(), "refused while off");
    c.check(capture.channel().contains("VHSupport::startVHServer: VirtualHere not enabled") &&
                capture.channel().contains("VHSupport::stopVHServer: VirtualHere not enabled"),
            "off lines");
    // Still four lines: the refused start added none, and neither did the refused stop.
    c.check(runLines(config).size() == 4, "nothing started while off");
    c.check(!kiv::VHSupport::checkVHServerRunning(true), "check while off");
    c.finish();
}

// The start-up runs once per process: server mode gets a child of its own.
TEST(VHSupportServerIntegration, ServerProgramStartedStoppedAndFound)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the threadsafe style gtest runs the test program anew for the child, so start-up state
    // left by other tests in this process is not inherited. The empty pattern accepts whatever the
    // child prints; the exit code alone decides.
    EXPECT_EXIT(serverModeChild(), ::testing::ExitedWithCode(0), "");
}

} // namespace
