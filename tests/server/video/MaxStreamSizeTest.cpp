// The maximum stream size: the limit's longer side goes to its width, the
// screen-size exceeded action, alignment of the limit for scaling.

#include "../../common/ConfigTestHelpers.h"
#include "DisplayTestSupport.h"
#include "MacOSDisplayEntry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using kiv::VideoSourceFactory;

namespace {

// One row: the limit and action before start-up, then the limit and action expected afterwards,
// and log lines that must all appear.
struct LimitCase
{
    int width, height;
    const char* action; ///< null: not configured
    // A null action still expects 2, the same value the row with "2" expects.
    int expectWidth, expectHeight, expectAction;
    std::vector<std::string> lines;
};

TEST(MaxStreamSize, LimitIsNormalisedOnceAtStartUp)
{
    // Rounding down shows only under action 2: 2010 becomes 125 x 16 = 2000 and 1002 becomes 250 x
    // 4 = 1000, while action 3 keeps 2010x1002. A limit above the recommended 2560x1440 is logged
    // but kept.
    const LimitCase cases[] = {
        {1440,
         2560,
         nullptr,
         2560,
         1440,
         2,
         {"Swapping max. Width (1440) and max. Height (2560)", "MaxWidth x MaxHeight = 2560x1440"}},
        {2010,
         1002,
         "2",
         2000,
         1000,
         2,
         {"Max width must be a multiple of 16.  Setting value to 2000.",
          "Max height must be a multiple of 4.  Setting value to 1000."}},
        {2010, 1002, "3", 2010, 1002, 3, {"Screen size exceeded action is set to \"limit access\" (3)."}},
        {1920, 1080, "0", 1920, 1080, 0, {"Screen size exceeded action is set to \"ignore\" (0)."}},
        {1920, 1080, "4", 1920, 1080, 4, {"Screen size exceeded action is set to \"terminate\" (4)."}},
        {4096,
         2160,
         nullptr,
         4096,
         2160,
         2,
         {"Max width (4096) is higher than the recommended value (2560).",
          "Max height (2160) is higher than the recommended value (1440)."}},
    };
    for (const LimitCase& c : cases)
    {
        std::vector<std::pair<std::string, std::string>> values;
        if (c.action != nullptr)
            values.emplace_back("Server.Video.ScreenSizeExceededAction", c.action);
        config_test::layered();
        config_test::Layer layer = config_test::Layer::properties(values);
        display_test::setStreamLimit(c.width, c.height);
        // Created anew for each row and before the call, so a line logged for an earlier row
        // cannot satisfy this one.
        tessel_test::LogCapture capture("debug");
        EXPECT_TRUE(VideoSourceFactory::configureScreenSize());
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(VideoSourceFactory::m_maxAllowedWidth.get(), c.expectWidth) << what;
        EXPECT_EQ(VideoSourceFactory::m_maxAllowedHeight.get(), c.expectHeight) << what;
        EXPECT_EQ(VideoSourceFactory::m_maxSceenSizeExceededAction.load(), c.expectAction) << what;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(capture.channel().contains(line)) << what << ": " << line;
        // With nothing configured the action has its value but no line announces it.
        if (c.action == nullptr)
        {
            EXPECT_FALSE(capture.channel().contains("Screen size exceeded action")) << what;
        }
    }
    // These values are static and this test has no fixture to restore them, so later tests would
    // otherwise inherit the last row's 4096x2160.
    display_test::setStreamLimit(2560, 1440);
    VideoSourceFactory::m_maxSceenSizeExceededAction = 2;
}

} // namespace

namespace {

class StreamSizeAfterStartUp : public display_test::DisplayFixture
{
};

TEST_F(StreamSizeAfterStartUp, DisplaysLoadedBeforeTheLimitSettledAreRescaled)
{
    // Loaded under a limit given the wrong way round ...
    m_displays->setDisplays({tessel_test::FakeDisplays::display("a", 1, 0, 0, 3840, 2160)});
    // Has to precede the load, which sizes the stream by the limit in force: the 3840 wide display
    // gets 1440.
    display_test::setStreamLimit(1440, 2560);
    ASSERT_TRUE(kiv::DisplayConfig::loadGlobalConfig(true));
    kiv::MacOSDisplayEntry* display = kiv::DisplayConfig::g_currentConfig.getDisplayByIdx(0, nullptr);
    EXPECT_EQ(display->m_streamWidth, 1440);
    // ... and settled afterwards.
    config_test::Layer layer = config_test::Layer::properties({});
    VideoSourceFactory::configureScreenSize();
    // The entry fetched before is checked again, so the rescaling must reach the loaded display
    // itself. With the limit turned to 2560x1440, 3840x2160 scales by 2/3 to exactly that size.
    kiv::DisplayConfig::adjustStreamParameters(true);
    EXPECT_EQ(display->m_streamWidth, 2560);
    EXPECT_EQ(display->m_streamHeight, 1440);
}

} // namespace
