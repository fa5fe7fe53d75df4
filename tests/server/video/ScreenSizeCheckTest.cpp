// The checks of the displays against the maximum stream size, and the
// factory's refusals that need no running source.

#include "TestSupport.h"
#include "VideoSourceFactory.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

using kiv::VideoSourceFactory;

namespace {

// Sets limits and action for one test and restores the defaults after it.
class Limits
{
public:
    Limits(int width, int height, int action)
    {
        tessel_test::setVideoSetting(VideoSourceFactory::m_maxAllowedWidth, width);
        tessel_test::setVideoSetting(VideoSourceFactory::m_maxAllowedHeight, height);
        VideoSourceFactory::m_maxSceenSizeExceededAction = action;
    }
    // Stores the literal defaults, not the values the constructor found, so a Limits nested inside
    // another would end the outer one's settings early.
    ~Limits()
    {
        VideoSourceFactory::m_maxAllowedWidth.m_value.store(2560);
        VideoSourceFactory::m_maxAllowedHeight.m_value.store(1440);
        VideoSourceFactory::m_maxSceenSizeExceededAction = 2;
    }
};

// Counts matching lines, not matches: a line that holds text twice still adds 1.
int countLines(tessel_test::LogCapture& capture, const std::string& text)
{
    int count = 0;
    for (const std::string& line : capture.channel().texts())
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

// 2048 x 1800 and 2560 x 1440 both make 3,686,400 pixels. The display is taller than the limit of
// 1440 and still passes, which shows that the products are compared and that a count equal to the
// limit is allowed.
TEST(ScreenSizeCheckTest, ThePixelCountDecidesNotTheSides)
{
    Limits limits(2560, 1440, 2);
    tessel_test::TestDisplay tall(0, 2048, 1800);
    tessel_test::LogCapture capture("trace");
    EXPECT_TRUE(VideoSourceFactory::checkSystemResolution(true));
    EXPECT_TRUE(capture.channel().contains("Resolution of display 0 2048x1800 supported"));
}

// Two of the three displays are too large, so a check that goes through them all logs two
// unsupported lines. At start-up action 0 accepts without such a line, action 1 stops after the
// first, and action 2 adjusts both displays but still returns false. At run time only action 4
// returns false. The value 7, outside the 0 to 4 of the other rows, must refuse at start-up
// without adjusting a display or limiting access.
TEST(ScreenSizeCheckTest, ActionsAtStartUpAndAtRunTime)
{
    const struct
    {
        int action;
        bool startup;
        bool runtime;
        int unsupportedLines; // at start-up
        int adjustedLines;
    } cases[] = {
        {0, true, true, 0, 0},  {1, false, true, 1, 0},  {2, false, true, 2, 2},
        {3, false, true, 2, 0}, {4, false, false, 2, 0}, {7, false, true, 2, 0},
    };
    tessel_test::TestDisplay big(0, 3840, 2160);
    tessel_test::TestDisplay small(1, 1280, 720);
    tessel_test::TestDisplay bigger(2, 5120, 2880);
    for (const auto& c : cases)
    {
        Limits limits(2560, 1440, c.action);
        tessel_test::RecordingVideoHub hub;
        tessel_test::LogCapture capture("trace");
        EXPECT_EQ(c.startup, VideoSourceFactory::checkSystemResolution(true)) << c.action;
        // Both counts are taken before the run-time check, because that check logs into the same
        // capture and could add lines of its own.
        EXPECT_EQ(c.unsupportedLines, countLines(capture, " unsupported")) << c.action;
        EXPECT_EQ(c.adjustedLines, countLines(capture, "Adjusted display ")) << c.action;
        EXPECT_EQ(0, hub.m_enables) << "no access limitation at start-up";
        EXPECT_EQ(c.runtime, VideoSourceFactory::checkSystemResolution(false)) << c.action;
        if (c.action == 4)
        {
            EXPECT_TRUE(capture.channel().contains("Server will exit now ..."));
        }
        // The hub has counted over both checks by now; the start-up check was shown above to add
        // nothing.
        EXPECT_EQ(c.action == 3 ? 1 : 0, hub.m_enables) << c.action;
    }
}

TEST(ScreenSizeCheckTest, LimitedAccessIsLiftedWhenEveryDisplayFitsAgain)
{
    Limits limits(2560, 1440, 3);
    tessel_test::RecordingVideoHub hub;
    tessel_test::TestDisplay display(0, 3840, 2160);
    tessel_test::LogCapture capture("information");
    EXPECT_TRUE(VideoSourceFactory::checkSystemResolution(false));
    // The repeated check finds the limitation already on and must not enable it a second time, so
    // the count stays at 1.
    EXPECT_TRUE(VideoSourceFactory::checkSystemResolution(false));
    EXPECT_EQ(1, hub.m_enables);
    EXPECT_TRUE(
        capture.channel().contains("Resolution of display 0  2560x1440 unsupported, disabling access to server"));
    display.resize(1920, 1080);
    EXPECT_TRUE(VideoSourceFactory::checkSystemResolution(false));
    EXPECT_EQ(1, hub.m_disables);
    EXPECT_TRUE(capture.channel().contains("All found resolutions supported, enabling access to server"));
}

TEST(VideoSourceFactoryTest, RefusalsThatNeedNoRunningSource)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    // None of the expected codes is -1, so the first comparison fails if the call leaves error
    // unset.
    int error = -1;
    // A display carries 8-bit streams only.
    EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(kiv::VideoQualitySpec(kiv::KivVideoStreamSpec(4, 0, 10)), true,
                                                       display.get(), error)
                    .isNull());
    EXPECT_EQ(93, error);
    // Nothing runs to be shared: the session asks again without sharing.
    EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(kiv::VideoQualitySpec(kiv::KivVideoStreamSpec(3, 0, 8)), true,
                                                       display.get(), error)
                    .isNull());
    EXPECT_EQ(92, error);
    // A limit of 0 sources: at the limit, nothing to share.
    tessel_test::setVideoSetting(VideoSourceFactory::m_maxVideoSourceNumber, 0);
    tessel_test::LogCapture capture("information");
    EXPECT_TRUE(VideoSourceFactory::acquireVideoSource(kiv::VideoQualitySpec(kiv::KivVideoStreamSpec(3, 0, 8)), true,
                                                       display.get(), error)
                    .isNull());
    VideoSourceFactory::m_maxVideoSourceNumber.m_value.store(-2);
    // The spec and the sharing flag are those of the call that gave 92, so the limit of 0 alone
    // accounts for the different code.
    EXPECT_EQ(94, error);
    EXPECT_TRUE(capture.channel().contains("No available video sources at the moment: 0 active sources"));
}
