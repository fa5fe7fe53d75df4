// Both ends of the pipe link for real: the staged user-space server
// (launcher, service library, osascript stand-in) runs as a user the test
// makes, with HOME in the test's folder, on the test's Xvfb; the test drives
// the server's interface as root over the real FIFOs, and plays another X
// client on the same display.

#include "UserSpaceLinkFixture.h"
#include "UserSpaceServerInterface.h"

#include "FileInfoList.h"
#include "OSSession.h"
#include "StandinConsoleUser.h"

#include "SelectionClient.h"
#include "ServiceTestBundle.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kiv;
using namespace std::chrono_literals;
using tessel_test::readWholeFile;
using tessel_test::TestBundle;
using tessel_test::waitUntil;
using namespace userspace_test;

namespace {

std::string readFile(const std::string& path)
{
    return readWholeFile(path);
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string largeUtf8(size_t bytes)
{
    const std::string unit = "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC ";
    std::string text;
    while (text.size() + unit.size() <= bytes)
        text += unit;
    return text;
}

TEST_F(UserSpaceLinkIntegration, FileOperationsStayInHomeAndKeepThePipeInStep)
{
    startServer();
    ASSERT_TRUE(connect()) << readWholeFile(m_outFile) << log();

    std::string created;
    ASSERT_TRUE(UserSpaceServerInterface::createDirectory("${HOME}/Downloads", created));
    EXPECT_EQ(m_home + "/Downloads", created);
    EXPECT_TRUE(exists(m_home + "/Downloads"));

    std::string translated;
    ASSERT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/Later/x", translated));
    EXPECT_EQ(m_home + "/Later/x", translated);
    EXPECT_FALSE(exists(m_home + "/Later"));

    // Hostile names: a link inside HOME that points outside, "..", other roots.
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), (m_home + "/link").c_str()));
    writeFile(m_outside + "/secret.txt", "outside");
    ::chmod((m_outside + "/secret.txt").c_str(), 0644);

    struct SaveCase
    {
        std::string name;
        std::string contents;
        bool saved;
        std::string landsAt;
    };
    const std::vector<SaveCase> saves = {
        {"${HOME}/Downloads/a.txt", "hello", true, m_home + "/Downloads/a.txt"},
        {"${HOME}/Downloads/empty.txt", "", true, m_home + "/Downloads/empty.txt"},
        {"${HOME}/Downloads/b.txt", "after the empty one", true, m_home + "/Downloads/b.txt"},
        {"${HOME}/../outside/x.txt", "escape", false, m_outside + "/x.txt"},
        {"${HOME}/link/y.txt", "escape", false, m_outside + "/y.txt"},
        {m_outside + "/z.txt", "escape", false, m_outside + "/z.txt"},
        {"${HOME}/Missing/a.txt", "no folder", false, m_home + "/Missing/a.txt"},
        {"relative.txt", "escape", false, m_bundle.macos() + "/relative.txt"},
    };
    for (const SaveCase& c : saves)
    {
        EXPECT_EQ(c.saved, UserSpaceServerInterface::saveFile(c.name, c.contents.data(),
                                                              static_cast<uint32_t>(c.contents.size())))
            << c.name;
        EXPECT_EQ(c.saved, exists(c.landsAt)) << c.name;
        if (c.saved)
        {
            EXPECT_EQ(c.contents, readFile(c.landsAt)) << c.name;
        }
    }
    // A file sent in pieces: each further piece goes at the offset the server
    // names, which must be the file's size; nothing is created or followed.
    ASSERT_TRUE(UserSpaceServerInterface::saveFile("${HOME}/Downloads/parts.bin", "one ", 4));
    struct AppendCase
    {
        std::string name;
        std::string contents;
        uint64_t offset;
        bool appended;
    };
    const std::vector<AppendCase> appends = {
        {m_home + "/Downloads/parts.bin", "two ", 4, true},   {"${HOME}/Downloads/parts.bin", "three", 8, true},
        {m_home + "/Downloads/parts.bin", "again", 8, false}, {m_home + "/Downloads/parts.bin", "beyond", 100, false},
        {m_home + "/Downloads/missing.bin", "new", 0, false}, {m_home + "/link/secret.txt", "escape", 7, false},
        {m_home + "/Downloads", "folder", 0, false},
    };
    for (const AppendCase& c : appends)
    {
        EXPECT_EQ(c.appended, UserSpaceServerInterface::appendFile(c.name, c.contents.data(),
                                                                   static_cast<uint32_t>(c.contents.size()), c.offset))
            << c.name << " at " << c.offset;
    }
    EXPECT_EQ("one two three", readFile(m_home + "/Downloads/parts.bin"));
    EXPECT_FALSE(exists(m_home + "/Downloads/missing.bin"));
    EXPECT_EQ("outside", readFile(m_outside + "/secret.txt"));

    struct stat info;
    ASSERT_EQ(0, ::stat((m_home + "/Downloads/a.txt").c_str(), &info));
    EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid) << "written by the console user";

    struct LoadCase
    {
        std::string path;
        uint64_t size;
        int64_t timeShift; ///< added to the file's modification time asked for
        bool loaded;
        bool changed;
        std::string contents;
    };
    const std::vector<LoadCase> loads = {
        {m_home + "/Downloads/a.txt", 5, 0, true, false, "hello"},
        {m_home + "/Downloads/missing.txt", 3, 0, false, false, ""},
        {m_home + "/Downloads/b.txt", 19, 0, true, false, "after the empty one"},
        {m_home + "/Downloads/../../outside/secret.txt", 7, 0, false, false, ""},
        {m_home + "/link/secret.txt", 7, 0, false, false, ""},
        {m_home + "/Downloads", 1, 0, false, false, ""},
        // Not the file as listed: refused whole, never cut or padded.
        {m_home + "/Downloads/a.txt", 8, 0, false, true, ""},
        {m_home + "/Downloads/b.txt", 9, 0, false, true, ""},
        {m_home + "/Downloads/a.txt", 5, 1, false, true, ""},
    };
    for (const LoadCase& c : loads)
    {
        char* buffer = nullptr;
        uint64_t size = 0;
        bool changed = false;
        struct stat listed;
        const uint64_t modified = ::stat(c.path.c_str(), &listed) == 0
                                      ? static_cast<uint64_t>(listed.st_mtim.tv_sec) * 1000000000u +
                                            static_cast<uint64_t>(listed.st_mtim.tv_nsec)
                                      : 0;
        EXPECT_EQ(c.loaded, UserSpaceServerInterface::getFileBuffer(c.path, c.size, modified + c.timeShift, buffer,
                                                                    size, &changed))
            << c.path << " " << c.size;
        EXPECT_EQ(c.changed, changed) << c.path << " " << c.size;
        if (c.loaded && buffer != nullptr)
        {
            EXPECT_EQ(c.contents, std::string(buffer, size)) << c.path;
        }
        std::free(buffer);
    }

    struct DeleteCase
    {
        std::string path;
        bool deleted;
        std::string gone;
    };
    ASSERT_EQ(0, ::mkdir((m_home + "/Downloads/folder").c_str(), 0755));
    ASSERT_EQ(0, ::chown((m_home + "/Downloads/folder").c_str(), m_user.uid(), m_user.gid()));
    const std::vector<DeleteCase> deletes = {
        {m_home + "/Downloads/missing.txt", false, ""},
        {m_home + "/Downloads/a.txt", true, m_home + "/Downloads/a.txt"},
        {m_home + "/Downloads/folder", true, m_home + "/Downloads/folder"},
        {m_home, false, ""},
        {m_home + "/link/secret.txt", false, ""},
        {m_home + "/../outside/secret.txt", false, ""},
    };
    for (const DeleteCase& c : deletes)
    {
        EXPECT_EQ(c.deleted, UserSpaceServerInterface::deleteFile(c.path)) << c.path;
        if (!c.gone.empty())
        {
            EXPECT_FALSE(exists(c.gone)) << c.path;
        }
    }
    EXPECT_TRUE(exists(m_home + "/Downloads/b.txt"));
    EXPECT_EQ("outside", readFile(m_outside + "/secret.txt"));
    EXPECT_TRUE(logHas("User-space server: Error deleting file"));

    // The unknown code 14 is logged and skipped; the next request is served.
    EXPECT_TRUE(UserSpaceServerInterface::shutdownUserSpaceServer());
    ASSERT_TRUE(UserSpaceServerInterface::translatePath("${HOME}", translated));
    EXPECT_EQ(m_home, translated);
    EXPECT_TRUE(logHas("User-space server: Unknown command code received 14\n"));
    EXPECT_EQ(0, ::waitpid(m_pid, nullptr, WNOHANG)) << "the user-space server still runs";
}

TEST_F(UserSpaceLinkIntegration, ListingsOfAFolderAndOfTheClipboardMerge)
{
    ASSERT_EQ(0, shell("mkdir -p " + m_home + "/Docs/sub && printf abc > " + m_home + "/Docs/f1 && printf 12345 > " +
                       m_home + "/Docs/sub/f2 && printf abc > " + m_home + "/Docs/sub/f1 && chown -R " + m_user.name() +
                       " " + m_home + "/Docs"));
    startServer();
    ASSERT_TRUE(connect()) << log();

    FileInfoList list;
    EXPECT_EQ(4, UserSpaceServerInterface::getFileInformation(m_home + "/Docs", list, false));
    EXPECT_EQ(4u, list.size());
    EXPECT_TRUE(list.contains(m_home + "/Docs/f1", 3));
    EXPECT_TRUE(list.contains(m_home + "/Docs/sub", 0));
    EXPECT_TRUE(list.contains(m_home + "/Docs/sub/f2", 5)) << "nested items under their own path";
    EXPECT_TRUE(list.contains(m_home + "/Docs/sub/f1", 3));
    EXPECT_EQ(STATE_IN_DIRECTORY, list.getState(m_home + "/Docs/f1", 3));
    struct stat info;
    ASSERT_EQ(0, ::stat((m_home + "/Docs/sub/f2").c_str(), &info));
    for (const FileInfoEntry& entry : list)
        if (entry.fullPath == m_home + "/Docs/sub/f2")
        {
            EXPECT_EQ(entry.modified, static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                          static_cast<uint64_t>(info.st_mtim.tv_nsec))
                << "listed with its modification time";
        }

    // Unchanged: nothing new, and a known entry keeps its mark.
    list.setState(m_home + "/Docs/f1", 3, STATE_IN_DIRECTORY | STATE_UNCONFIRMED);
    EXPECT_EQ(0, UserSpaceServerInterface::getFileInformation(m_home + "/Docs", list, false));
    EXPECT_EQ(STATE_IN_DIRECTORY | STATE_UNCONFIRMED, list.getState(m_home + "/Docs/f1", 3));
    // A size change is another file; the old entry stays.
    ASSERT_EQ(0, shell("printf abcdef > " + m_home + "/Docs/f1"));
    EXPECT_EQ(1, UserSpaceServerInterface::getFileInformation(m_home + "/Docs", list, false));
    EXPECT_TRUE(list.contains(m_home + "/Docs/f1", 6));
    EXPECT_TRUE(list.contains(m_home + "/Docs/f1", 3));
    // A folder outside HOME lists nothing.
    EXPECT_EQ(0, UserSpaceServerInterface::getFileInformation(m_outside, list, false));
    // An empty folder lists nothing.
    ASSERT_EQ(0, shell("mkdir " + m_home + "/Empty && chown " + m_user.name() + " " + m_home + "/Empty"));
    EXPECT_EQ(0, UserSpaceServerInterface::getFileInformation(m_home + "/Empty", list, false));

    // Files another X client offers: a known one is re-marked unless it is
    // already on the clipboard, a new one appended, one outside HOME left out.
    writeFile(m_outside + "/o.txt", "o");
    ::chmod((m_outside + "/o.txt").c_str(), 0644);
    ASSERT_EQ(0, shell("printf hi > '" + m_home + "/Docs/with space' && chown " + m_user.name() + " '" + m_home +
                       "/Docs/with space'"));
    list.setState(m_home + "/Docs/sub/f2", 5, STATE_HANDLED);
    list.setState(m_home + "/Docs/sub/f1", 3, STATE_ON_CLIPBOARD);
    tessel_test::SelectionClient other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.own(
        {{"text/uri-list", "file://" + m_home + "/Docs/sub/f2\r\nfile://" + m_home + "/Docs/sub/f1\r\nfile://" +
                               m_home + "/Docs/with%20space\r\nfile://" + m_outside + "/o.txt\r\n"}}));
    const size_t before = list.size();
    EXPECT_EQ(2, UserSpaceServerInterface::getFileInformation("", list, true));
    EXPECT_EQ(STATE_ON_CLIPBOARD, list.getState(m_home + "/Docs/sub/f2", 5));
    EXPECT_EQ(STATE_ON_CLIPBOARD, list.getState(m_home + "/Docs/with space", 2));
    EXPECT_FALSE(list.contains(m_outside + "/o.txt", 1));
    EXPECT_EQ(before + 1, list.size());
    EXPECT_EQ(0, UserSpaceServerInterface::getFileInformation("", list, true)) << "all on the clipboard already";
}

TEST_F(UserSpaceLinkIntegration, ClipboardBothWaysAndNotifications)
{
    startServer();
    ASSERT_TRUE(connect()) << log();
    tessel_test::SelectionClient other;
    ASSERT_TRUE(other.ok());

    // Pasted text is what another client reads, in INCR chunks when large.
    for (const std::string& text : {std::string("Gr\xC3\xBC\xC3\x9F"
                                                "e \xE2\x9C\x93"),
                                    largeUtf8(1024 * 1024)})
    {
        ASSERT_TRUE(UserSpaceServerInterface::updatePasteBuffer(text));
        std::string data, type;
        ASSERT_TRUE(waitUntil([&] { return other.read("UTF8_STRING", data, type) && data == text; }, 10s))
            << "read " << data.size() << " bytes of " << text.size();
        EXPECT_EQ("UTF8_STRING", type);
    }

    // Another client's text is what COPY returns, as UTF-8.
    {
        tessel_test::SelectionClient owner;
        const std::string theirs = "theirs: \xC3\xA4\xC3\xB6 \xE2\x82\xAC";
        ASSERT_TRUE(owner.own({{"UTF8_STRING", theirs}}));
        char* buffer = nullptr;
        int length = -1;
        ASSERT_TRUE(UserSpaceServerInterface::getClipboardBuffer(buffer, length));
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(theirs, std::string(buffer, static_cast<size_t>(length)));
        std::free(buffer);
    }
    // Files only: no text.
    {
        tessel_test::SelectionClient owner;
        ASSERT_TRUE(owner.own({{"text/uri-list", "file:///tmp/x\r\n"}}));
        char* buffer = nullptr;
        int length = -1;
        ASSERT_TRUE(UserSpaceServerInterface::getClipboardBuffer(buffer, length));
        EXPECT_EQ(0, length);
        EXPECT_EQ(nullptr, buffer);
    }

    // The message reaches the notifier as one argument of its own, whatever it holds.
    const std::string message = "Say \"hi\" & 'bye'; $(touch " + m_outside + "/pwned) `id` \\ end";
    ASSERT_TRUE(UserSpaceServerInterface::notifyUser(message));
    ASSERT_TRUE(waitUntil([&] { return !notifications().empty(); }, 10s)) << log();
    const std::vector<std::string> call = notifications().front();
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(message, call.back());
    EXPECT_EQ((std::vector<std::string>{"-e", "on run argv", "-e",
                                        "display notification (item 1 of argv) with title \"Tessel Desk\"", "-e",
                                        "end run", message}),
              call);
    EXPECT_FALSE(exists(m_outside + "/pwned"));
    EXPECT_TRUE(logHas("Received message " + message + "\n"));
}

TEST_F(UserSpaceLinkIntegration, AudioCommandsAreCheckedAndAnOverlongStartEndsTheMode)
{
    startServer();
    ASSERT_TRUE(connect()) << log();
    EXPECT_TRUE(UserSpaceServerInterface::stopAudioSource());
    EXPECT_TRUE(UserSpaceServerInterface::restartAudioSource());
    std::string translated;
    ASSERT_TRUE(UserSpaceServerInterface::translatePath("${HOME}", translated)) << "the loop goes on";
    EXPECT_TRUE(logHas("Audio capture: Unexpected stop command, ignoring stop request\n"));
    EXPECT_TRUE(logHas("Audio scraper never started, unable to restart\n"));

    EXPECT_TRUE(UserSpaceServerInterface::sendAudioSourceParameter(std::string(1025, 'a')));
    const tessel_test::ProcessResult result = waitForExit();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(255, result.exitCode);
    EXPECT_TRUE(logHas("Audio capture: Command length too large: 1025 bytes\n"));
}

namespace {

// Appends what the data pipe holds now; false once the writer has gone.
bool drain(int fd, std::string& into)
{
    char chunk[256];
    for (;;)
    {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n > 0)
            into.append(chunk, static_cast<size_t>(n));
        else
            return n < 0 && errno == EAGAIN;
    }
}

// The pid in the last "Started audio server with pid" line of text; 0 without one.
pid_t lastStartedPid(const std::string& text)
{
    const std::string marker = "Started audio server with pid ";
    const size_t at = text.rfind(marker);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + marker.size()));
}

} // namespace

TEST_F(UserSpaceLinkIntegration, CaptureChildWritesIntoTheDataPipeAndIsStopped)
{
    startServer();
    ASSERT_TRUE(connect()) << log();
    const std::string dataPath = userSpacePipePath(UserSpacePipe::Data, m_user.name());
    struct stat info;
    ASSERT_EQ(0, ::lstat(dataPath.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
    EXPECT_EQ(0u, info.st_mode & 077u);
    const int fd = ::open(dataPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // START runs the program with the data pipe as its standard output; RESTART runs the same command again.
    const std::string section = "\xC2\xA7";
    std::string received;
    ASSERT_TRUE(UserSpaceServerInterface::sendAudioSourceParameter("/bin/echo" + section + "one two"));
    EXPECT_TRUE(waitUntil(
        [&] {
            drain(fd, received);
            return received == "one two\n";
        },
        10s))
        << received << log();
    ASSERT_TRUE(UserSpaceServerInterface::restartAudioSource());
    EXPECT_TRUE(waitUntil(
        [&] {
            drain(fd, received);
            return received == "one two\none two\n";
        },
        10s))
        << received << log();
    EXPECT_TRUE(logHas("Audio capture: Command '/bin/echo" + section + "one two' (")) << log();
    EXPECT_TRUE(logHas("Audio scraper stopped\n"));

    // A running child is killed and reaped by STOP.
    ASSERT_TRUE(UserSpaceServerInterface::sendAudioSourceParameter("/bin/sleep" + section + "60"));
    pid_t child = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            child = lastStartedPid(log());
            return child > 0 && ::kill(child, 0) == 0 && logHas("Command '/bin/sleep");
        },
        10s))
        << log();
    ASSERT_TRUE(UserSpaceServerInterface::stopAudioSource());
    EXPECT_TRUE(waitUntil([&] { return ::kill(child, 0) != 0; }, 10s)) << log();
    EXPECT_TRUE(logHas("Audio capture: Stopping process with pid " + std::to_string(child) + "\n")) << log();

    // No child for a program without a full path: logged, and the loop goes on.
    ASSERT_TRUE(UserSpaceServerInterface::sendAudioSourceParameter("echo" + section + "x"));
    std::string translated;
    EXPECT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/c", translated)) << log();
    EXPECT_EQ(m_home + "/c", translated);
    EXPECT_TRUE(logHas("Failed to start scraper, with 'echo" + section + "x', error ")) << log();
    ::close(fd);
}

TEST_F(UserSpaceLinkIntegration, WithoutHomeASaveIsRefusedAndTheModeEnds)
{
    startServer({{"HOME", ""}});
    ASSERT_TRUE(connect()) << log();
    EXPECT_FALSE(UserSpaceServerInterface::saveFile("${HOME}/Downloads/a.txt", "x", 1));
    const tessel_test::ProcessResult result = waitForExit();
    EXPECT_EQ(255, result.exitCode);
    EXPECT_TRUE(logHas("Save file: Can't replace ${HOME} in file name, no such var\n"));
}

TEST_F(UserSpaceLinkIntegration, AServerLeavesAndTheNextOneIsServed)
{
    startServer();
    ASSERT_TRUE(connect()) << log();
    std::string translated;
    ASSERT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/a", translated));

    // The server's end goes away; the user-space server waits for the next.
    UserSpaceServerInterface::shutdown();
    ASSERT_TRUE(waitUntil([&] { return logHas("User-space server shutdown, server connection broken\n"); }, 10s));
    ASSERT_TRUE(connect());
    ASSERT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/b", translated));
    EXPECT_EQ(m_home + "/b", translated);

    // SIGTERM while connected ends the mode with success.
    ASSERT_EQ(0, ::kill(m_pid, SIGTERM));
    const tessel_test::ProcessResult connected = waitForExit();
    EXPECT_TRUE(connected.exited);
    EXPECT_EQ(0, connected.exitCode);
    EXPECT_TRUE(logHas("User-space server: Received sigterm\n"));

    // SIGTERM while waiting for a server ends it by the signal. The pipes go;
    // their folder, which the server made, stays.
    UserSpaceServerInterface::shutdown();
    for (UserSpacePipe pipe : {UserSpacePipe::Command, UserSpacePipe::Response, UserSpacePipe::Data})
        ::unlink(userSpacePipePath(pipe, m_user.name()).c_str());
    ::unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());
    startServer();
    ASSERT_TRUE(waitUntil([&] { return logHas("User-space server: Waiting for server to connect\n"); }, 20s));
    ASSERT_EQ(0, ::kill(m_pid, SIGTERM));
    const tessel_test::ProcessResult waiting = waitForExit();
    EXPECT_FALSE(waiting.exited);
    EXPECT_EQ(SIGTERM, waiting.signal);
}

TEST_F(UserSpaceLinkIntegration, AStaleFileIsReplacedAndAForeignPipeWaitedOut)
{
    // The server makes the folder of a user without a home; here the test
    // plays it, then puts a stale file of the user's own at the command
    // pipe's path.
    ASSERT_TRUE(::mkdir(kUserSpacePipeBase, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(0, ::mkdir(pipeFolder().c_str(), 0700));
    ASSERT_EQ(0, ::chown(pipeFolder().c_str(), m_user.uid(), m_user.gid()));
    const std::string cmdPath = userSpacePipePath(UserSpacePipe::Command, m_user.name());
    writeFile(cmdPath, "stale");
    ASSERT_EQ(0, ::chown(cmdPath.c_str(), m_user.uid(), m_user.gid()));
    startServer();
    ASSERT_TRUE(connect()) << log();
    struct stat info;
    ASSERT_EQ(0, ::lstat(cmdPath.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_TRUE(logHas("File '" + cmdPath + "' is no named pipe, deleting it\n"));
    UserSpaceServerInterface::shutdown();
    stopServer();
    ::unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());

    // A pipe of root's (which the user cannot remove) at the response pipe's
    // path: never used; the user-space server tries again every 2 s and goes
    // on once it has gone.
    const std::string respPath = userSpacePipePath(UserSpacePipe::Response, m_user.name());
    ::unlink(respPath.c_str());
    ASSERT_EQ(0, ::mkfifo(respPath.c_str(), 0666));
    ::chmod(respPath.c_str(), 0666);
    startServer();
    const std::string refusal = "Can't use existing named pipe '" + respPath + "', belongs to uid 0\n";
    ASSERT_TRUE(waitUntil([&] { return log().find(refusal) != log().rfind(refusal); }, 20s))
        << "tried twice" << logTail();
    EXPECT_TRUE(logHas("User-space server: Can't make the pipes, trying again in 2 s\n"));
    ASSERT_EQ(0, ::unlink(respPath.c_str()));
    ASSERT_TRUE(connect()) << logTail();
    ASSERT_EQ(0, ::lstat(respPath.c_str(), &info));
    EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
    std::string translated;
    EXPECT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/a", translated));
    EXPECT_EQ(m_home + "/a", translated);
}

TEST_F(UserSpaceLinkIntegration, PipesTakenInTheSharedTemporaryFolderByAnotherAccountChangeNothing)
{
    // Before the desktop's session starts, another account takes the names
    // the pipes once had in /tmp: FIFOs of its own, a plain file, a link.
    LinkUser other;
    ASSERT_TRUE(other.ok()) << "useradd failed";
    const std::string cmdOld = "/tmp/" + userSpacePipeName(UserSpacePipe::Command, m_user.name());
    const std::string respOld = "/tmp/" + userSpacePipeName(UserSpacePipe::Response, m_user.name());
    const std::string dataOld = "/tmp/" + userSpacePipeName(UserSpacePipe::Data, m_user.name());
    const std::string target = m_outside + "/target";
    writeFile(target, "theirs");
    ASSERT_EQ(0, ::mkfifo(cmdOld.c_str(), 0666));
    ::chmod(cmdOld.c_str(), 0666);
    writeFile(respOld, "theirs");
    ASSERT_EQ(0, ::symlink(target.c_str(), dataOld.c_str()));
    for (const std::string& path : {cmdOld, respOld, dataOld})
        ASSERT_EQ(0, ::lchown(path.c_str(), other.uid(), other.gid())) << path;

    startServer();
    ASSERT_TRUE(connect()) << logTail();

    // An upload and a paste go through.
    std::string created;
    ASSERT_TRUE(UserSpaceServerInterface::createDirectory("${HOME}/Uploads", created));
    ASSERT_TRUE(UserSpaceServerInterface::saveFile("${HOME}/Uploads/up.txt", "uploaded", 8));
    EXPECT_EQ("uploaded", readWholeFile(m_home + "/Uploads/up.txt"));
    tessel_test::SelectionClient reader;
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(UserSpaceServerInterface::updatePasteBuffer("pasted text"));
    std::string data, type;
    EXPECT_TRUE(waitUntil([&] { return reader.read("UTF8_STRING", data, type) && data == "pasted text"; }, 10s))
        << data;

    // The taken names were neither used nor touched.
    struct stat info;
    ASSERT_EQ(0, ::lstat(cmdOld.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(static_cast<uid_t>(other.uid()), info.st_uid);
    EXPECT_EQ("theirs", readWholeFile(respOld));
    EXPECT_EQ("theirs", readWholeFile(target));
    // The pipes are the user's, in a folder of the user closed to others.
    ASSERT_EQ(0, ::lstat(pipeFolder().c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
    EXPECT_EQ(0700u, info.st_mode & 0777);
    for (UserSpacePipe pipe : {UserSpacePipe::Command, UserSpacePipe::Response, UserSpacePipe::Data})
    {
        ASSERT_EQ(0, ::lstat(userSpacePipePath(pipe, m_user.name()).c_str(), &info));
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
    }
}

TEST_F(UserSpaceLinkIntegration, APipeFolderOfAnotherOwnerOrOpenToOthersIsRemovedAndMadeAnew)
{
    LinkUser other;
    ASSERT_TRUE(other.ok()) << "useradd failed";
    struct FolderCase
    {
        const char* what;
        bool link;
        int owner;
        mode_t mode;
    };
    const FolderCase cases[] = {
        {"a folder of another account", false, other.uid(), 0700},
        {"a folder of the user open to others", false, m_user.uid(), 0777},
        {"a link to a folder of the user", true, m_user.uid(), 0700},
    };
    for (const FolderCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        UserSpaceServerInterface::shutdown();
        stopServer();
        removePipes();
        ::unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());
        ASSERT_TRUE(::mkdir(kUserSpacePipeBase, 0755) == 0 || errno == EEXIST);
        // What stands there holds FIFOs under the pipes' names, as if made for
        // the user; none of them may be opened.
        const std::string planted = c.link ? m_outside + "/planted" : pipeFolder();
        shell("rm -rf '" + planted + "'");
        ASSERT_EQ(0, ::mkdir(planted.c_str(), 0700));
        for (UserSpacePipe pipe : {UserSpacePipe::Command, UserSpacePipe::Response})
        {
            const std::string fifo = planted + "/" + userSpacePipeName(pipe, m_user.name());
            ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
            ASSERT_EQ(0, ::chown(fifo.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)));
        }
        ASSERT_EQ(0, ::chown(planted.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)));
        ASSERT_EQ(0, ::chmod(planted.c_str(), c.mode));
        if (c.link)
        {
            ASSERT_EQ(0, ::symlink(planted.c_str(), pipeFolder().c_str()));
        }
        const std::string plantedCmd = planted + "/" + userSpacePipeName(UserSpacePipe::Command, m_user.name());
        // A reader on the planted command pipe sees whether the server opens it.
        const int watch = ::open(plantedCmd.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(watch, 0);

        // The user-space server comes first, cannot use what stands there and
        // tries again; the server removes it and makes it anew.
        startServer();
        ASSERT_TRUE(waitUntil([&] { return logHas("User-space server: Can't make the pipes, trying again"); }, 20s))
            << logTail();
        ASSERT_TRUE(connect()) << logTail();
        struct stat info;
        ASSERT_EQ(0, ::lstat(pipeFolder().c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
        EXPECT_EQ(0700u, info.st_mode & 0777);
        std::string translated;
        EXPECT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/a", translated));
        // Nothing was ever written into a planted pipe, and a link's target
        // stays as it was.
        char byte;
        EXPECT_LT(::read(watch, &byte, 1), 1);
        ::close(watch);
        if (c.link)
        {
            EXPECT_EQ(0, ::lstat(plantedCmd.c_str(), &info)) << "the link's target is left alone";
            shell("rm -rf '" + planted + "'");
        }
    }
}

TEST_F(UserSpaceLinkIntegration, InAHomeThePipeFolderIsTheUsersAndAnotherStandingThereIsRemoved)
{
    // The account's home becomes the test's HOME: the pipes go below it.
    ASSERT_EQ(0, shell("usermod -d '" + m_home + "' " + m_user.name() + " >/dev/null 2>&1"));
    const std::string folder = m_home + "/.tessel-desk/pipes";
    ASSERT_EQ(folder, pipeFolder());
    LinkUser other;
    ASSERT_TRUE(other.ok()) << "useradd failed";
    struct HomeCase
    {
        const char* what;
        bool link;
    };
    for (const HomeCase c : {HomeCase{"none there yet", false}, HomeCase{"a folder of another account", false},
                             HomeCase{"a link to a folder of the user", true}})
    {
        SCOPED_TRACE(c.what);
        UserSpaceServerInterface::shutdown();
        stopServer();
        ::unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());
        const std::string planted = m_outside + "/planted";
        const std::string marker = planted + "/kept.txt";
        if (std::string(c.what) != "none there yet")
        {
            // The user's own .tessel-desk, with what stands at "pipes".
            ASSERT_TRUE(::mkdir((m_home + "/.tessel-desk").c_str(), 0700) == 0 || errno == EEXIST);
            ASSERT_EQ(0, ::chown((m_home + "/.tessel-desk").c_str(), m_user.uid(), m_user.gid()));
            const std::string standing = c.link ? planted : folder;
            ASSERT_EQ(0, ::mkdir(standing.c_str(), 0700));
            writeFile(standing + "/kept.txt", "kept");
            const uid_t owner = static_cast<uid_t>(c.link ? m_user.uid() : other.uid());
            ASSERT_EQ(0, ::chown(standing.c_str(), owner, static_cast<gid_t>(-1)));
            if (c.link)
            {
                ASSERT_EQ(0, ::chmod(standing.c_str(), 0777));
                ASSERT_EQ(0, ::symlink(planted.c_str(), folder.c_str()));
            }
        }
        startServer();
        ASSERT_TRUE(connect()) << logTail();
        struct stat info;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(static_cast<uid_t>(m_user.uid()), info.st_uid);
        EXPECT_EQ(0700u, info.st_mode & 0777);
        EXPECT_NE(0, ::lstat((folder + "/kept.txt").c_str(), &info)) << "made anew, empty";
        ASSERT_EQ(0, ::lstat(userSpacePipePath(UserSpacePipe::Command, m_user.name()).c_str(), &info));
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        std::string translated;
        EXPECT_TRUE(UserSpaceServerInterface::translatePath("${HOME}/a", translated));
        if (c.link)
        {
            EXPECT_EQ("kept", readWholeFile(marker)) << "what the link pointed at is left alone";
            shell("rm -rf '" + planted + "'");
        }
        UserSpaceServerInterface::shutdown();
        stopServer();
        shell("rm -rf '" + folder + "'");
    }
}

} // namespace

namespace {

/// The user-space server's end goes away and, as the desktop's account, its
/// pipe folder with it, while the server's connect thread tries the pipes
/// that were there. A link to the old command pipe (made as root, outside
/// the folder) lets the test free a thread that waits on it for good, so a
/// failure cannot hang the run.
class UserSpaceRemovedPipesIntegration : public UserSpaceLinkIntegration
{
protected:
    void SetUp() override
    {
        UserSpaceLinkIntegration::SetUp();
        if (!m_ready)
            return;
        // A home of the account's own holds the pipe folder, as on a desktop.
        ASSERT_EQ(0, shell("usermod -d '" + m_home + "' " + m_user.name() + " >/dev/null 2>&1"));
        m_folder = m_home + "/.tessel-desk/pipes";
        ASSERT_EQ(m_folder, pipeFolder());
        m_oldCommandPipe = m_bundle.temp().file("old-command-pipe");
    }

    void TearDown() override
    {
        releaseOldCommandPipe();
        UserSpaceLinkIntegration::TearDown();
        shell("rm -rf '" + m_home + "/.tessel-desk'");
    }

    /// Connected, then the user-space server ends (SIGTERM) and the link is
    /// seen down; then the account removes the pipe folder.
    void leaveAndRemovePipes()
    {
        startServer();
        ASSERT_TRUE(connect()) << logTail();
        ASSERT_EQ(0,
                  ::link(userSpacePipePath(UserSpacePipe::Command, m_user.name()).c_str(), m_oldCommandPipe.c_str()));
        ASSERT_EQ(0, ::kill(m_pid, SIGTERM));
        ASSERT_EQ(0, waitForExit().exitCode);
        ASSERT_TRUE(waitUntil(
            [] {
                UserSpaceServerInterface::pingServer();
                return !UserSpaceServerInterface::isConnected();
            },
            20s));
        const tessel_test::ProcessResult removed = m_bundle.runProgram("/bin/rm", {"-rf", m_folder}, {}, m_user.uid());
        ASSERT_EQ(0, removed.exitCode) << removed.out;
        ASSERT_FALSE(exists(m_folder));
    }

    /// Opens the old command pipe's far end for a moment: an open that waits
    /// for its reader returns.
    void releaseOldCommandPipe()
    {
        const int fd = ::open(m_oldCommandPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

    std::string m_folder;
    std::string m_oldCommandPipe;
};

TEST_F(UserSpaceRemovedPipesIntegration, TheLinkComesBackOnceTheUserSpaceServerMadeItsPipesAnew)
{
    leaveAndRemovePipes();
    ::unlink((m_bundle.logDir() + "/tessel-desk-audio.log").c_str());
    startServer();
    ASSERT_TRUE(waitUntil([&] { return logHas("User-space server: Waiting for server to connect\n"); }, 20s))
        << logTail();
    EXPECT_TRUE(exists(userSpacePipePath(UserSpacePipe::Command, m_user.name())));
    // The pings of the housekeeping worker, until the link is up again.
    ASSERT_TRUE(waitUntil(
        [] {
            UserSpaceServerInterface::pingServer();
            return UserSpaceServerInterface::isConnected();
        },
        30s))
        << logTail();
    std::string created;
    ASSERT_TRUE(UserSpaceServerInterface::createDirectory("${HOME}/Downloads", created));
    ASSERT_TRUE(UserSpaceServerInterface::saveFile("${HOME}/Downloads/up.txt", "uploaded", 8));
    EXPECT_EQ("uploaded", readWholeFile(m_home + "/Downloads/up.txt"));
}

TEST_F(UserSpaceRemovedPipesIntegration, TheServerStopsWhileItTriesPipesThatWereRemoved)
{
    leaveAndRemovePipes();
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        UserSpaceServerInterface::shutdown();
        stopped = true;
    });
    const bool stoppedInTime = waitUntil([&] { return stopped.load(); }, 20s);
    if (!stoppedInTime)
        releaseOldCommandPipe();
    stop.join();
    EXPECT_TRUE(stoppedInTime) << "the stop waited on a removed pipe";
    EXPECT_FALSE(UserSpaceServerInterface::isConnected());
}

} // namespace
