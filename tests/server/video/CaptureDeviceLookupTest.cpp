// The capture-device index of a screen: the in-process count over the
// device lists and the parse of the encoder's device listing.

#include "CaptureDeviceLookup.h"
#include "DisplayTestSupport.h"
#include "KivOSCmd.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using display_test::DisplayFixture;
using kiv::CaptureDeviceLookup;

namespace {

// Tests how a screen number becomes the index under which AVFoundation lists that screen. Two ways
// are covered: counting over the faked device lists, where screens follow the cameras and muxed
// devices, and running an encoder program and parsing the listing it prints. Shell scripts take
// the place of the encoder and leave files that show how they were called. When the full lookups
// find no index they fall back to the screen number, so the cases mostly expect an index that
// differs from it. The last test covers the memory kept between lookups.
class CaptureDeviceLookupTest : public DisplayFixture
{
};

// A file that cannot be opened gives an empty string, not an error, so a script that never ran
// shows up as a failed comparison in the caller.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(CaptureDeviceLookupTest, CamerasAndMuxedDevicesComeBeforeTheScreens)
{
    m_displays->setDisplays(row(2));
    // Two cameras and one muxed device take positions 0 to 2, so screen n gets index 3 + n: screen
    // 0 is 3 and screen 1 is 4.
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.videoDevices = {"Camera A", "Camera B"};
        facts.muxedDevices = {"Capture Box"};
    });
    const char* const names[] = {"Camera A", "Camera B", "Capture Box", "Capture screen 0", "Capture screen 1"};
    char buffer[64];
    for (unsigned position = 0; position < 5; ++position)
    {
        EXPECT_EQ(getVideoDevice(buffer, sizeof buffer, position), static_cast<int>(position));
        EXPECT_STREQ(buffer, names[position]);
    }
    // The marker text shows that a position past the end returns -1 without writing to the buffer.
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(getVideoDevice(buffer, sizeof buffer, 5), -1);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(getAVIndexForScreen(1), 4);
    // getAVIndexForScreen reports an unknown screen as -1, while getAvFoundationDeviceAvFoundation
    // below turns the same situation into the screen number.
    EXPECT_EQ(getAVIndexForScreen(2), -1);
    EXPECT_EQ(CaptureDeviceLookup::getAvFoundationDeviceAvFoundation(0), 3);

    // The capture begins after the successful lookups, so both messages come from the failed one
    // for screen 7. It also logs the devices it did find, which helps to see why the screen was
    // missed.
    tessel_test::LogCapture capture("information");
    EXPECT_EQ(CaptureDeviceLookup::getAvFoundationDeviceAvFoundation(7), 7);
    EXPECT_TRUE(capture.channel().contains("Video: Can't find AVFoundation video device index for screen 7"));
    EXPECT_TRUE(capture.channel().contains("Video: Device 'Capture screen 1' at index '4'"));
}

TEST_F(CaptureDeviceLookupTest, NoScreenHasNoIndex)
{
    m_displays->setDisplays({});
    EXPECT_EQ(getAVIndexForScreen(0), -1);
}

TEST_F(CaptureDeviceLookupTest, ListingLineMustEndWithTheScreenName)
{
    struct Case
    {
        const char* listing;
        // The screen is also the expected result wherever the parse finds no usable index.
        int screen;
        int index;
        const char* logged; ///< a text the parse must log, or null
    };
    // The index is the number in the brackets right before the screen name, not the position of
    // the line. Screen 1 must not match the line of screen 10 although the name begins the same
    // way; a prefix match would give 5 instead of the fallback 1. A negative or non-numeric index
    // is refused, so [-4] and [x] both give 0 for screen 0.
    const Case cases[] = {
        {"[AVFoundation indev @ 0x1] [3] Capture screen 0\n", 0, 3, nullptr},
        {"[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n[AVFoundation indev @ 0x1] [1] Capture screen 0\n"
         "[AVFoundation indev @ 0x1] [2] Capture screen 1\n",
         1, 2, nullptr},
        // Screen 10 is listed, screen 1 is not.
        {"[AVFoundation indev @ 0x1] [5] Capture screen 10\n", 1, 1,
         "Got [AVFoundation indev @ 0x1] [5] Capture screen 10 spos"},
        // The last line counts only when a line feed ends it.
        {"[AVFoundation indev @ 0x1] [3] Capture screen 0", 0, 0,
         "Can't find AVFoundation video device index for screen 0"},
        {"[AVFoundation indev @ 0x1] [-4] Capture screen 0\n", 0, 0,
         "Can't find AVFoundation video device index for screen 0"},
        {"[AVFoundation indev @ 0x1] [x] Capture screen 0\n", 0, 0,
         "Can't find AVFoundation video device index for screen 0"},
        {"", 2, 2, "Query AVFoundation Video Devices: Query result:\n"},
    };
    for (const Case& c : cases)
    {
        tessel_test::LogCapture capture("debug");
        EXPECT_EQ(CaptureDeviceLookup::parseDeviceIndex(c.listing, c.screen), c.index) << c.listing;
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(capture.channel().contains(c.logged)) << c.listing;
        }
    }
}

TEST_F(CaptureDeviceLookupTest, EncoderIsAskedForItsDeviceList)
{
    tessel_test::TempDir app;
    const std::string saved = kiv::gAppPath;
    kiv::gAppPath = app.path() + "/";
    // A stand-in encoder that records its arguments and prints a listing on
    // standard error, as the real one does.
    const std::string program = app.write("ffmpeg", "#!/bin/sh\n"
                                                    "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                                    "echo '[AVFoundation indev @ 0x7f] [0] Camera' >&2\n"
                                                    "echo '[AVFoundation indev @ 0x7f] [1] Capture screen 0' >&2\n");
    // The script has to be executable before the first lookup, and the remaining checks depend on
    // it, hence the ASSERT.
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // Index 1 for screen 0 can only come from the listing, since the fallback would be 0. It also
    // shows that standard error is read, as the script prints the listing nowhere else.
    EXPECT_EQ(CaptureDeviceLookup::getAvFoundationDeviceFFmpeg(program, 0), 1);
    // The script ends each argument with a bar, which makes the argument boundaries visible. The
    // last of the six arrives as two literal quote characters.
    EXPECT_EQ(readFile(app.file("args")), "-f|avfoundation|-list_devices|true|-i|\"\"|");
    tessel_test::LogCapture capture("debug");
    EXPECT_EQ(CaptureDeviceLookup::getAvFoundationDevice("VS:1.1/0", program, 0), 1);
    EXPECT_TRUE(capture.channel().contains("VS:1.1/0: Seaching for AvIndex: Using index 1 for capture screen 0"));
    // A missing encoder yields the screen number itself.
    EXPECT_EQ(CaptureDeviceLookup::getAvFoundationDeviceFFmpeg(app.file("missing"), 3), 3);
    kiv::gAppPath = saved;
}

// Only an index the listing named is remembered: the fallback (the screen
// number itself) is a guess, asked again at the next set-up.
TEST_F(CaptureDeviceLookupTest, OnlyANamedIndexIsRemembered)
{
    struct Case
    {
        const char* listing;
        int index;
        // Counts only the first two calls of deviceIndexOf; the calls after the forgetting are
        // judged by the remembered flag.
        int queries; ///< program runs for two set-ups of screen 0
    };
    const Case cases[] = {
        {"[AVFoundation indev @ 0x7f] [0] Camera\n[AVFoundation indev @ 0x7f] [1] Capture screen 0\n", 1, 1},
        {"[AVFoundation indev @ 0x7f] [0] Camera\n", 0, 2},
    };
    const std::string saved = kiv::gAppPath;
    for (const Case& c : cases)
    {
        // Each case has its own directory because the script appends to its runs file, and lines
        // of an earlier case would spoil the count.
        tessel_test::TempDir app;
        kiv::gAppPath = app.path() + "/";
        app.write("listing", c.listing);
        const std::string program = app.write("ffmpeg", "#!/bin/sh\n"
                                                        "echo run >> \"$(dirname \"$0\")/runs\"\n"
                                                        "cat \"$(dirname \"$0\")/listing\" >&2\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        // Starts as true so that the first call has to clear it; an untouched flag would fail the
        // check.
        bool remembered = true;
        EXPECT_EQ(CaptureDeviceLookup::deviceIndexOf("VS:1.1/0", program, 0, remembered), c.index) << c.listing;
        EXPECT_FALSE(remembered);
        EXPECT_EQ(CaptureDeviceLookup::deviceIndexOf("VS:1.1/0", program, 0, remembered), c.index) << c.listing;
        EXPECT_EQ(remembered, c.queries == 1) << c.listing;
        const std::string runs = readFile(app.file("runs"));
        // One line per program run. With the screen listed, the first call stores index 1 and the
        // second is answered from memory, giving 1; without it both calls run the program, giving
        // 2.
        EXPECT_EQ(static_cast<int>(std::count(runs.begin(), runs.end(), '\n')), c.queries) << c.listing;
        // An index found to fail is forgotten; another one is not.
        CaptureDeviceLookup::forgetDeviceIndex(program, 0, c.index + 1);
        CaptureDeviceLookup::deviceIndexOf("VS:1.1/0", program, 0, remembered);
        EXPECT_EQ(remembered, c.queries == 1) << c.listing;
        CaptureDeviceLookup::forgetDeviceIndex(program, 0, c.index);
        CaptureDeviceLookup::deviceIndexOf("VS:1.1/0", program, 0, remembered);
        EXPECT_FALSE(remembered) << c.listing;
    }
    kiv::gAppPath = saved;
}

} // namespace
