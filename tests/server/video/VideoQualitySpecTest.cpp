// The video quality spec and the quality-of-service rules it applies.

#include "VideoQualitySpec.h"
#include "KivMessage.h"
#include "QoS.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

using kiv::KivVideoStreamSpec;
using kiv::QoS;
using kiv::VideoQualitySpec;

namespace {

// Checks how a quality spec is filled from a client message, held within limits and compared, and
// which rates QoS derives from it. The stream spec picks the frame-rate range and the bit-rate
// map, the output size picks the row of the size-dependent rules, and setAvgBitRate works out the
// peak from a configured factor. The QoS settings are static and shared by all the tests, so a
// test that changes one puts it back before it ends.
const KivVideoStreamSpec H264_HIGH(3, 0, 8);
const KivVideoStreamSpec H264_444_VISUAL(6, 6, 8);
const KivVideoStreamSpec LOSSLESS_RGB(9, 125, 8);
// Differs from LOSSLESS_RGB only in the second value, which is enough to select the other average
// bit-rate map.
const KivVideoStreamSpec LOSSLESS_444(9, 6, 8);
const KivVideoStreamSpec HEVC(20, 0, 8);

} // namespace

TEST(VideoQualitySpecTest, AMessageWithOnlyAFrameRateLeavesTheRestAtZero)
{
    kiv::KivMessage message(0u);
    message.addField("VQSFr", 17LL);
    VideoQualitySpec spec(&message);
    EXPECT_EQ(17u, spec.m_frameRate);
    EXPECT_EQ(0u, spec.m_quality);
    EXPECT_EQ(0, spec.m_peakBitRate);
    EXPECT_EQ(0, spec.m_outputWidth);
    // A stream spec that the message does not carry equals a default-constructed one.
    EXPECT_EQ(KivVideoStreamSpec(), spec.m_streamSpec);
}

TEST(VideoQualitySpecTest, SettersHoldValuesWithinTheLimits)
{
    VideoQualitySpec spec(H264_HIGH);
    // The setters return the value they kept, not the one asked for: here frame rates are held to
    // 1 to 30 and quality to 1 to 51.
    EXPECT_EQ(1u, spec.setFrameRate(0));
    EXPECT_EQ(30u, spec.setFrameRate(500));
    EXPECT_EQ(1u, spec.setQuality(0));
    EXPECT_EQ(51u, spec.setQuality(60));
    EXPECT_EQ(18u, spec.setQuality(18));
}

TEST(VideoQualitySpecTest, OutputSizeIsHeldToTheDisplaysStreamSize)
{
    tessel_test::TestDisplay display(0, 1920, 1088);
    VideoQualitySpec spec(H264_HIGH);
    EXPECT_TRUE(spec.setOutputStreamSize(2560, 1440, display.get()));
    EXPECT_EQ(1920, spec.m_outputWidth);
    EXPECT_EQ(1088, spec.m_outputHeight);
    // The result says whether the stored size changed. The same oversized request is cut to
    // 1920x1088 again, which is already set, so the answer is false.
    EXPECT_FALSE(spec.setOutputStreamSize(2560, 1440, display.get()));
    // A request below 2 would reach the encoders as a size they cannot halve.
    EXPECT_TRUE(spec.setOutputStreamSize(0, -5, display.get()));
    EXPECT_EQ(2, spec.m_outputWidth);
    EXPECT_EQ(2, spec.m_outputHeight);

    VideoQualitySpec free(H264_HIGH);
    free.setAvgBitRate(1000);
    // Without a display there is nothing to hold the size to: the request is taken as it is and
    // becomes the server size too, while the average bit rate stays untouched.
    EXPECT_TRUE(free.setOutputStreamSize(640, 480, nullptr));
    EXPECT_EQ(640, free.m_serverWidth);
    EXPECT_EQ(1000, free.m_avgBitRate);
}

TEST(VideoQualitySpecTest, LimitRequestMakesAClientSpecSafeToRun)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    kiv::KivMessage message(0u);
    message.addField("VQSFr", 0LL);
    message.addField("VQSQual", 99LL);
    message.addField("VQSEncW", 99999LL);
    message.addField("VQSEncH", -3LL);
    VideoQualitySpec spec(&message);
    // Each side is limited on its own: the width 99999 comes down to the display's 1280, while the
    // height -3 goes up to 2. The server size is taken from the display, as the message gave none.
    spec.limitRequest(display.get());
    // Only the lower bound is checked, so the rate that replaces 0 may be chosen freely as long as
    // it is at least 1.
    EXPECT_GE(spec.m_frameRate, 1u);
    EXPECT_EQ(51u, spec.m_quality);
    EXPECT_EQ(1280, spec.m_outputWidth);
    EXPECT_EQ(2, spec.m_outputHeight);
    EXPECT_EQ(1280, spec.m_serverWidth);
    EXPECT_EQ(720, spec.m_serverHeight);
}

TEST(VideoQualitySpecTest, ServerResolutionChangesOnlyWhenTheDisplayDid)
{
    tessel_test::TestDisplay display(0, 1280, 720);
    VideoQualitySpec spec(H264_HIGH);
    EXPECT_TRUE(spec.setToServerResolution(display.get()));
    // Taking over a new display size also resets the average bit rate and its default to the value
    // for that size, 3000 * 1024 for 1280x720.
    EXPECT_EQ(3000 * 1024, spec.m_avgBitRate);
    EXPECT_EQ(spec.m_avgBitRate, spec.m_defaultAvgBitRate);
    // A value no size would give by default shows that the second call, with the display
    // unchanged, leaves a rate set in the meantime alone.
    spec.setAvgBitRate(5);
    EXPECT_FALSE(spec.setToServerResolution(display.get()));
    EXPECT_EQ(5, spec.m_avgBitRate);
}

TEST(VideoQualitySpecTest, PeakFollowsTheConfiguredFactor)
{
    tessel_test::setVideoSetting(QoS::m_peakFromAvgBitRateFactor, 1.5);
    VideoQualitySpec spec(H264_HIGH);
    spec.setAvgBitRate(1000001);
    // The peak was worked out inside setAvgBitRate, so the shared factor can go back to 1.0 before
    // the check. 1000001 x 1.5 is 1500001.5, and the fraction is cut off.
    QoS::m_peakFromAvgBitRateFactor.m_value.store(1.0);
    EXPECT_EQ(1500001, spec.m_peakBitRate);
}

// A client's bit rate is read as a 32-bit unsigned: a negative one becomes
// about 4.3 Gbit/s, and a factor above 1 takes large ones past the 32-bit
// peak. The peak is held to that range instead of wrapping.
TEST(VideoQualitySpecTest, PeakOfAnOutOfRangeAverageIsHeldTo32Bits)
{
    struct Case
    {
        long long average;
        double factor;
        long long peak;
    };
    // The first average is 4294967196, already above the 32-bit maximum with a factor of 1. The
    // next two pass it only once multiplied, 2000000000 x 3 being 6000000000. The negative one is
    // held at the lower end, and the last shows that ordinary values are not altered.
    const Case cases[] = {
        {static_cast<long long>(static_cast<uint32_t>(-100)), 1.0, INT32_MAX},
        {INT32_MAX, 1.5, INT32_MAX},
        {2000000000LL, 3.0, INT32_MAX},
        {-5000000000LL, 1.0, INT32_MIN},
        {1000, 3.0, 3000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.average) + " x " + std::to_string(c.factor));
        tessel_test::setVideoSetting(QoS::m_peakFromAvgBitRateFactor, c.factor);
        VideoQualitySpec spec(H264_HIGH);
        spec.setAvgBitRate(c.average);
        // Only the peak is held to 32 bits; the average keeps the full 64-bit value it was given.
        EXPECT_EQ(c.average, spec.m_avgBitRate);
        EXPECT_EQ(c.peak, spec.m_peakBitRate);
    }
    QoS::m_peakFromAvgBitRateFactor.m_value.store(1.0);
}

TEST(VideoQualitySpecTest, ComparisonsAndText)
{
    VideoQualitySpec a(H264_HIGH);
    a.m_frameRate = 24;
    a.m_quality = 18;
    a.m_serverWidth = a.m_outputWidth = 1920;
    a.m_serverHeight = a.m_outputHeight = 1080;
    // The text divides rates by 1024, so this prints as 6000.0k. The peak is equal to it only
    // while the factor is 1.0, which is why other tests restore that setting.
    a.setAvgBitRate(6000 * 1024);
    VideoQualitySpec b = a;
    b.m_outputWidth = 1280;
    // The output size does not count for isQoSEqualTo but does for isIdentical, so a change of the
    // output width alone tells the two apart.
    EXPECT_TRUE(a.isQoSEqualTo(b));
    EXPECT_FALSE(a.isIdentical(b));
    EXPECT_TRUE(a.isIdentical(a));
    EXPECT_EQ("24FR/18Q/1920W/1080H/6000.0k ABR/6000.0k PBR", a.toString());
    EXPECT_EQ(std::string::npos, a.toString().find("(=>"));
    // The output size is added in brackets only when it differs from the server size.
    EXPECT_NE(std::string::npos, b.toString().find("(=>1280/1080)"));
}

TEST(QoSTest, EncodingFamiliesGiveTheirFrameRatesAndMaps)
{
    struct Case
    {
        KivVideoStreamSpec spec;
        unsigned int minimum, maximum;
        int start;
        kiv::ConfigBitRateMap* avgMap;
    };
    const Case cases[] = {
        {H264_HIGH, 1, 30, 24, &QoS::m_defaultAvgBitRateH264},
        {H264_444_VISUAL, 1, 30, 10, &QoS::m_defaultAvgBitRateH264YUV444},
        {LOSSLESS_RGB, 1, 30, 10, &QoS::m_defaultAvgBitRateH264},
        {LOSSLESS_444, 1, 30, 10, &QoS::m_defaultAvgBitRateH264YUV444},
        {KivVideoStreamSpec(3, 6, 8), 1, 30, 18, &QoS::m_defaultAvgBitRateH264YUV444},
        {HEVC, 1, 30, 24, &QoS::m_defaultAvgBitRateH264},
    };
    for (const Case& c : cases)
    {
        VideoQualitySpec spec(c.spec);
        EXPECT_EQ(c.minimum, QoS::minFrameRate(c.spec)) << c.spec.toString(false);
        EXPECT_EQ(c.maximum, QoS::maxFrameRate(c.spec)) << c.spec.toString(false);
        EXPECT_EQ(c.start, QoS::startFrameRate(spec, false)) << c.spec.toString(false);
        // Addresses are compared, because the rule must return the configured map itself and not
        // merely one with equal contents.
        EXPECT_EQ(c.avgMap, &QoS::defaultAvgBitRate(c.spec)) << c.spec.toString(false);
    }
}

TEST(QoSTest, StartFrameRateShrinksForLargeWebPictures)
{
    const struct
    {
        int width, height, expected;
    } cases[] = {{1920, 1080, 24}, {2560, 1440, 16}, {3840, 2160, 12}, {5120, 2880, 8}};
    for (const auto& c : cases)
    {
        VideoQualitySpec spec(H264_HIGH);
        spec.m_outputWidth = c.width;
        spec.m_outputHeight = c.height;
        EXPECT_EQ(c.expected, QoS::startFrameRate(spec, true)) << c.width;
        // Without the web flag the size plays no part: the start rate stays 24 even at 5120x2880,
        // where the web rule gives 8.
        EXPECT_EQ(24, QoS::startFrameRate(spec, false));
    }
}

TEST(QoSTest, BitRateRules)
{
    VideoQualitySpec spec(H264_HIGH);
    spec.m_outputWidth = 1920;
    spec.m_outputHeight = 1080;
    // 0.88 of 10M, and never below the minimum map (1680k at this size).
    EXPECT_EQ(static_cast<long long>(0.88 * 10000000), QoS::getReducedBitRate(10000000, spec));
    // 0.88 x 1000 would be 880, far below the minimum, so the result is 1680 * 1024 = 1720320 and
    // thus higher than the rate passed in.
    EXPECT_EQ(1680 * 1024, QoS::getReducedBitRate(1000, spec));
    // Improvement is off unless bit-rate changes are enabled.
    EXPECT_EQ(5000, QoS::getImprovedBitRate(5000, spec));
    tessel_test::setVideoSetting(QoS::g_qosBitRateChangesEnabled, true);
    EXPECT_EQ(static_cast<long long>(1.05 * 5000), QoS::getImprovedBitRate(5000, spec));
    // A raise is capped at 1.33 times 6000 * 1024, about 8.17 million, so a rate already above the
    // cap comes back lower.
    EXPECT_EQ(static_cast<long long>(1.33 * 6000 * 1024), QoS::getImprovedBitRate(100000000, spec));
    QoS::g_qosBitRateChangesEnabled.m_value.store(false);
    tessel_test::setVideoSetting(QoS::m_bitRateConstant, true);
    // With a constant bit rate configured the reduction is skipped and the input is returned
    // unchanged.
    EXPECT_EQ(10000000, QoS::getReducedBitRate(10000000, spec));
    QoS::m_bitRateConstant.m_value.store(false);
}

TEST(QoSTest, IncreaseMatrixBands)
{
    VideoQualitySpec spec(H264_HIGH);
    spec.m_outputWidth = 1920;
    spec.m_outputHeight = 1080;
    // Row 1 of the web table: bands 24 and 36, values 0, 6, 4.
    EXPECT_EQ(0u, QoS::getFrameRateIncreaseValue(24, spec, true));
    EXPECT_EQ(6u, QoS::getFrameRateIncreaseValue(25, spec, true));
    EXPECT_EQ(4u, QoS::getFrameRateIncreaseValue(37, spec, true));
    EXPECT_EQ(24u, QoS::getFrameRateIncreaseNextFrameRateInterval(23, spec, true));
    // The next bound must lie strictly above the rate, so 24 moves on to 36. From 36 on there is
    // no further bound, which is reported as 0.
    EXPECT_EQ(36u, QoS::getFrameRateIncreaseNextFrameRateInterval(24, spec, true));
    EXPECT_EQ(0u, QoS::getFrameRateIncreaseNextFrameRateInterval(36, spec, true));
    spec.m_outputWidth = 8000;
    spec.m_outputHeight = 8000;
    // At this size a single band covers everything: even a rate of 1 gets the value 4, and no next
    // bound exists.
    EXPECT_EQ(4u, QoS::getFrameRateIncreaseValue(1, spec, true));
    EXPECT_EQ(0u, QoS::getFrameRateIncreaseNextFrameRateInterval(1, spec, true));
}

TEST(QoSTest, FrameRateCheckCorrectsStartAndMinimum)
{
    kiv::ConfigIntValue min("Test.QoS.Min", 20, 1, 90, 1, 0);
    kiv::ConfigIntValue start("Test.QoS.Start", 40, 1, 90, 1, 0);
    kiv::ConfigIntValue max("Test.QoS.Max", 30, 1, 90, 1, 0);
    tessel_test::LogCapture capture("warning");
    // The start value is above the maximum and is lowered from 40 to 30. The minimum of 20 is
    // below the corrected start, so it stays. The last argument serves as the label in the
    // warning.
    QoS::checkFrameRateParameter(min, start, max, "H264 (lossless, yuv444)");
    EXPECT_EQ(30, start.get());
    EXPECT_EQ(20, min.get());
    EXPECT_TRUE(capture.channel().contains(
        "Start H264 (lossless, yuv444) FrameRate (40) can't be greater than Max FrameRate. Setting value to Max "
        "FrameRate (30)."));
    // Now the start is within the maximum but below the minimum. The minimum gives way, from 20 to
    // 15, and the start is kept.
    start.m_value.store(15);
    QoS::checkFrameRateParameter(min, start, max, "H264");
    EXPECT_EQ(15, min.get());
    EXPECT_TRUE(capture.channel().contains("Min H264 FrameRate (20) can't be greater than Start FrameRate.  Setting "
                                           "value to Start FrameRate (15)."));
}
