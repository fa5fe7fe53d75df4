// Loopback device choice and the two exported device functions.
#include "StreamAudioSource.h"
#include "AudioDevices.h"
#include "PulseAudioDevices.h"
#include "ServerConfig.h"
#include "TestSupport.h"
#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

using kiv::StreamAudioSource;
using kiv::StreamDeviceInfo;

// Checks how a loopback device is chosen, by configured name, by position in the source list or by
// driver tag, and how the list is read from the output of pactl. A choice is handed back as text
// through a string argument, with a bool telling whether a usable device was found. The setting,
// the device list, PATH and the answer deadline are shared by the whole process, so tests that
// change them put them back or start by setting them.
TEST(StreamAudioSource, DriverTagsAreStableAndEndWithNull)
{
    const char** tags = getAudioDriverTags();
    // Compares addresses, not texts: each call must return the same array.
    ASSERT_EQ(tags, getAudioDriverTags());
    EXPECT_STREQ(tags[0], "BlackHole");
    EXPECT_STREQ(tags[1], "Soundflower");
    EXPECT_EQ(tags[2], nullptr);
}

TEST(StreamAudioSource, DeviceLookupPastTheListLeavesBufferAlone)
{
    const std::size_t count = kiv::AudioDevices::create()->captureDeviceNames().size();
    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    // Valid indexes run from 0 to count - 1, so count is the first one past the end and -1 lies
    // just before the start.
    EXPECT_EQ(getAudioDevice(buffer, sizeof(buffer), static_cast<int>(count)), -1);
    EXPECT_EQ(getAudioDevice(buffer, sizeof(buffer), -1), -1);
    for (char c : buffer)
        EXPECT_EQ(c, 'x');
}

TEST(StreamAudioSource, DeviceTextForms)
{
    StreamDeviceInfo info;
    info.m_deviceName = "Capture A";
    info.m_deviceIndex = "2";
    EXPECT_EQ(info.getOutputName(), "Capture A (2)");
    // Both flags start as false. An active device is marked, but for support only its absence is,
    // so a device that is active and supported shows just "(active)".
    EXPECT_EQ(info.toString(), "Capture A (2) (not supported)");
    info.m_active = true;
    EXPECT_EQ(info.toString(), "Capture A (2) (active) (not supported)");
    info.m_supported = true;
    EXPECT_EQ(info.toString(), "Capture A (2) (active)");
}

TEST(StreamAudioSource, ConfiguredDeviceIsThereOnlyWhileTheSoundServerListsIt)
{
    // Static, so the configuration object outlives this test.
    static Poco::AutoPtr<Poco::Util::LayeredConfiguration> s_config(new Poco::Util::LayeredConfiguration());
    kiv::ServerConfig::initInstance(*s_config);
    StreamAudioSource::registerVariables();
    ASSERT_TRUE(StreamAudioSource::m_outputDevice.setString("NoSuchDevice"));
    std::string device = "unchanged";
    StreamAudioSource::m_outputDevices.clear();
    EXPECT_FALSE(StreamAudioSource::configureOutputAudioDevice(device, true));
    // The name is kept and handed back: the device check compares names.
    EXPECT_EQ(device, "NoSuchDevice");
    EXPECT_EQ(StreamAudioSource::m_currentOutputDevice, "NoSuchDevice");
    // No loopback search for a configured device.
    EXPECT_TRUE(StreamAudioSource::m_outputDevices.empty());
    // Back to automatic choice, so the made-up name does not reach later tests.
    ASSERT_TRUE(StreamAudioSource::m_outputDevice.setString("auto"));

    const std::vector<std::string> names = {"alsa_input.mic", "Speakers_2ch.monitor"};
    struct Case
    {
        const char* device;
        bool listed;
    };
    // A device matches by its whole name or by its index in the list. With two names "1" is listed
    // and "2" is past the end; "Speakers_2ch" is only the start of a name, and "01x" is not
    // entirely a number.
    const Case cases[] = {{"Speakers_2ch.monitor", true}, {"Speakers_2ch", false}, {"1", true},
                          {"2", false},                   {"", false},             {"01x", false}};
    for (const Case& c : cases)
        EXPECT_EQ(StreamAudioSource::isListedDevice(c.device, names), c.listed) << c.device;
}

TEST(StreamAudioSource, SelectionTakesTheFirstListedDevice)
{
    StreamAudioSource::m_outputDevices.clear();
    std::string device = "before";
    // With an empty list the call fails and leaves the caller's string as it was.
    EXPECT_FALSE(StreamAudioSource::selectOutputDevice(device, true));
    EXPECT_EQ(device, "before");
    StreamDeviceInfo a;
    a.m_deviceName = "BlackHole A";
    a.m_deviceIndex = "1";
    StreamDeviceInfo b;
    b.m_deviceName = "Soundflower B";
    b.m_deviceIndex = "3";
    StreamAudioSource::m_outputDevices = {a, b};
    EXPECT_FALSE(StreamAudioSource::selectDefaultOutputDevice(device, true));
    EXPECT_TRUE(StreamAudioSource::selectOutputDevice(device, true));
    // The result is the first entry's index text, not its name.
    EXPECT_EQ(device, "1");
    // The entry that was not chosen is marked as well.
    for (const StreamDeviceInfo& info : StreamAudioSource::m_outputDevices)
        EXPECT_TRUE(info.m_active && info.m_supported);
    StreamAudioSource::m_outputDevices.clear();
}

TEST(StreamAudioSource, AutoChoiceFollowsTheMachinesDevices)
{
    ASSERT_TRUE(StreamAudioSource::m_outputDevice.setString("auto"));
    // The expected answer is worked out from the devices this machine really has, so the test
    // holds with or without a loopback driver.
    const std::vector<std::string> names = kiv::AudioDevices::create()->captureDeviceNames();
    std::string expected;
    // The tag is the outer loop, so tag order beats list order: a BlackHole device at index 3 wins
    // over a Soundflower device at index 0.
    for (const char* tag : {"BlackHole", "Soundflower"})
        for (std::size_t i = 0; i < names.size() && expected.empty(); ++i)
            if (names[i].find(tag) != std::string::npos)
                expected = std::to_string(i);
    std::string device;
    EXPECT_EQ(StreamAudioSource::configureOutputAudioDevice(device, false), !expected.empty());
    // Without a match both strings are empty and the call returned false.
    EXPECT_EQ(device, expected);
}

TEST(PulseAudioDevices, ShortSourceListGivesNamesInOrder)
{
    // The third line has no tabs and is dropped without ending the parse. The last has only an
    // index and a name, which is enough.
    const std::string text = "0\talsa_input.pci\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
                             "1\tBlackHole.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"
                             "garbage line\n"
                             "2\tlast\n";
    const std::vector<std::string> names = kiv::PulseAudioDevices::parseShortSources(text);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "alsa_input.pci");
    EXPECT_EQ(names[1], "BlackHole.monitor");
    EXPECT_EQ(names[2], "last");
}

TEST(PulseAudioDevicesIntegration, WithoutPulseAudioThereAreNoDevices)
{
    // An empty PATH hides pactl: no audio system, no devices.
    const char* path = std::getenv("PATH");
    // A copy is needed, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = path != nullptr ? path : "";
    setenv("PATH", "/nonexistent", 1);
    const std::vector<std::string> names = kiv::PulseAudioDevices().captureDeviceNames();
    // PATH is restored before the checks, so a failing one cannot leave it changed.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(names.empty());
    char buffer[8];
    setenv("PATH", "/nonexistent", 1);
    const int index = getAudioDevice(buffer, sizeof(buffer), 0);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(index, -1);
}

TEST(PulseAudioDevicesIntegration, ASoundServerThatNeverAnswersEndsTheQuestionAndItsPactl)
{
    // A pactl that prints half an answer, then hangs as one stuck on a
    // stopped sound server does: it must not hold its caller for ever.
    tessel_test::TempDir bin;
    const std::string pidFile = bin.path() + "/pid";
    // The script stores its own process id, and exec then turns that same process into the sleep,
    // so the file names the process that hangs. The line it prints is complete and would parse as
    // the device "partial" if output before the deadline were accepted.
    const std::string pactl = bin.write("pactl", "#!/bin/sh\necho $$ > '" + pidFile +
                                                     "'\nprintf '0\\tpartial\\n'\nexec sleep 1000\n");
    ASSERT_EQ(::chmod(pactl.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    // The script's folder goes in front, so this pactl is found first, while the rest of PATH
    // still supplies sleep.
    setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
    // Short, so that the two questions below give up quickly; the deadline is static and is set to
    // 10 seconds afterwards.
    kiv::PulseAudioDevices::setAnswerDeadline(std::chrono::milliseconds(300));
    const std::vector<std::string> names = kiv::PulseAudioDevices().captureDeviceNames();
    std::string device;
    const bool hasDefault = kiv::PulseAudioDevices().defaultOutputDevice(device);
    kiv::PulseAudioDevices::setAnswerDeadline(std::chrono::seconds(10));
    setenv("PATH", saved.c_str(), 1);

    // A cut-off answer is no answer.
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(hasDefault);
    pid_t pid = 0;
    // Each run of the script overwrites the file, so this is the process of the latest run.
    std::ifstream(pidFile) >> pid;
    // Must be positive: kill with pid 0 would address the test's own process group.
    ASSERT_GT(pid, 0);
    // Killed and reaped: the process is gone, not left as a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    // Signal 0 only asks whether the process exists. A zombie would still count as existing, so
    // ESRCH shows that it was reaped too.
    EXPECT_EQ(errno, ESRCH);
}
