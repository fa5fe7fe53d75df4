// The frame-rate and bit-rate rules as tables of sizes, client kinds and
// encodings with their expected results at the default settings.

#include "QoS.h"
#include "TestSupport.h"
#include "VideoQualitySpec.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

using kiv::KivVideoStreamSpec;
using kiv::QoS;
using kiv::VideoQualitySpec;

namespace {

// Calls the static rules of QoS with rows of input and compares the exact results. sized() turns a
// row's encoding and size into a VideoQualitySpec, the rule under test is called on it, and the
// row holds what must come back. The bit-rate tests also switch static settings of QoS. They do so
// after videoConfiguration() has run and store false again before they end, otherwise later tests
// in the same process would start from the changed values.
constexpr long long K = 1024;

// Calls videoConfiguration() before the spec is constructed and overwrites the output size
// afterwards, so the rules see exactly the width and height of the row.
VideoQualitySpec sized(KivVideoStreamSpec streamSpec, int width, int height)
{
    tessel_test::videoConfiguration();
    VideoQualitySpec spec(streamSpec);
    spec.m_outputWidth = width;
    spec.m_outputHeight = height;
    return spec;
}

struct StartCase
{
    KivVideoStreamSpec spec;
    int width, height;
    bool web;
    int expected;
};

class StartFrameRateTest : public ::testing::TestWithParam<StartCase>
{
};

struct MatrixCase
{
    int width, height;
    bool web;
    unsigned int frameRate;
    unsigned int value;
    // Lower edge of the band above frameRate, 0 when there is no higher band.
    unsigned int next;
};

class IncreaseMatrixTest : public ::testing::TestWithParam<MatrixCase>
{
};

struct BitRateCase
{
    const char* name;
    bool changes;
    // When set, neither rule changes the rate, even with changes on.
    bool constant;
    long long rate;
    long long reduced;
    long long improved;
};

class BitRateRuleTest : public ::testing::TestWithParam<BitRateCase>
{
};

} // namespace

TEST_P(StartFrameRateTest, DividesByPictureSizeForWebClients)
{
    const StartCase& c = GetParam();
    tessel_test::LogCapture log("critical");
    EXPECT_EQ(QoS::startFrameRate(sized(c.spec, c.width, c.height), c.web), c.expected);
    // Only a spec without a family is reported.
    EXPECT_EQ(log.channel().contains("Unsuppported encoding format in QoS::startFrameRate() '"), c.spec.encoding == 12);
}

// The web rows step down with the pixel count: 1920x1080 (2,073,600) keeps 24, 2560x1440
// (3,686,400) gets 24 / 1.5 = 16, 3840x2160 (8,294,400) gets 24 / 2 = 12 and 5120x2880
// (14,745,600) gets 24 / 3 = 8. With web false the largest size still keeps 24. Encoding 12 is
// reported but gets a rate all the same.
INSTANTIATE_TEST_SUITE_P(QoSRules, StartFrameRateTest,
                         ::testing::Values(StartCase{KivVideoStreamSpec(3, 0, 8), 1920, 1080, true, 24},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 1920, 1200, true, 16},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 2560, 1440, true, 16},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 2560, 1600, true, 12},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 3840, 2160, true, 12},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 5120, 2880, true, 8},
                                           StartCase{KivVideoStreamSpec(3, 0, 8), 5120, 2880, false, 24},
                                           StartCase{KivVideoStreamSpec(3, 6, 8), 2560, 1600, true, 9},
                                           StartCase{KivVideoStreamSpec(9, 125, 8), 5120, 2880, true, 3},
                                           StartCase{KivVideoStreamSpec(12, 0, 8), 2560, 1600, true, 12},
                                           StartCase{KivVideoStreamSpec(12, 0, 8), 1920, 1080, false, 24}));

TEST_P(IncreaseMatrixTest, ValueAndNextBand)
{
    const MatrixCase& c = GetParam();
    const VideoQualitySpec spec = sized(KivVideoStreamSpec(3, 0, 8), c.width, c.height);
    EXPECT_EQ(QoS::getFrameRateIncreaseValue(c.frameRate, spec, c.web), c.value);
    EXPECT_EQ(QoS::getFrameRateIncreaseNextFrameRateInterval(c.frameRate, spec, c.web), c.next);
}

// The two functions treat the edge of a band differently. At 1920x1080 for web, a rate of 24 still
// has the lower band's increase of 0 while the next edge is already 36; at 36 the increase is
// still 6 but the next edge is 0. Swapping > and >= in either function breaks these rows.
INSTANTIATE_TEST_SUITE_P(
    QoSRules, IncreaseMatrixTest,
    ::testing::Values(MatrixCase{1920, 1080, true, 20, 0, 24}, MatrixCase{1920, 1080, true, 24, 0, 36},
                      MatrixCase{1920, 1080, true, 30, 6, 36}, MatrixCase{1920, 1080, true, 36, 6, 0},
                      MatrixCase{1920, 1080, true, 40, 4, 0}, MatrixCase{2560, 1440, true, 12, 0, 24},
                      MatrixCase{2560, 1440, true, 20, 6, 24}, MatrixCase{2560, 1440, true, 25, 4, 0},
                      MatrixCase{3840, 2160, true, 6, 0, 12}, MatrixCase{3840, 2160, true, 8, 6, 12},
                      MatrixCase{3840, 2160, true, 13, 4, 0}, MatrixCase{5120, 2880, true, 1, 4, 0},
                      MatrixCase{3840, 2160, false, 60, 0, 120}, MatrixCase{3840, 2160, false, 90, 12, 120},
                      MatrixCase{3840, 2160, false, 130, 6, 0}, MatrixCase{7680, 4320, false, 30, 0, 48},
                      MatrixCase{7680, 4320, false, 40, 12, 48}, MatrixCase{7680, 4320, false, 50, 6, 0}));

TEST_P(BitRateRuleTest, ReducedAndImproved)
{
    const BitRateCase& c = GetParam();
    const VideoQualitySpec spec = sized(KivVideoStreamSpec(3, 0, 8), 1920, 1080);
    tessel_test::setVideoSetting(QoS::g_qosBitRateChangesEnabled, c.changes);
    tessel_test::setVideoSetting(QoS::m_bitRateConstant, c.constant);
    EXPECT_EQ(QoS::getReducedBitRate(c.rate, spec), c.reduced) << c.name;
    EXPECT_EQ(QoS::getImprovedBitRate(c.rate, spec), c.improved) << c.name;
    QoS::g_qosBitRateChangesEnabled.m_value.store(false);
    QoS::m_bitRateConstant.m_value.store(false);
}

INSTANTIATE_TEST_SUITE_P(
    QoSRules, BitRateRuleTest,
    ::testing::Values(
        // 0.88 of the rate, never below the 1680k floor at 1920x1080.
        BitRateCase{"above_floor", false, false, 4000 * K, static_cast<long long>(0.88 * 4000 * K), 4000 * K},
        BitRateCase{"below_floor", false, false, 1800 * K, 1680 * K, 1800 * K},
        // With changes on: 1.05 times the rate up to 1.33 x 6000k, also when the product passes it.
        BitRateCase{"improved", true, false, 4000 * K, static_cast<long long>(0.88 * 4000 * K),
                    static_cast<long long>(1.05 * 4000 * K)},
        BitRateCase{"at_ceiling", true, false, static_cast<long long>(1.33 * 6000 * K),
                    static_cast<long long>(0.88 * static_cast<long long>(1.33 * 6000 * K)),
                    static_cast<long long>(1.05 * static_cast<long long>(1.33 * 6000 * K))},
        BitRateCase{"above_ceiling", true, false, 9000 * K, static_cast<long long>(0.88 * 9000 * K),
                    static_cast<long long>(1.33 * 6000 * K)},
        BitRateCase{"constant", true, true, 4000 * K, 4000 * K, 4000 * K}));

TEST(QoSRules, ReductionByAFactorNeedsBitRateChanges)
{
    const VideoQualitySpec spec = sized(KivVideoStreamSpec(3, 0, 8), 1920, 1080);
    EXPECT_EQ(QoS::getReducedBitRateByFactor(8000 * K, spec, 0.5), 8000 * K);
    tessel_test::setVideoSetting(QoS::g_qosBitRateChangesEnabled, true);
    EXPECT_EQ(QoS::getReducedBitRateByFactor(8000 * K, spec, 0.5), 4000 * K);
    EXPECT_EQ(QoS::getReducedBitRateByFactor(2000 * K, spec, 0.5), 1680 * K);
    QoS::g_qosBitRateChangesEnabled.m_value.store(false);
}

TEST(QoSRules, ClientKindLimits)
{
    tessel_test::videoConfiguration();
    EXPECT_EQ(QoS::getToleratedClientBacklog(true), 4);
    EXPECT_EQ(QoS::getToleratedClientBacklog(false), 3);
    EXPECT_EQ(QoS::getInterframeMinInterval(true), 6);
    EXPECT_EQ(QoS::getInterframeMinInterval(false), 2);
    EXPECT_EQ(QoS::maxFrameRate(KivVideoStreamSpec(12, 0, 8)), 30u);
    EXPECT_EQ(QoS::minFrameRate(KivVideoStreamSpec(12, 0, 8)), 1u);
    // Compares two encodings with each other, so their common limit can change without touching
    // this line.
    EXPECT_EQ(QoS::maxFrameRate(KivVideoStreamSpec(6, 0, 8)), QoS::maxFrameRate(KivVideoStreamSpec(3, 0, 8)));
}
