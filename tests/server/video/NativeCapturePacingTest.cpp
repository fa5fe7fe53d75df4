// The screen capture thread's pace: the period it waits between captures
// adds up to the asked frame rate, also where a second is no whole number of
// milliseconds per frame.

#include "OSXQuartzVideoScraperThread.h"
#include "VideoQualitySpec.h"

#include "VideoTestSupport.h"

#include <gtest/gtest.h>

using kiv::OSXQuartzVideoScraperThread;
using kiv::VideoQualitySpec;

TEST(NativeCapturePacing, PeriodsOfOneSecondAddUpToTheAskedFrameRate)
{
    tessel_test::TestDisplay display(0, 640, 480);
    for (const unsigned int rate : {1u, 24u, 30u, 50u, 60u, 90u})
    {
        SCOPED_TRACE(rate);
        VideoQualitySpec spec;
        spec.m_frameRate = rate;
        OSXQuartzVideoScraperThread thread(nullptr, &spec, display.get(), nullptr);
        const std::chrono::microseconds second = thread.capturePeriod() * rate;
        // At most a microsecond per frame short of a second, never longer.
        EXPECT_LE(second.count(), 1000000);
        EXPECT_GE(second.count(), 1000000 - static_cast<long long>(rate));
    }
    // A rate of 0 (an unclamped spec) paces at one frame a second.
    VideoQualitySpec none;
    OSXQuartzVideoScraperThread thread(nullptr, &none, display.get(), nullptr);
    EXPECT_EQ(1000000, thread.capturePeriod().count());
}
