// The user-space server's audio capture child: the device choice by driver
// tags, the argument vector, and a child that writes into the data pipe.

#include "kivAudioScraper.h"
#include "UserSpacePipe.h"
#include "kivLibrary.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Device table behind fakeDevice: the position of a name is its device index. It is global and
// nothing clears it between tests, so a test that chooses a device assigns it first.
std::vector<std::string> g_devices;

// The order of the tags is their priority: a BlackHole device is preferred to a Soundflower one.
// The null pointer ends the list.
const char** fakeTags()
{
    static const char* tags[] = {"BlackHole", "Soundflower", nullptr};
    return tags;
}

// Answers the position itself for a name in the table and -1 outside it, so a caller that counts
// up from 0 can tell where the list ends.
int fakeDevice(char* buf, int size, int pos)
{
    if (pos < 0 || static_cast<std::size_t>(pos) >= g_devices.size())
        return -1;
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", g_devices[static_cast<std::size_t>(pos)].c_str());
    return pos;
}

// Copies a null-terminated vector into strings, so that it compares by value. A null argv gives an
// empty result.
std::vector<std::string> vectorOf(char** argv)
{
    std::vector<std::string> out;
    for (char** p = argv; p != nullptr && *p != nullptr; ++p)
        out.push_back(*p);
    return out;
}

/// The server library's two exports, replaced by the fake table.
class AudioScraperTest : public ::testing::Test
{
protected:
    // The library's exports are reached through global function pointers. They are saved before
    // they are replaced, so that TearDown can put back what other tests in this program may use.
    void SetUp() override
    {
        m_tags = g_kivGetAudioDriverTags;
        m_device = g_kivGetAudioDevice;
        g_kivGetAudioDriverTags = fakeTags;
        g_kivGetAudioDevice = fakeDevice;
    }
    void TearDown() override
    {
        g_kivGetAudioDriverTags = m_tags;
        g_kivGetAudioDevice = m_device;
    }
    KivGetAudioDriverTagsFn m_tags = nullptr;
    KivGetAudioDeviceFn m_device = nullptr;
};

} // namespace

TEST_F(AudioScraperTest, SelectModeTakesTheFirstTagsDeviceWhereverItIs)
{
    struct Case
    {
        std::vector<std::string> devices;
        bool found;
        int index;
    };
    // In the first case Soundflower sits at 1 and BlackHole at 2, and 2 wins because the tag order
    // counts before the device order. With two BlackHole devices the lower index, 0, wins.
    const Case cases[] = {
        {{"Built-in Microphone", "Soundflower (2ch)", "BlackHole 2ch"}, true, 2},
        {{"Built-in Microphone", "Soundflower (2ch)"}, true, 1},
        {{"BlackHole 16ch", "BlackHole 2ch"}, true, 0},
        {{"Built-in Microphone"}, false, -1},
        {{}, false, -1},
    };
    for (const Case& c : cases)
    {
        g_devices = c.devices;
        EXPECT_EQ(setOutputDevices(false), c.found);
        // The cases share this global. The fourth case follows one that left 0, so its -1 shows
        // that a failed search resets the index.
        EXPECT_EQ(currentAudioDeviceIndex, c.index);
    }
    // List mode marks the default and answers false.
    g_devices = {"Built-in Microphone", "Soundflower (2ch)", "BlackHole 2ch"};
    EXPECT_FALSE(setOutputDevices(true));
    // The last case left -1 here, so the 2 was set by the list call itself.
    EXPECT_EQ(currentAudioDeviceIndex, 2);
}

TEST_F(AudioScraperTest, ArgumentVectorReplacesThePlaceholderWord)
{
    const std::string args = "-v 0 -f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -ac 2 -ar 44100 -f s16le - ";
    // The text has 13 words and the blank at its end adds none; the program path in front makes
    // 14.
    EXPECT_EQ(getArgCount(args.c_str()), 14);
    // Only the bracketed part gives way to the index, so "none:" stays and the word becomes
    // "none:2".
    char** argv = kivSetAudioArgs("/app/ffmpeg-audio", args.c_str(), 2);
    EXPECT_EQ(vectorOf(argv), (std::vector<std::string>{"/app/ffmpeg-audio", "-v", "0", "-f", "avfoundation", "-i",
                                                        "none:2", "-ac", "2", "-ar", "44100", "-f", "s16le", "-"}));
    char* joined = kivCreateArgvString(argv);
    EXPECT_STREQ(joined, "/app/ffmpeg-audio -v 0 -f avfoundation -i none:2 -ac 2 -ar 44100 -f s16le -");
    std::free(joined);
    kivFreeAudioArgs(argv);
    // Runs of blanks give no empty words.
    argv = kivSetAudioArgs("/p", "  a   b ", 0);
    EXPECT_EQ(vectorOf(argv), (std::vector<std::string>{"/p", "a", "b"}));
    kivFreeAudioArgs(argv);
}

TEST_F(AudioScraperTest, ChildWritesIntoTheDataPipeOnceItsReaderCame)
{
    // The process id in the user name keeps test runs at the same time out of each other's pipe
    // folder.
    const std::string user = "tdxscraper" + std::to_string(getpid());
    const kiv::UserSpacePipeFolder folder = kiv::userSpacePipeFolder(user);
    const std::string pipe = kiv::userSpacePipePath(kiv::UserSpacePipe::Data, user);
    // A folder left from an earlier run is fine, but the pipe itself must be new, hence the unlink
    // before mkfifo.
    ASSERT_TRUE(::mkdir(folder.parent.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_TRUE(::mkdir(folder.path().c_str(), 0700) == 0 || errno == EEXIST);
    ::unlink(pipe.c_str());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    g_devices = {"Built-in Microphone", "Soundflower (2ch)", "BlackHole 2ch"};
    // /bin/echo prints its arguments: the device word shows the choice.
    const std::string command =
        std::string("/bin/echo\xC2\xA7") + "-f avfoundation -i none:[AUDIO_OUTPUT_STREAM_DEVICE] -";
    pid_t pid = startAudioScraper(command.c_str(), user.c_str());
    ASSERT_GT(pid, 0);
    // Opening a FIFO for reading blocks until a writer opens it, so this line waits for the child.
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    // read gives 0 once the last writer has closed the pipe, which happens here when echo ends.
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(out, "-f avfoundation -i none:2 -\n");
    // Stopping sets pid to 0, and a second stop must accept that. A plain kill with pid 0 would
    // signal the test's own process group.
    stopAudioScraper(&pid);
    EXPECT_EQ(pid, 0);
    stopAudioScraper(&pid);
    ::unlink(pipe.c_str());
    ::rmdir(folder.path().c_str());
}

TEST_F(AudioScraperTest, NoChildWithoutLoopbackDeviceOrWithARelativeProgram)
{
    g_devices = {"Built-in Microphone"};
    EXPECT_EQ(startAudioScraper("/bin/echo\xC2\xA7-i none:[AUDIO_OUTPUT_STREAM_DEVICE]", "someone"), 0);
    g_devices = {"BlackHole 2ch"};
    // A matching device is present from here on, so only the program without an absolute path, and
    // then only the empty user name, can be the reason for the 0.
    EXPECT_EQ(startAudioScraper("echo\xC2\xA7-i none:[AUDIO_OUTPUT_STREAM_DEVICE]", "someone"), 0);
    EXPECT_EQ(startAudioScraper("/bin/echo\xC2\xA7-i none:[AUDIO_OUTPUT_STREAM_DEVICE]", ""), 0);
}
