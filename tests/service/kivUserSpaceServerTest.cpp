// The user-space server's own pieces: the FIFO maker's reuse rules, the
// parameter reader and the text replacement.

#include "kivUserSpaceServer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
