// Display entries: output stream size, alignment checks, texts, updates.

#include "DisplayTestSupport.h"
#include "MacOSDisplayAdapterEntry.h"
#include "MacOSDisplayEntry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using display_test::DisplayFixture;
using display_test::setStreamLimit;
using kiv::MacOSDisplayEntry;

namespace {

// Checks single display entries that are built by hand, without loading a configuration. The
// helper entry() sets just the index and the screen size; a test then calls adjustStreamParameter,
// which derives the stream size from the screen size and the configured limit. That limit lives
// outside the entry, so it has to be set before the adjustment. The other tests compare the texts
// an entry prints and what it takes over from a freshly read entry, with scripted displays and
// host state supplying names, client counts and counters.
struct StreamSizeCase
{
    // A limit works only if both sides are positive: the rows with 0x1080 and 1920x-1 leave
    // 3840x2160 untouched.
    int limitW, limitH;
    int screenW, screenH;
    int streamW, streamH;
    const char* message; ///< expected debug text, empty for none
};

class DisplayEntryTest : public DisplayFixture
{
protected:
    // The caller owns the entry. Index 0 is what the expected messages name, and the stream size
    // stays unset until adjustStreamParameter runs.
    static std::unique_ptr<MacOSDisplayEntry> entry(int width, int height)
    {
        std::unique_ptr<MacOSDisplayEntry> display(new MacOSDisplayEntry());
        display->setDisplayIdx(0);
        display->m_screenWidth = width;
        display->m_screenHeight = height;
        return display;
    }
};

TEST_F(DisplayEntryTest, OutputStreamSizeFollowsAlignmentAndLimit)
{
    // Widths go down to a multiple of 16 and heights to a multiple of 4: 1366 becomes 1360 and
    // 1050 becomes 1048. A limit first shrinks the picture in proportion: 2560x1600 under
    // 1920x1080 is scaled by 1080/1600, giving 1728x1080. For portrait screens the limit is turned
    // as well, so 1080x1920 fits and only its width is aligned, to 1072. Smaller pictures such as
    // 1440x900 are not enlarged.
    const StreamSizeCase cases[] = {
        {0, 0, 1920, 1080, 1920, 1080, ""},
        {0, 0, 1366, 768, 1360, 768, "Adjusted display 0 output stream to 1360x768"},
        {0, 0, 1680, 1050, 1680, 1048, "Adjusted display 0 output stream to 1680x1048"},
        {0, 0, 1080, 1920, 1072, 1920, "Adjusted display 0 output stream to 1072x1920"},
        {1920, 1080, 2560, 1600, 1728, 1080, "Scaled display 0 output stream from 2560x1600 to 1728x1080"},
        {1920, 1080, 2048, 1536, 1440, 1080, "Scaled display 0 output stream from 2048x1536 to 1440x1080"},
        {1920, 1080, 3840, 2160, 1920, 1080, "Scaled display 0 output stream from 3840x2160 to 1920x1080"},
        {1920, 1080, 1440, 900, 1440, 900, ""},
        {1920, 1080, 1080, 1920, 1072, 1920, "Scaled display 0 output stream from 1080x1920 to 1072x1920"},
        {0, 1080, 3840, 2160, 3840, 2160, ""},
        {1920, -1, 3840, 2160, 3840, 2160, ""},
    };
    for (const StreamSizeCase& c : cases)
    {
        // A new capture for each row, so that the check for an empty log sees this adjustment
        // only.
        tessel_test::LogCapture capture("debug");
        setStreamLimit(c.limitW, c.limitH);
        auto display = entry(c.screenW, c.screenH);
        display->adjustStreamParameter(false);
        const std::string what = std::to_string(c.screenW) + "x" + std::to_string(c.screenH) + " under " +
                                 std::to_string(c.limitW) + "x" + std::to_string(c.limitH);
        EXPECT_EQ(display->m_streamWidth, c.streamW) << what;
        EXPECT_EQ(display->m_streamHeight, c.streamH) << what;
        // Rows without a message demand a completely empty log. The front() in the failure text is
        // evaluated only when that check fails, and then there is at least one text.
        if (*c.message != '\0')
            EXPECT_TRUE(capture.channel().contains(c.message)) << what;
        else
            EXPECT_TRUE(capture.channel().texts().empty()) << what << ": " << capture.channel().texts().front();
    }
}

TEST_F(DisplayEntryTest, QuietFlagSilencesOnlyTheScaledMessage)
{
    tessel_test::LogCapture capture("debug");
    setStreamLimit(1920, 1080);
    // True is the quiet flag. The size is still reduced to the limit, only the message is left
    // out.
    entry(2560, 1600)->adjustStreamParameter(true);
    EXPECT_FALSE(capture.channel().contains("Scaled display"));
    // Without a limit the alignment path runs instead, and its message appears in spite of the
    // flag.
    setStreamLimit(0, 0);
    entry(1366, 768)->adjustStreamParameter(true);
    EXPECT_TRUE(capture.channel().contains("Adjusted display 0 output stream to 1360x768"));
}

// Losing 6 columns to alignment, 1366 to 1360, counts as scaled output. An exact fit does not, and
// neither does a real reduction to the limit, here 2560x1600 to 1728x1080.
TEST_F(DisplayEntryTest, ScaledOutputMeansOnlyTheEncoderAlignmentDiffers)
{
    auto aligned = entry(1366, 768);
    aligned->adjustStreamParameter(true);
    EXPECT_TRUE(aligned->isH264ScaledOutput());
    auto exact = entry(1920, 1080);
    exact->adjustStreamParameter(true);
    EXPECT_FALSE(exact->isH264ScaledOutput());
    setStreamLimit(1920, 1080);
    auto limited = entry(2560, 1600);
    limited->adjustStreamParameter(true);
    EXPECT_FALSE(limited->isH264ScaledOutput());
}

TEST_F(DisplayEntryTest, OnlyEightBitStreamsAreSupported)
{
    auto display = entry(1920, 1080);
    EXPECT_TRUE(display->supportsEncoding(kiv::KivVideoStreamSpec(3, 0, 8)));
    // The last argument is the bit depth: 8 is accepted and 10 is refused.
    EXPECT_FALSE(display->supportsEncoding(kiv::KivVideoStreamSpec(4, 0, 10)));
}

TEST_F(DisplayEntryTest, TextsNameIndexProductGpuAndState)
{
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) {
        facts.productNames[7] = "Studio Display";
        facts.gpuResult = 1;
        facts.gpuText = "Test GPU";
    });
    MacOSDisplayEntry fresh;
    fresh.m_displayID = 7;
    // No index yet: a blank stands where the index goes; no adapter, no GPU part.
    EXPECT_EQ(fresh.m_label, "Display ?");
    EXPECT_EQ(fresh.toStringShort(), "Display  'Studio Display'");

    // Declared before the entry that points to it, so it is destroyed after that entry and the
    // plain pointer stays valid.
    kiv::MacOSDisplayAdapterEntry adapter;
    adapter.setDisplayAdapterIdx(0);
    auto display = entry(1366, 768);
    display->m_displayID = 99; // not listed: no display service
    display->m_adapter = &adapter;
    display->m_screenX = 1920;
    display->m_uuid.reset(new kiv::DisplayUuid(kiv::DisplayUuid::fromName("x")));
    display->adjustStreamParameter(true);
    EXPECT_EQ(display->toStringShort(), "Display [0] 'Offline' @ 'Test GPU'");
    // 'Offline' and (active) can stand side by side: the first is the name found for the display
    // id, the second comes from the entry's own state. The arrow and the offset appear because the
    // stream size differs from the screen size and the display is not at 0,0.
    EXPECT_EQ(display->toString(false),
              "Display [0] 'Offline' @ 'Test GPU', 1366x768 => 1360x768, (offset: 1920,0) (active), id: " +
                  display->m_uuid->toString());
    EXPECT_EQ(display->toString(true), "  display index 0\n    screen: Offline, w/h: 1366/768 (=> 1360/768), "
                                       "x/y-offsets: 1920/0 (active), id: " +
                                           display->m_uuid->toString());
    display->m_state = 2;
    // Without a UUID, the text ends in "login screen" in place of the id.
    display->m_uuid.reset();
    EXPECT_EQ(display->toString(false),
              "Display [0] 'Offline' @ 'Test GPU', 1366x768 => 1360x768, (offset: 1920,0) (offline), login screen");
}

// The return value tells a real product name, 1, from a substitute, 0. Display 4 is not online but
// has a name, which wins; display 3 is online without a name and reads as headless; display 5 has
// neither and reads as offline.
TEST_F(DisplayEntryTest, ProductNameFallsBackToHeadlessOrOffline)
{
    m_displays->setDisplays({tessel_test::FakeDisplays::display("a", 3, 0, 0, 800, 600)});
    m_displays->edit([](tessel_test::FakeDisplayFacts& facts) { facts.productNames[4] = "Named"; });
    char buffer[64];
    EXPECT_EQ(displayScreenName(buffer, sizeof buffer, 4), 1);
    EXPECT_STREQ(buffer, "Named");
    EXPECT_EQ(displayScreenName(buffer, sizeof buffer, 3), 0);
    EXPECT_STREQ(buffer, "Virtual/Headless Display");
    EXPECT_EQ(displayScreenName(buffer, sizeof buffer, 5), 0);
    EXPECT_STREQ(buffer, "Offline");
    // Room for three characters and the terminator: the name is cut to fit, and the call still
    // reports a real name.
    char tiny[4];
    EXPECT_EQ(displayScreenName(tiny, sizeof tiny, 4), 1);
    EXPECT_STREQ(tiny, "Nam");
}

TEST_F(DisplayEntryTest, UpdateCopiesBoundsAndReportsOnlyBoundChanges)
{
    tessel_test::LogCapture capture("debug");
    auto display = entry(1920, 1080);
    display->adjustStreamParameter(true);
    auto fresh = entry(1920, 1080);
    fresh->m_asleep = true;
    m_host.m_clients = 1;
    // Only the sleep state differs, so it is copied and logged, but the result stays false because
    // no bound moved.
    EXPECT_FALSE(display->updateDisplayEntry(fresh.get()));
    EXPECT_TRUE(display->m_asleep);
    EXPECT_TRUE(capture.channel().contains("Display 0: => asleep"));
    // Falling asleep while a client is connected resets the keep-awake once.
    EXPECT_EQ(m_host.m_keepAwakeResets.load(), 1);

    fresh->m_asleep = false;
    fresh->m_screenWidth = 1366;
    fresh->m_screenY = -200;
    // Width and vertical offset differ now, so the update reports a change and logs each one with
    // its old and new value.
    EXPECT_TRUE(display->updateDisplayEntry(fresh.get()));
    EXPECT_TRUE(capture.channel().contains("Display 0: => active"));
    EXPECT_TRUE(capture.channel().contains("Display 0: Width updated 1920 -> 1366"));
    EXPECT_TRUE(capture.channel().contains("Display 0: Bottom updated 0 -> -200"));
    EXPECT_EQ(display->width(), 1366);
    EXPECT_EQ(display->yoffset(), -200);
    // The update also works out the stream size again: the new width of 1366 is aligned to 1360.
    EXPECT_EQ(display->m_streamWidth, 1360);
    // Still 1, since waking up does not cause another reset.
    EXPECT_EQ(m_host.m_keepAwakeResets.load(), 1);
}

TEST_F(DisplayEntryTest, FallingAsleepWithoutClientsLeavesTheKeepAwakeAlone)
{
    auto display = entry(1920, 1080);
    auto fresh = entry(1920, 1080);
    fresh->m_asleep = true;
    // The only difference from the case with a reset: nobody is connected, so the display may
    // sleep undisturbed.
    m_host.m_clients = 0;
    display->updateDisplayEntry(fresh.get());
    EXPECT_EQ(m_host.m_keepAwakeResets.load(), 0);
}

} // namespace
