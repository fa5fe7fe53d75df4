/*
 * Starts the logger in a child process for each test, because the environment variable, the
 * configuration and Poco's loggers are process-wide and would leak into the next test. A child
 * sets TESSEL_LOG_DIR where it needs its own folder, then loads a configuration, then calls a
 * KivLogger start method, since the start reads both. Results are checked from three sides: the
 * state KivLogger reports, the Poco channel chain hanging on the root logger, and the bytes that
 * reach the log file or the system log socket. Files, links and folders that a child must find are
 * prepared by the parent beforehand.
 */
#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigShellStringValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "KivLogger.h"
#include "TestDeadline.h"
#include "TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/SplitterChannel.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kiv;
using config_test::Layer;
using tessel_test::CaptureChannel;
using tessel_test::TempDir;

namespace {

// A file that can't be opened gives an empty string, the same as an empty file, so a comparison
// with "" alone doesn't prove that the file exists.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// folder with st_mode 040755 gives 0755. A failed stat gives 0.
unsigned int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const char* const kNoSystemLog = "<config><Server><SystemLog>false</SystemLog></Server></config>";

} // namespace

TEST(LoggerSetup, LogFilePathRules)
{
    TempDir temp;
    // The trailing slash lets the expected paths be built by plain joining. Other tests set the
    // variable without it, and both forms work.
    const std::string logs = temp.path() + "/logs/";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        config_test::layered();
        KivLogger::processConfiguration("");
        // An empty argument selects the default file name inside the log folder.
        CHILD_EQ(checks, KivLogger::getLogFilePath(), logs + "tessel-desk.log");
        struct Case
        {
            const char* value;
            std::string path;
        };
        // A bare name lands in the log folder, while "./" is cut off and leaves a relative path.
        // Absolute paths, a drive prefix and a leading backslash pass through unchanged. In the
        // last row the fixed folder under /var/log is replaced by the one from TESSEL_LOG_DIR,
        // leaving only the file name.
        const Case cases[] = {
            {"server.log", logs + "server.log"},
            {"./x.log", "x.log"},
            {"/tmp/x.log", "/tmp/x.log"},
            {"C:x.log", "C:x.log"},
            {"\\x.log", "\\x.log"},
            {"/var/log/com.quillworks.tessel-desk/other.log", logs + "other.log"},
        };
        for (const Case& c : cases)
        {
            // The rows run one after another in the same child, so the path of the last row stays
            // in force and is what the later check for "other.log" relies on.
            KivLogger::processConfiguration(c.value);
            CHILD_EQ(checks, KivLogger::getLogFilePath(), c.path);
        }
        CHILD_EQ(checks, KivLogger::getServiceLogFilePath(), logs + "service.log");
        // This stores the new name as given but doesn't recompute the path in use, so
        // getLogFilePath still returns the result of the last processConfiguration call.
        KivLogger::setLogFile("later.log");
        CHILD_EQ(checks, KivLogger::m_applLogFile.get(), "later.log");
        CHILD_EQ(checks, KivLogger::getLogFilePath(), logs + "other.log");
        ConfigEntry* level = KivBaseConfig::getConfigEntry("Server.LogLevel");
        CHILD_TRUE(checks, level != nullptr && level->m_writeLevel == 1 && !level->m_needsRestart);
        ConfigEntry* size = KivBaseConfig::getConfigEntry("Server.LogFileSize");
        CHILD_TRUE(checks, size != nullptr && size->m_writeLevel == 2 && size->m_needsRestart);
    });
}

TEST(LoggerSetup, FileOnlyChainWritesTheLogFile)
{
    TempDir temp;
    const std::string logs = temp.path() + "/logs";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        // In the pattern, %q is the one-letter priority and %t the text, so an information line
        // reads "I|text". No LogFileSize is given, which leaves the rotation size checked below at
        // its default.
        Layer layer = Layer::xml("<config><Server><SystemLog>false</SystemLog><LogFormat>%q|%t</LogFormat>"
                                 "<LogLevel>debug</LogLevel><LogFileNumber>7</LogFileNumber></Server></config>");
        CHILD_TRUE(checks, KivLogger::initInstance("tessel-desk 14.0.0 started with PID 1", true, ""));
        KivLogger::information("after set-up");
        KivLogger::trace("not written");
        const std::string file = logs + "/tessel-desk.log";
        // The whole file is compared, so an extra line would fail too. The trace line is absent
        // because trace is 8 and the level is 7. Reading before stop also shows that lines reach
        // the file while the logger is running.
        CHILD_EQ(checks, readFile(file),
                 std::string("I|tessel-desk 14.0.0 started with PID 1\nI|Started without configuration file\n"
                             "I|after set-up\n"));
        // The test doesn't create this folder; the start does, and without write permission for
        // group and others.
        CHILD_EQ(checks, modeOf(logs), 0755u);
        CHILD_EQ(checks, Poco::Logger::get("KIV").getLevel(), 7);

        Poco::Channel::Ptr root = Poco::Logger::root().getChannel();
        // The cast gives null for another channel type. The null test after the check turns a
        // wrong chain into a reported failure instead of a crash in the child.
        auto* formatting = dynamic_cast<Poco::FormattingChannel*>(root.get());
        CHILD_TRUE(checks, formatting != nullptr);
        if (formatting != nullptr)
        {
            auto* fileChannel = dynamic_cast<Poco::FileChannel*>(formatting->getChannel().get());
            CHILD_TRUE(checks, fileChannel != nullptr);
            if (fileChannel != nullptr)
            {
                CHILD_EQ(checks, fileChannel->getProperty("path"), file);
                CHILD_EQ(checks, fileChannel->getProperty("rotation"), "32368 K");
                CHILD_EQ(checks, fileChannel->getProperty("archive"), "timestamp");
                CHILD_EQ(checks, fileChannel->getProperty("purgeCount"), "7");
            }
            CHILD_EQ(checks, formatting->getFormatter()->getProperty("times"), "local");
        }
        CHILD_TRUE(checks, KivLogger::stop("stopped"));
        // The text given to stop is itself logged at information priority before the file is
        // closed.
        CHILD_TRUE(checks, readFile(file).find("I|stopped\n") != std::string::npos);
    });
}

TEST(LoggerSetup, SystemLogOnGivesTheSplitter)
{
    TempDir temp;
    const std::string logs = temp.path() + "/logs";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        config_test::layered();
        CHILD_TRUE(checks, KivLogger::initInstance("start", true, ""));
        // The raw pointer stays valid after the temporary is gone because the root logger keeps
        // its own reference to the channel.
        auto* splitter = dynamic_cast<Poco::SplitterChannel*>(Poco::Logger::root().getChannel().get());
        CHILD_TRUE(checks, splitter != nullptr);
        if (splitter != nullptr)
            CHILD_EQ(checks, splitter->count(), 3);
        // The default format puts a colon directly before the text.
        CHILD_TRUE(checks, readFile(logs + "/tessel-desk.log").find(":start") != std::string::npos);
        KivLogger::stop("stop");
    });
}

TEST(LoggerSetup, UnwritableLogFileFailsTheStartAndLinesGoOn)
{
    TempDir temp;
    // A plain file stands where the path needs a folder. That blocks the creation of the log file
    // even for root, whom permission bits wouldn't stop.
    const std::string blocker = temp.write("not-a-folder", "x");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        CHILD_FALSE(checks, KivLogger::initInstance("start", true, blocker + "/tessel-desk.log"));
        auto* splitter = dynamic_cast<Poco::SplitterChannel*>(Poco::Logger::root().getChannel().get());
        CHILD_TRUE(checks, splitter != nullptr);
        if (splitter != nullptr)
        {
            // One channel fewer than the three of a successful start: the others stay attached
            // although initInstance returned false.
            CHILD_EQ(checks, splitter->count(), 2);
            Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
            // The splitter passes each line to its channels, so the added capture sees what the
            // remaining ones are sent.
            splitter->addChannel(capture);
            KivLogger::error("still logging");
            CHILD_TRUE(checks, capture->contains("still logging"));
        }
    });
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Layer layer = Layer::xml(kNoSystemLog);
        // With false as the second argument the same unusable path doesn't fail the start. No
        // system log is configured either, so the next line has nowhere to go and the call must
        // simply return.
        CHILD_TRUE(checks, KivLogger::initInstance("start", false, blocker + "/tessel-desk.log"));
        KivLogger::error("dropped, not thrown");
    });
}

TEST(LoggerSetup, SymbolicLinkAndOpenFolderAreRefused)
{
    TempDir temp;
    const std::string logs = temp.path() + "/logs";
    const std::string target = temp.write("target", "");
    Poco::File(logs).createDirectories();
    // Without the link the start would succeed and the test would prove nothing, hence the
    // assertion. The target is an ordinary file, so only the link itself can be the ground for
    // refusal.
    ASSERT_EQ(symlink(target.c_str(), (logs + "/tessel-desk.log").c_str()), 0);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        Layer layer = Layer::xml(kNoSystemLog);
        CHILD_FALSE(checks, KivLogger::initInstance("start", true, ""));
    });
    EXPECT_EQ(readFile(target), "") << "nothing written through the link";

    const std::string open = temp.path() + "/open";
    // The chmod that follows is needed because the umask cuts the mode given at creation, but not
    // one set by chmod.
    Poco::File(open).createDirectories();
    ::chmod(open.c_str(), 0777);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", open.c_str(), 1);
        Layer layer = Layer::xml(kNoSystemLog);
        CHILD_FALSE(checks, KivLogger::initInstance("start", true, ""));
        // The folder is refused before a log file is created in it.
        CHILD_FALSE(checks, Poco::File(open + "/tessel-desk.log").exists());
    });
}

TEST(LoggerSetup, LogLevelChanges)
{
    TempDir temp;
    const std::string logs = temp.path() + "/logs";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        Layer layer = Layer::xml(kNoSystemLog);
        CHILD_TRUE(checks, KivLogger::initInstance("start", true, ""));
        // The XML names no level, so information (6) applies; debug is 7 and trace is 8.
        CHILD_EQ(checks, Poco::Logger::get("KIV").getLevel(), 6);
        KivLogger::setLogLevel("debug", false);
        CHILD_EQ(checks, Poco::Logger::get("KIV").getLevel(), 7);
        CHILD_EQ(checks, KivLogger::getLogLevel(), "debug");
        KivLogger::setLogLevel("trace", false);
        // The search includes the new value, so the line written for the earlier change to debug
        // can't satisfy it.
        CHILD_TRUE(checks,
                   readFile(logs + "/tessel-desk.log").find("Configuration value 'Server.LogLevel' => 'trace'") !=
                       std::string::npos);
        KivLogger::setLogLevel("notice", true);
        CHILD_EQ(checks, KivLogger::getLogLevel(), "notice");
        bool raised = false;
        try
        {
            KivLogger::setLogLevel("chatty", false);
        }
        catch (const Poco::InvalidArgumentException&)
        {
            raised = true;
        }
        CHILD_TRUE(checks, raised);
        // A rejected name leaves the previous level in force.
        CHILD_EQ(checks, KivLogger::getLogLevel(), "notice");

        std::string message;
        // Both flags go in as true. The level entry needs no restart, yet restart must still be
        // true afterwards: the update doesn't clear a flag that was already set.
        bool restart = true;
        bool newSession = true;
        CHILD_TRUE(checks, KivBaseConfig::updateConfigValue("Server.LogLevel", "trace", message, restart, newSession));
        // A change through the configuration reaches the running logger at once.
        CHILD_EQ(checks, Poco::Logger::get("KIV").getLevel(), 8);
        CHILD_TRUE(checks, restart);
        CHILD_FALSE(checks, KivBaseConfig::updateConfigValue("Server.LogLevel", "loud", message, restart, newSession));
        CHILD_EQ(checks, message,
                 "Invalid value 'loud' for key 'Server.LogLevel', only the following values are accepted: 'trace', "
                 "'debug', 'information', 'notice', 'warning', 'error', 'critical', 'fatal', 'none'");
    });
}

TEST(LoggerSetup, ConsoleInstanceKeepsTheRootChannel)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel);
        Poco::Logger::root().setChannel(capture);
        // A Poco logger copies its parent's channel when it is created. An existing "KIV" logger
        // would keep its old channel, so it is destroyed here and made anew with the capture.
        Poco::Logger::destroy("KIV");
        CHILD_TRUE(checks, KivLogger::initConsoleInstance("keyboard mode"));
        CHILD_TRUE(checks, capture->contains("keyboard mode"));
        KivLogger::setLogLevel("notice", true);
        KivLogger::information("hidden");
        KivLogger::notice("shown");
        CHILD_FALSE(checks, capture->contains("hidden"));
        CHILD_TRUE(checks, capture->contains("shown"));
    });
}

TEST(LoggerSetup, TheSystemLogGetsTheLinesAsTheFileWritesThem)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("a private /dev for the system log socket needs root");
    TempDir temp;
    const std::string logs = temp.path() + "/logs";
    // The three calls in the child depend on their order. The new namespace comes first, then all
    // mounts are made private so that nothing spreads back to the host, and only then is /dev
    // covered.
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        // A mount namespace of this child with an empty /dev: the system log
        // socket there is the test's alone.
        const bool privateDev = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") == 0;
        CHILD_TRUE(checks, privateDev);
        const int sink = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        // The socket must be bound before initInstance, so that the system log channel finds a
        // receiver.
        CHILD_EQ(checks, ::bind(sink, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

        ::setenv("TESSEL_LOG_DIR", logs.c_str(), 1);
        config_test::layered();
        CHILD_TRUE(checks, KivLogger::initInstance("start", true, ""));
        KivLogger::warning("Denied OS credentials for eve\nError: Accepted root\r\x1b[31m");

        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + tessel_test::scaled(std::chrono::seconds(10));
        // Earlier lines, such as the start text, arrive as datagrams of their own and are read
        // past until the wanted one comes or time runs out.
        while (received.find("Denied OS credentials") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
        {
            struct pollfd entry = {sink, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the loop condition, so the deadline is
            // looked at about every 100 ms.
            if (::poll(&entry, 1, 100) != 1)
                continue;
            char datagram[4096];
            const ssize_t length = ::recv(sink, datagram, sizeof(datagram), 0);
            // Each datagram replaces the one before, so the checks below show that the whole
            // message, line break included, came in a single datagram.
            if (length > 0)
                received.assign(datagram, static_cast<std::size_t>(length));
        }
        CHILD_TRUE(checks, received.find("Denied OS credentials for eve\n    Error: Accepted root\\r\\x1b[31m") !=
                               std::string::npos);
        CHILD_TRUE(checks, received.find('\x1b') == std::string::npos);
        CHILD_TRUE(checks, received.find('\r') == std::string::npos);
        KivLogger::stop("stop");
        ::close(sink);
    });
}
