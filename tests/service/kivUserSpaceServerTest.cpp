// The user-space server's own pieces: the FIFO maker's reuse rules, the
// parameter reader and the text replacement; and the whole program, run as
// an account of the test's own and driven over its real pipes as the server
// drives them: its answer to a paste that the desktop's clipboard takes or
// refuses.

#include "kivUserSpaceServer.h"

#include "SelectionClient.h"
#include "ServiceTestBundle.h"
#include "StandinConsoleUser.h"
#include "TestSupport.h"
#include "UserSpacePipe.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct PipeEnds
{
    PipeEnds() { EXPECT_EQ(0, ::pipe(fds)); }
    ~PipeEnds()
    {
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    void write(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fds[1], bytes.data(), bytes.size()));
    }
    void closeWriter()
    {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

std::string i32(int32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

} // namespace

TEST(UserSpaceServerText, StrReplaceReplacesEveryOccurrence)
{
    struct Case
    {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* result; // null: none
    } cases[] = {
        {"${HOME}/a/${HOME}", "${HOME}", "/home/u", "/home/u/a//home/u"},
        {"/plain", "${HOME}", "/home/u", "/plain"},
        {"x${HOME}", "${HOME}", nullptr, "x"},
        {"x", "", "y", nullptr},
        {nullptr, "a", "b", nullptr},
        {"a", nullptr, "b", nullptr},
    };
    for (const Case& c : cases)
    {
        char* result = strReplace(c.text, c.pattern, c.replacement);
        if (c.result == nullptr)
            EXPECT_EQ(nullptr, result);
        else
        {
            ASSERT_NE(nullptr, result);
            EXPECT_STREQ(c.result, result);
        }
        std::free(result);
    }
}

TEST(UserSpaceServerPipes, ParametersAreReadWholeOrNotAtAll)
{
    {
        PipeEnds pipe;
        pipe.write(i32(0) + i32(3) + "abc" + i32(-1));
        int32_t length = -7;
        char* empty = readCmdParameter(pipe.fds[0], &length);
        ASSERT_NE(nullptr, empty) << "a zero length is an empty parameter";
        EXPECT_EQ(0, length);
        EXPECT_STREQ("", empty);
        std::free(empty);
        char* text = readCmdParameter(pipe.fds[0], &length);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(3, length);
        EXPECT_STREQ("abc", text);
        std::free(text);
        EXPECT_EQ(nullptr, readCmdParameter(pipe.fds[0], &length)) << "negative length";
    }
    {
        PipeEnds pipe;
        pipe.write(i32(5) + "ab");
        pipe.closeWriter();
        int32_t length = 0;
        EXPECT_EQ(nullptr, readCmdParameter(pipe.fds[0], &length)) << "the pipe ended early";
    }
    {
        PipeEnds pipe;
        pipe.write(std::string("\x05\x00", 2));
        pipe.closeWriter();
        int32_t length = 0;
        EXPECT_EQ(nullptr, readCmdParameter(pipe.fds[0], &length)) << "half a length";
    }
    {
        PipeEnds pipe;
        const uint64_t size = 0x0102030405060708ULL;
        pipe.write(std::string(reinterpret_cast<const char*>(&size), sizeof(size)));
        uint64_t read = 0;
        EXPECT_TRUE(readCmdParameterSizeT(pipe.fds[0], &read));
        EXPECT_EQ(size, read);
        EXPECT_TRUE(sendBuffer(pipe.fds[1], "xy", 2));
        EXPECT_TRUE(sendBuffer(pipe.fds[1], nullptr, 0));
        char bytes[14] = {0};
        ASSERT_EQ(10, ::read(pipe.fds[0], bytes, sizeof(bytes)));
        EXPECT_EQ(i32(2) + "xy" + i32(0), std::string(bytes, 10));
    }
}

TEST(UserSpaceServerPipes, OnlyAPrivatePipeOfThisUserIsReused)
{
    tessel_test::TempDir dir;
    ::umask(0);
    const std::string fresh = dir.file("fresh");
    ASSERT_TRUE(kivMakeNamedPipe(fresh.c_str()));
    struct stat info;
    ASSERT_EQ(0, ::lstat(fresh.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    const ino_t inode = info.st_ino;
    ASSERT_TRUE(kivMakeNamedPipe(fresh.c_str()));
    ASSERT_EQ(0, ::lstat(fresh.c_str(), &info));
    EXPECT_EQ(inode, info.st_ino) << "a private pipe of ours is reused";

    // Ours but open to others, or a stale file, or a link: replaced.
    const std::string open = dir.file("open");
    ASSERT_EQ(0, ::mkfifo(open.c_str(), 0666));
    const std::string stale = dir.file("stale");
    {
        FILE* file = std::fopen(stale.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fclose(file);
    }
    const std::string link = dir.file("link");
    ASSERT_EQ(0, ::symlink(fresh.c_str(), link.c_str()));
    for (const std::string& path : {open, stale, link})
    {
        ASSERT_TRUE(kivMakeNamedPipe(path.c_str())) << path;
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << path;
        EXPECT_EQ(0700u, info.st_mode & 0777) << path;
    }

    // Another user's pipe is refused and left alone.
    if (::geteuid() != 0)
        return;
    const std::string foreign = dir.file("foreign");
    ASSERT_EQ(0, ::mkfifo(foreign.c_str(), 0700));
    ASSERT_EQ(0, ::chown(foreign.c_str(), 1, 1));
    EXPECT_FALSE(kivMakeNamedPipe(foreign.c_str()));
    ASSERT_EQ(0, ::lstat(foreign.c_str(), &info));
    EXPECT_EQ(1u, info.st_uid);
}

namespace {

using namespace std::chrono_literals;

/// Reads exactly size bytes, each part waited for until the deadline.
bool readWhole(int fd, void* buffer, size_t size, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    char* into = static_cast<char*>(buffer);
    while (size > 0)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd entry = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = ::read(fd, into, size);
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

/// The staged user-space server (launcher, service library) of a bundle,
/// run on the test's Xvfb as the console user, an account of the test's own
/// whose home is in the bundle's folder, with that account's pipes opened as
/// the server opens them: the command pipe for writing first, then the
/// response pipe for reading.
class UserSpaceServerIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            TESSEL_SKIP("needs root to run the user-space server as an account of its own");
        if (!m_display.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_home = m_bundle.temp().file("home");
        ASSERT_EQ(0, ::mkdir(m_home.c_str(), 0700));
        ASSERT_EQ(0, std::system(("useradd -M -d '" + m_home + "' " + m_user + " >/dev/null 2>&1").c_str()));
        const struct passwd* entry = ::getpwnam(m_user.c_str());
        ASSERT_NE(nullptr, entry);
        m_uid = entry->pw_uid;
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        ASSERT_EQ(0, ::chown(m_home.c_str(), uid, gid));
        ASSERT_EQ(0, ::chown(m_bundle.logDir().c_str(), uid, gid));
        ASSERT_EQ(0, ::chown(m_bundle.standinDir().c_str(), uid, gid));
        ASSERT_TRUE(m_display.grantTo(uid, gid));
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        kiv::StandinConsoleUser::writeState(m_bundle.standinDir(),
                                            kiv::StandinConsoleUser::recordFor(m_user, "", static_cast<int>(uid)));
    }

    void TearDown() override
    {
        stop();
        if (m_uid > 0)
            (void)!std::system(("userdel " + m_user + " >/dev/null 2>&1").c_str());
    }

    /// Starts the user-space server with its environment changed by extra (an
    /// empty value removes a variable) and connects to it.
    void start(const std::map<std::string, std::string>& extra)
    {
        stop();
        std::map<std::string, std::string> env = {{"HOME", m_home}};
        env.insert(extra.begin(), extra.end());
        m_pid = m_bundle.spawn(m_bundle.launcher(), {"--audio-server", "--loglevel", "debug"}, env,
                               m_bundle.temp().file("userspace.txt"), static_cast<int>(m_uid));
        ASSERT_GT(m_pid, 0);
        const std::string cmdPath = kiv::userSpacePipePath(kiv::UserSpacePipe::Command, m_user);
        // Refused until the pipe is there and the user-space server reads it.
        ASSERT_TRUE(tessel_test::waitUntil(
            [&] {
                m_cmdFd = ::open(cmdPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return m_cmdFd >= 0;
            },
            20s))
            << log();
        ASSERT_EQ(0, ::fcntl(m_cmdFd, F_SETFL, 0));
        m_respFd = ::open(kiv::userSpacePipePath(kiv::UserSpacePipe::Response, m_user).c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_respFd, 0);
    }

    void stop()
    {
        for (int* fd : {&m_cmdFd, &m_respFd})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(m_cmdFd, bytes.data(), bytes.size()));
    }

    /// The status reply; a failure (and 1) when none came.
    int32_t status()
    {
        int32_t value = 1;
        EXPECT_TRUE(readWhole(m_respFd, &value, sizeof(value), 20s)) << "no status reply" << log();
        return value;
    }

    /// The value reply; a failure when none came.
    std::string value()
    {
        int32_t length = -1;
        std::string text;
        if (readWhole(m_respFd, &length, sizeof(length), 20s) && length >= 0)
        {
            text.resize(static_cast<size_t>(length));
            if (readWhole(m_respFd, text.data(), text.size(), 20s))
                return text;
        }
        ADD_FAILURE() << "no value reply" << log();
        return std::string();
    }

    std::string log() const
    {
        return "\n--- user-space log ---\n" +
               tessel_test::readWholeFile(m_bundle.logDir() + "/tessel-desk-audio.log");
    }

    tessel_test::XvfbDisplay m_display;
    tessel_test::TestBundle m_bundle;
    std::string m_home;
    const std::string m_user = "tdxpaste" + std::to_string(::getpid() % 100000);
    uid_t m_uid = 0;
    pid_t m_pid = -1;
    int m_cmdFd = -1;
    int m_respFd = -1;
};

} // namespace

TEST_F(UserSpaceServerIntegration, APasteIsAnsweredOkOnlyWhenTheClipboardTookIt)
{
    struct Case
    {
        const char* what;
        std::map<std::string, std::string> env;
        int32_t status;
    } cases[] = {
        {"the desktop's clipboard", {}, kiv::USER_SPACE_OK},
        // Without the display's cookie the X server turns the account away.
        {"a display that turns the account away", {{"XAUTHORITY", "/dev/null"}}, kiv::USER_SPACE_FAILED},
        {"no display", {{"DISPLAY", ""}}, kiv::USER_SPACE_FAILED},
    };
    const std::string text = "pasted \xE2\x82\xAC text";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        start(c.env);
        if (HasFatalFailure())
            return;
        // The text goes with its NUL.
        send(i32(kiv::PASTE) + i32(static_cast<int32_t>(text.size() + 1)) + text + std::string(1, '\0'));
        EXPECT_EQ(c.status, status());
        if (c.status == kiv::USER_SPACE_OK)
        {
            tessel_test::SelectionClient reader;
            std::string data;
            std::string type;
            ASSERT_TRUE(reader.read("UTF8_STRING", data, type)) << log();
            EXPECT_EQ(text, data) << "another X client reads the pasted text";
        }
        // The loop goes on after either answer, in step: the next request
        // gets its own reply.
        send(i32(kiv::COPY));
        EXPECT_EQ(c.status == kiv::USER_SPACE_OK ? text : std::string(), value());
    }
}
