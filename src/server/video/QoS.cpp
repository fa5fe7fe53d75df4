/*
 * Holds the server's quality-of-service settings with their defaults and bounds, and answers
 * questions from them: frame-rate limits, starting frame rates, bit-rate steps and frame-rate
 * increases for a given stream, output size and kind of client. configureInstance registers the
 * settings and then overwrites values that contradict one another. The query methods keep no state
 * and read the settings on each call, so they see those corrections. Frame-rate settings are
 * chosen by the family a stream spec falls into, bit-rate tables by a separate colour and encoding
 * test, and frame-rate increases by pixel count in one of two matrices.
 */
#include "QoS.h"

#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "VideoQualitySpec.h"
#include "VideoSourceTypes.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <cstdio>

namespace kiv {

namespace {

constexpr unsigned long long QOS = KIV_COMP_QOS;
// Passed as both bounds of a setting that has no range.
constexpr int NB = ConfigEntry::NO_BOUND;

// Selects which group of frame-rate settings applies to a stream. None stands for an encoding
// without settings of its own; the callers then use fixed values.
enum class Family
{
    None,
    H264,
    YUV444,
    TrulyLossless,
    VisuallyLossless
};

// The order of the tests matters. Encoding 9 is TrulyLossless whatever its colour format, and
// encoding 6 with colour format 6 must be caught before the general test for colour format 6.
// Encoding 5 with colour format 6 gives YUV444, with another format H264; encoding 7 gives None.
Family familyOf(const KivVideoStreamSpec& spec)
{
    if (spec.encoding > 6 && spec.encoding != 9)
        return Family::None;
    if (spec.encoding == 9)
        return Family::TrulyLossless;
    if (spec.encoding == 6 && spec.colorFormat == 6)
        return Family::VisuallyLossless;
    if (spec.colorFormat == 6)
        return Family::YUV444;
    return Family::H264;
}

// Chooses between the two sets of bit-rate tables, independently of familyOf: encoding 9 with
// colour format 6 uses the 4:4:4 tables, with another colour format the plain H.264 ones, although
// both are TrulyLossless for frame rates.
bool uses444Maps(KivColorFormat colour, KivVideoEncoding encoding)
{
    return colour == 6 && (encoding < 7 || encoding == 9);
}

std::string sixDecimals(double value)
{
    // snprintf cuts a longer text off and still terminates it, so a huge value cannot overrun the
    // buffer. 1.33 becomes "1.330000".
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Registers the setting before reading it, so the comparison sees the configured value. The
// overloads differ in how the numbers are written to the log.
void noticeIfChanged(ConfigIntValue& entry, const std::string& label)
{
    entry.registerValue(2, false, true, nullptr);
    if (entry.get() != entry.m_default.load())
        KivLogger::notice(label + std::to_string(entry.m_default.load()) + " -> " + std::to_string(entry.get()));
}

void noticeIfChanged(ConfigDoubleValue& entry, const std::string& label)
{
    entry.registerValue(2, false, true, nullptr);
    const double value = entry.get();
    // Written as a negated equality, so a value that is not a number counts as changed too.
    if (!(value == entry.m_default.load()))
        KivLogger::notice(label + sixDecimals(entry.m_default.load()) + " -> " + sixDecimals(value));
}

void noticeIfChanged(ConfigBitRateValue& entry, const std::string& label)
{
    entry.registerValue(2, false, false, nullptr);
    if (entry.get() != entry.m_default.load())
        KivLogger::notice(label + bitrateToString(entry.m_default.load(), false) + " -> " +
                          bitrateToString(entry.get(), false));
}

// Debug line of step 12: settings that differ from their defaults.
void debugIfChanged(ConfigIntValue& entry)
{
    if (entry.get() != entry.m_default.load())
        KIV_COMP_DEBUG(QOS, entry.m_key + " = " + std::to_string(entry.get()));
}

void debugIfChanged(ConfigDoubleValue& entry)
{
    if (!(entry.get() == entry.m_default.load()))
        KIV_COMP_DEBUG(QOS, entry.m_key + " = " + sixDecimals(entry.get()));
}

void debugIfOn(ConfigBoolValue& entry)
{
    if (entry.get())
        KIV_COMP_DEBUG(QOS, entry.m_key + " = true");
}

// Compares the table as a whole but prints its rate for 1280x720 only, as a sample. A table
// changed at another size alone is still reported, possibly with the familiar 1280x720 rate.
void debugIfChanged(ConfigBitRateMap& entry)
{
    if (entry.value() != entry.m_default.load())
        KIV_COMP_DEBUG(QOS, entry.m_key + " = " + bitrateToString(entry.getRate(1280, 720), false) + " @ 1280x720");
}

// Pointers to the settings of one client kind. interval[row] is the largest pixel count of a row,
// and band[row] holds the two frame-rate limits that split the row into three bands. value is
// indexed by band, not by row: value[0] belongs to the lowest band of each row.
struct IncreaseMatrix
{
    ConfigIntValue* interval[3];
    ConfigIntValue* value[3];
    ConfigIntValue* band[3][2];
};

// Gathers pointers rather than numbers, so a matrix built once still reads the current settings.
// The order of the entries must match the indices explained at IncreaseMatrix.
IncreaseMatrix matrixOf(bool webClient)
{
    if (webClient)
        return {{&QoS::m_frameRateIncreaseIntervalWebClient1, &QoS::m_frameRateIncreaseIntervalWebClient2,
                 &QoS::m_frameRateIncreaseIntervalWebClient3},
                {&QoS::m_frameRateIncreaseValueWebClient1, &QoS::m_frameRateIncreaseValueWebClient2,
                 &QoS::m_frameRateIncreaseValueWebClient3},
                {{&QoS::m_frameRateIncreaseFrameRateWebClient11, &QoS::m_frameRateIncreaseFrameRateWebClient12},
                 {&QoS::m_frameRateIncreaseFrameRateWebClient21, &QoS::m_frameRateIncreaseFrameRateWebClient22},
                 {&QoS::m_frameRateIncreaseFrameRateWebClient31, &QoS::m_frameRateIncreaseFrameRateWebClient32}}};
    return {{&QoS::m_frameRateIncreaseIntervalNativeClient1, &QoS::m_frameRateIncreaseIntervalNativeClient2,
             &QoS::m_frameRateIncreaseIntervalNativeClient3},
            {&QoS::m_frameRateIncreaseValueNativeClient1, &QoS::m_frameRateIncreaseValueNativeClient2,
             &QoS::m_frameRateIncreaseValueNativeClient3},
            {{&QoS::m_frameRateIncreaseFrameRateNativeClient11, &QoS::m_frameRateIncreaseFrameRateNativeClient12},
             {&QoS::m_frameRateIncreaseFrameRateNativeClient21, &QoS::m_frameRateIncreaseFrameRateNativeClient22},
             {&QoS::m_frameRateIncreaseFrameRateNativeClient31, &QoS::m_frameRateIncreaseFrameRateNativeClient32}}};
}

// Registers a matrix and tells whether any entry but the row-1 band limits
// differs from its default.
bool registerMatrix(bool webClient)
{
    const IncreaseMatrix m = matrixOf(webClient);
    bool changed = false;
    for (int row = 0; row < 3; ++row)
    {
        // Here the row number merely walks through value, which has three entries as well. There
        // is no early exit once a change is found, since all twelve entries have to be registered.
        for (ConfigIntValue* entry : {m.interval[row], m.value[row], m.band[row][0], m.band[row][1]})
        {
            entry->registerValue(2, false, true, nullptr);
            // The result is dropped; the call comes before the look at m_isDefault below.
            entry->get();
            if (row > 0 || (entry != m.band[0][0] && entry != m.band[0][1]))
                changed = changed || !entry->m_isDefault.load();
        }
    }
    return changed;
}

// Row 0-based index of the matrix row for a pixel count; -1 above the last row.
int matrixRow(const IncreaseMatrix& m, unsigned int pixels)
{
    // Takes the first row that is large enough, so the pixel limits have to rise from row to row.
    // With the web defaults 1920x1080 (2073600 pixels) is row 0, 2560x1440 (3686400) row 1,
    // 3840x2160 (8294400) row 2, and one pixel more gives -1.
    for (int row = 0; row < 3; ++row)
    {
        if (static_cast<unsigned int>(m.interval[row]->get()) >= pixels)
            return row;
    }
    return -1;
}

unsigned int pixelCount(const VideoQualitySpec& vqs)
{
    // Both factors are converted before multiplying, so the product is computed unsigned, like the
    // limits it is compared with.
    return static_cast<unsigned int>(vqs.m_outputWidth) * static_cast<unsigned int>(vqs.m_outputHeight);
}

// Cuts towards zero, so a computed rate is rounded down and not to the nearest value.
long long truncated(double value)
{
    return static_cast<long long>(value);
}

} // namespace

// The settings below are constructed with their key and default and, for numbers, the lower and
// upper bound. They exist from program start, but configureInstance is what registers them.
ConfigBoolValue QoS::g_qosAllowAutoThrottle("Server.QoS.AutoThrottle.Enabled", true, 6, QOS);
ConfigBoolValue QoS::g_qosEnabled("Server.QoS.Enabled", true, 6, QOS);
ConfigBoolValue QoS::g_qosDebugEnabled("Server.QoS.Debug", false, 6, QOS);
ConfigIntValue QoS::g_qosClientPollInterval("Server.QoS.PollClientStatsInterval", 1000, 200, 60000, 6, QOS);
ConfigIntValue QoS::g_qosClientStableInterval("Server.QoS.Internal.ClientStableInterval", 2, 1, 36, 1, QOS);
ConfigIntValue QoS::g_qosClientStableIntervalLossless("Server.QoS.Internal.ClientStableIntervalLossless", 18, 1, 36, 1,
                                                      QOS);
ConfigIntValue QoS::g_qosMultiUserStableInterval("Server.QoS.Internal.MultiUserStableInterval", 4, 1, 36, 1, QOS);
ConfigIntValue QoS::g_qosMultiUserHoldDownInterval("Server.QoS.Internal.MultiUserHoldDownInterval", 12, 1, 36, 1, QOS);
ConfigIntValue QoS::g_qosVideoSourceStableInterval("Server.QoS.VideoSourceUpdateInterval", 4, 1, 36, 6, QOS);
ConfigIntValue QoS::g_qosIgnoreBadState("Server.QoS.Internal.IgnoreBadState", 5, 1, 36, 1, QOS);
ConfigDoubleValue QoS::g_qosMaxFrameBacklogFactor("Server.QoS.Internal.MaxBacklog", 3.0, 0.1, 10.0, 1, QOS);

ConfigBitRateValue QoS::g_qosMaxOutBitRate("Server.QoS.MaxBitRate", "100g", 2, QOS);
// Quality follows the H.264 quantizer scale from 0 to 51, on which a larger number means a worse
// picture. The minimum quality is therefore the numerically larger limit: by default 51 is the
// worst and 1 the best allowed, with 18 between them.
ConfigIntValue QoS::m_minQoSQuality("Server.Video.MinQuality", 51, 0, 51, 2, QOS);
ConfigIntValue QoS::m_maxQoSQuality("Server.Video.MaxQuality", 1, 0, 51, 2, QOS);
ConfigIntValue QoS::m_defaultQuality("Server.Video.Quality", 18, 0, 51, 2, QOS);
ConfigBoolValue QoS::m_bitRateConstant("Server.QoS.ConstantBitRate.Enabled", false, 6, QOS);
ConfigIntValue QoS::g_bandwidthAvgWindowST("Server.QoS.BandwidthAvgWindow", 4, 1, 32, 6, QOS);
ConfigIntValue QoS::g_bandwidthAvgWindowLT("Server.QoS.BandwidthAvgWindowLT", 20, 2, 128, 6, QOS);
ConfigBitRateValue QoS::g_maxFrameBufferBytes("Server.QoS.MaxBytesBuffered", "16m", 6, QOS);
ConfigDoubleValue QoS::m_peakFromAvgBitRateFactor("Server.Video.AvgToPeakBitRateFactor", 1.0, 1.0, 3.0, 6, QOS);
// Off by default, which makes getImprovedBitRate and getReducedBitRateByFactor return the rate
// they are given.
ConfigBoolValue QoS::g_qosBitRateChangesEnabled("Server.QoS.Internal.BitRateChangesEnabled", false, 1, QOS);
ConfigDoubleValue QoS::g_qosMaxBitRateIncreaseFactor("Server.QoS.Internal.MaxBitRateIncreaseFactor", 1.33, 1.0, 2.0, 1,
                                                     QOS);
ConfigDoubleValue QoS::g_qosFrameRateReduce("Server.QoS.Internal.FrameRateReduce", 0.75, 0.5, 1.5, 1, QOS);
ConfigDoubleValue QoS::g_qosFrameRateImprove("Server.QoS.Internal.FrameRateImprove", 1.2, 1.01, 2.0, 1, QOS);
ConfigDoubleValue QoS::g_qosBitRateReduce("Server.QoS.Internal.BitRateReduce", 0.88, 0.1, 1.0, 1, QOS);
ConfigDoubleValue QoS::g_qosBitRateImprove("Server.QoS.Internal.BitRateImprove", 1.05, 1.01, 2.0, 1, QOS);
ConfigDoubleValue QoS::g_upperLimitSendQueueBacklog("Server.QoS.UpperSendQueueBacklog", 2.0, 0.1, 2.0, 1, QOS);
ConfigDoubleValue QoS::g_lowerLimitSendQueueBacklog("Server.QoS.LowerSendQueueBacklog", 0.2, 0.1, 2.0, 1, QOS);

ConfigIntValue QoS::g_clientResponseInterval("Server.Timeouts.ClientResponseInterval", 8000, 1000, 60000, 6, QOS);
ConfigIntValue QoS::g_clientDeadInterval("Server.Timeouts.ClientDeadInterval", 36000, 1000, 60000, 6, QOS);
ConfigIntValue QoS::g_toleratedClientBacklog("Server.QoS.Internal.ToleratedBacklog", 3, 1, 12, 1, QOS);
ConfigIntValue QoS::g_toleratedClientBacklogWebClient("Server.QoS.Internal.ToleratedBacklogWebClient", 4, 1, 12, 1,
                                                      QOS);
ConfigIntValue QoS::g_interframeMinInterval("Server.QoS.Internal.InterFrameInterval", 2, 0, 1000, 1, QOS);
ConfigIntValue QoS::g_interframeMinIntervalWebClient("Server.QoS.Internal.InterFrameIntervalWebClient", 6, 0, 1000, 1,
                                                     QOS);
ConfigIntValue QoS::g_maxSingleThreadDecodePercentage("Server.QoS.Internal.MaxEncodingTimePercentage", 60, 0, 100, 1,
                                                      QOS);
ConfigDoubleValue QoS::g_interframeProcVariance("Server.QoS.Internal.InterFrameIntervalVariance", 0.33, 0.0, 1.0, 1,
                                                QOS);
ConfigDoubleValue QoS::g_interframeProcFactor("Server.QoS.Internal.InterFrameProcFactor", 0.05, -42.0, -42.0, 1, QOS);

// A bit-rate table is written as size=rate pairs. Its methods are asked with an output width and
// height, so one setting serves all resolutions.
ConfigBitRateMap QoS::m_defaultMinBitRateH264("Server.Video.Encoding.H264.MinBitRate", "1280x720=840k,1920x1080=1680k",
                                              false, 2, QOS);
ConfigBitRateMap QoS::m_defaultAvgBitRateH264("Server.Video.Encoding.H264.AvgBitRate", "1280x720=3000k,1920x1080=6000k",
                                              false, 2, QOS);
ConfigIntValue QoS::m_startFrameRateH264("Server.Video.Encoding.H264.StartFrameRate", 24, 1, 90, 2, QOS);
ConfigIntValue QoS::m_minFrameRateH264("Server.Video.Encoding.H264.MinFrameRate", 1, 1, 90, 2, QOS);
ConfigIntValue QoS::m_maxFrameRateH264("Server.Video.Encoding.H264.MaxFrameRate", 30, 1, 90, 2, QOS);
ConfigBitRateMap QoS::m_defaultMinBitRateH264YUV444("Server.Video.Encoding.H264YUV444.MinBitRate",
                                                    "1280x720=1250k,1920x1080=2500k", false, 2, QOS);
ConfigBitRateMap QoS::m_defaultAvgBitRateH264YUV444("Server.Video.Encoding.H264YUV444.AvgBitRate",
                                                    "1280x720=3750k,1920x1080=7500k", false, 2, QOS);
ConfigIntValue QoS::m_startFrameRateH264YUV444("Server.Video.Encoding.H264YUV444.StartFrameRate", 18, 1, 90, 2, QOS);
ConfigIntValue QoS::m_minFrameRateH264YUV444("Server.Video.Encoding.H264YUV444.MinFrameRate", 1, 1, 90, 2, QOS);
ConfigIntValue QoS::m_maxFrameRateH264YUV444("Server.Video.Encoding.H264YUV444.MaxFrameRate", 30, 1, 90, 2, QOS);
ConfigIntValue QoS::m_startFrameRateH264TrulyLossless("Server.Video.Encoding.H264Lossless.StartFrameRate", 10, 1, 90, 2,
                                                      QOS);
ConfigIntValue QoS::m_minFrameRateH264TrulyLossless("Server.Video.Encoding.H264Lossless.MinFrameRate", 1, 1, 90, 2,
                                                    QOS);
ConfigIntValue QoS::m_maxFrameRateH264TrulyLossless("Server.Video.Encoding.H264Lossless.MaxFrameRate", 30, 1, 90, 2,
                                                    QOS);
ConfigIntValue QoS::m_startFrameRateH264VisuallyLossless("Server.Video.Encoding.H264VisuallyLossless.StartFrameRate",
                                                         10, 1, 90, 2, QOS);
ConfigIntValue QoS::m_minFrameRateH264VisuallyLossless("Server.Video.Encoding.H264VisuallyLossless.MinFrameRate", 1, 1,
                                                       90, 2, QOS);
ConfigIntValue QoS::m_maxFrameRateH264VisuallyLossless("Server.Video.Encoding.H264VisuallyLossless.MaxFrameRate", 30, 1,
                                                       90, 2, QOS);
ConfigIntValue QoS::m_crfH264VisuallyLossless("Server.Video.Encoding.H264VisuallyLossless.CRF", 12, 0, 51, 2, QOS);

// Declares one matrix setting; it only shortens the 24 definitions below and is undefined after
// them.
#define KIV_QOS_MATRIX_ENTRY(member, key, def, lo, hi) ConfigIntValue QoS::member(key, def, lo, hi, 1, QOS)
// The web rows end at the pixel counts of 1920x1080, 2560x1440 and 3840x2160. startFrameRate has
// the same three numbers written into its code, so changing these settings does not move its
// steps.
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalWebClient1, "Server.QoS.Internal.WebClient.IncInterval1", 2073600, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalWebClient2, "Server.QoS.Internal.WebClient.IncInterval2", 3686400, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalWebClient3, "Server.QoS.Internal.WebClient.IncInterval3", 8294400, NB,
                     NB);
// The three values belong to the frame-rate bands from low to high and hold for each row: 0, then
// 6, then 4.
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueWebClient1, "Server.QoS.Internal.WebClient.IncValue1", 0, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueWebClient2, "Server.QoS.Internal.WebClient.IncValue2", 6, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueWebClient3, "Server.QoS.Internal.WebClient.IncValue3", 4, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient11, "Server.QoS.Internal.WebClient.IncFrameRate11", 24, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient12, "Server.QoS.Internal.WebClient.IncFrameRate12", 36, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient21, "Server.QoS.Internal.WebClient.IncFrameRate21", 12, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient22, "Server.QoS.Internal.WebClient.IncFrameRate22", 24, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient31, "Server.QoS.Internal.WebClient.IncFrameRate31", 6, NB,
                     NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateWebClient32, "Server.QoS.Internal.WebClient.IncFrameRate32", 12, NB,
                     NB);
// The native rows reach further than the web ones: 3840x2160, 5120x2880 and 7680x4320 pixels.
// Their frame-rate limits are higher as well and, unlike those of the web client, bounded to 1 to
// 240.
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalNativeClient1, "Server.QoS.Internal.NativeClient.IncInterval1", 8294400,
                     NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalNativeClient2, "Server.QoS.Internal.NativeClient.IncInterval2",
                     14745600, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseIntervalNativeClient3, "Server.QoS.Internal.NativeClient.IncInterval3",
                     33177600, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueNativeClient1, "Server.QoS.Internal.NativeClient.IncValue1", 0, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueNativeClient2, "Server.QoS.Internal.NativeClient.IncValue2", 12, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseValueNativeClient3, "Server.QoS.Internal.NativeClient.IncValue3", 6, NB, NB);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient11, "Server.QoS.Internal.NativeClient.IncFrameRate11", 60,
                     1, 240);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient12, "Server.QoS.Internal.NativeClient.IncFrameRate12", 120,
                     1, 240);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient21, "Server.QoS.Internal.NativeClient.IncFrameRate21", 48,
                     1, 240);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient22, "Server.QoS.Internal.NativeClient.IncFrameRate22", 60,
                     1, 240);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient31, "Server.QoS.Internal.NativeClient.IncFrameRate31", 30,
                     1, 240);
KIV_QOS_MATRIX_ENTRY(m_frameRateIncreaseFrameRateNativeClient32, "Server.QoS.Internal.NativeClient.IncFrameRate32", 48,
                     1, 240);
#undef KIV_QOS_MATRIX_ENTRY

// Registers and reports first, corrects afterwards. The corrections read several settings at once
// and write straight into m_value, so the settings they compare have to be registered by then.
void QoS::configureInstance()
{
    g_qosAllowAutoThrottle.registerValue(2, false, true, nullptr);
    if (!g_qosAllowAutoThrottle.get())
        KivLogger::notice("Auto-Throttling disabled");
    g_qosEnabled.registerValue(2, true, false, nullptr);
    if (!g_qosEnabled.get())
        KivLogger::notice(std::string("QoS Enabled = ") + "false");
    g_qosDebugEnabled.registerValue(2, false, true, nullptr);

    noticeIfChanged(g_qosClientPollInterval, "Client Poll Interval changed: ");
    noticeIfChanged(g_qosClientStableInterval, "Client stable interval changed: ");
    noticeIfChanged(g_qosClientStableIntervalLossless, "Client stable interval lossless changed: ");
    noticeIfChanged(g_qosMultiUserStableInterval, "Multiuser stable interval changed: ");
    noticeIfChanged(g_qosMultiUserHoldDownInterval, "Multiuser holddown interval changed: ");
    noticeIfChanged(g_qosVideoSourceStableInterval, "VideoSource stable interval changed: ");
    noticeIfChanged(g_qosIgnoreBadState, "Ignore bad state interval changed: ");
    noticeIfChanged(g_qosMaxFrameBacklogFactor, "Max backlog changed: ");
    noticeIfChanged(g_qosMaxOutBitRate, "Max outlink bandwidth changed: ");
    noticeIfChanged(g_upperLimitSendQueueBacklog, "Upper average send queue limit changed: ");
    noticeIfChanged(g_lowerLimitSendQueueBacklog, "Lower average send queue limit changed: ");

    for (ConfigIntValue* entry : {&m_startFrameRateH264, &m_startFrameRateH264YUV444,
                                  &m_startFrameRateH264TrulyLossless, &m_startFrameRateH264VisuallyLossless})
        entry->registerValue(2, false, false, nullptr);
    for (ConfigIntValue* entry : {&m_minFrameRateH264, &m_minFrameRateH264YUV444, &m_minFrameRateH264TrulyLossless,
                                  &m_minFrameRateH264VisuallyLossless})
        entry->registerValue(2, false, true, nullptr);
    m_maxFrameRateH264.registerValue(1, false, true, nullptr);
    for (ConfigIntValue* entry :
         {&m_maxFrameRateH264YUV444, &m_maxFrameRateH264TrulyLossless, &m_maxFrameRateH264VisuallyLossless})
        entry->registerValue(2, false, true, nullptr);

    m_crfH264VisuallyLossless.registerValue(2, false, true, nullptr);
    // Compared with the number 12, not with m_default: if the default in the definition changes,
    // this test and its text have to change too.
    if (m_crfH264VisuallyLossless.get() != 12)
        KivLogger::notice(std::string("H264 VisuallyLossless crf value changed from ") + "12" + " to " +
                          std::to_string(m_crfH264VisuallyLossless.get()));

    for (ConfigIntValue* entry :
         {&m_minQoSQuality, &m_maxQoSQuality, &m_defaultQuality, &g_bandwidthAvgWindowST, &g_bandwidthAvgWindowLT})
        entry->registerValue(2, false, true, nullptr);
    g_maxFrameBufferBytes.registerValue(2, false, true, nullptr);

    // Brings the default quality between the limits, even if these are configured the wrong way
    // round. With minimum 10, maximum 40 and default 18, the first test gives 10 and the second
    // 40; the swap further down makes 40 the minimum, so the default still lies within the range.
    if (m_defaultQuality.get() > m_minQoSQuality.get())
        m_defaultQuality.m_value.store(m_minQoSQuality.get());
    if (m_defaultQuality.get() < m_maxQoSQuality.get())
        m_defaultQuality.m_value.store(m_maxQoSQuality.get());
    // Logged after the clamping, so the line shows the value in force, and it also appears when
    // only the clamping changed it.
    debugIfChanged(m_defaultQuality);

    m_bitRateConstant.registerValue(2, false, true, nullptr);
    debugIfOn(m_bitRateConstant);

    m_defaultAvgBitRateH264.registerValue(1, false, true, nullptr);
    m_defaultMinBitRateH264.registerValue(2, false, true, nullptr);
    m_defaultAvgBitRateH264YUV444.registerValue(2, false, true, nullptr);
    m_defaultMinBitRateH264YUV444.registerValue(2, false, true, nullptr);
    for (ConfigBitRateMap* map : {&m_defaultAvgBitRateH264, &m_defaultMinBitRateH264, &m_defaultAvgBitRateH264YUV444,
                                  &m_defaultMinBitRateH264YUV444})
        debugIfChanged(*map);

    for (ConfigDoubleValue* entry : {&m_peakFromAvgBitRateFactor, &g_qosMaxBitRateIncreaseFactor, &g_qosFrameRateReduce,
                                     &g_qosFrameRateImprove, &g_qosBitRateReduce})
    {
        entry->registerValue(2, false, true, nullptr);
        debugIfChanged(*entry);
    }
    g_qosBitRateChangesEnabled.registerValue(2, false, true, nullptr);
    debugIfOn(g_qosBitRateChangesEnabled);
    g_qosBitRateImprove.registerValue(2, false, true, nullptr);
    debugIfChanged(g_qosBitRateImprove);
    g_clientResponseInterval.registerValue(2, false, true, nullptr);
    debugIfChanged(g_clientResponseInterval);
    for (ConfigIntValue* entry :
         {&g_clientDeadInterval, &g_toleratedClientBacklog, &g_toleratedClientBacklogWebClient,
          &g_interframeMinInterval, &g_interframeMinIntervalWebClient, &g_maxSingleThreadDecodePercentage})
    {
        entry->registerValue(2, false, false, nullptr);
        debugIfChanged(*entry);
    }
    for (ConfigDoubleValue* entry : {&g_interframeProcVariance, &g_interframeProcFactor})
    {
        entry->registerValue(2, false, false, nullptr);
        debugIfChanged(*entry);
    }

    // Placed after the registration of the rates, which it reads and may overwrite. The name
    // passed in appears only in the warnings.
    checkFrameRateParameter(m_minFrameRateH264, m_startFrameRateH264, m_maxFrameRateH264, "H264");
    checkFrameRateParameter(m_minFrameRateH264YUV444, m_startFrameRateH264YUV444, m_maxFrameRateH264YUV444,
                            "H264 (lossless, yuv444)");
    checkFrameRateParameter(m_minFrameRateH264TrulyLossless, m_startFrameRateH264TrulyLossless,
                            m_maxFrameRateH264TrulyLossless, "H264 (lossless, rgb)");

    // Since a larger number is a worse picture, the minimum must not be numerically below the
    // maximum. Equal values pass and fix the quality to one number.
    if (m_minQoSQuality.get() < m_maxQoSQuality.get())
    {
        // Both values are copied before either is stored; otherwise the second store would write
        // back the number that the first had just set.
        const int minimum = m_minQoSQuality.get();
        const int maximum = m_maxQoSQuality.get();
        KivLogger::warning("Min quality (" + std::to_string(minimum) + ") must be less than Max quality (" +
                           std::to_string(maximum) + ").  Swapping values.");
        m_minQoSQuality.m_value.store(maximum);
        m_maxQoSQuality.m_value.store(minimum);
    }
    // Comes after the swap, so it tests the limit that will really serve as the worst quality.
    if (m_minQoSQuality.get() > 51)
    {
        KivLogger::warning("Min quality (" + std::to_string(m_minQoSQuality.get()) +
                           ") must be <= 51.  Defaulting to 51.");
        m_minQoSQuality.m_value.store(51);
    }
    if (m_maxQoSQuality.get() < 0)
    {
        KivLogger::warning("Max quality (" + std::to_string(m_maxQoSQuality.get()) +
                           ") must be >= 0.  Defaulting to 0.");
        m_maxQoSQuality.m_value.store(0);
    }

    // The matrix is registered in any case, but written to the log only when an entry differs from
    // its default.
    if (registerMatrix(true))
        logFrameRateIncreaseMaxtrix(true);
    if (registerMatrix(false))
        logFrameRateIncreaseMaxtrix(false);
}

// Enforces min <= start <= max. The maximum is corrected first, then the start against it, then
// the minimum against the start, so one lowered limit carries through: minimum 35, start 40 and
// maximum 30 end as 30, 30 and 30. In another order a later correction could break an earlier one.
void QoS::checkFrameRateParameter(ConfigIntValue& min, ConfigIntValue& start, ConfigIntValue& max, std::string name)
{
    const bool streamSource = getConfigVideoSourceType() == VideoSourceTypes::StreamVideoSourceString;
    if (streamSource && max.get() > 90)
    {
        KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
        // The warning appears only if the key is present in the configuration, so nobody is warned
        // about a value they did not set. The value is lowered either way, also when there is no
        // base configuration.
        if (base != nullptr && base->m_config.has(KivBaseConfig::configLookupKey(max.m_key)))
            KivLogger::warning("Max " + name + " FrameRate (" + std::to_string(max.get()) +
                               ") is unsupported for stream videosource. Setting value to " + "90" + ".");
        max.m_value.store(90);
    }
    else if (max.get() > s_iMaxFrameRate)
    {
        KivLogger::warning("Max " + name + " FrameRate (" + std::to_string(max.get()) +
                           ") is too high. Setting value to " + std::to_string(s_iMaxFrameRate) + ".");
        max.m_value.store(s_iMaxFrameRate);
    }
    // Equal rates are fine. The start follows the maximum and not the other way round, because the
    // maximum is the limit that must hold.
    if (start.get() > max.get())
    {
        KivLogger::warning("Start " + name + " FrameRate (" + std::to_string(start.get()) +
                           ") can't be greater than Max FrameRate. Setting value to Max FrameRate (" +
                           std::to_string(max.get()) + ").");
        start.m_value.store(max.get());
    }
    if (min.get() > start.get())
    {
        KivLogger::warning("Min " + name + " FrameRate (" + std::to_string(min.get()) +
                           ") can't be greater than Start FrameRate.  Setting value to Start FrameRate (" +
                           std::to_string(start.get()) + ").");
        min.m_value.store(start.get());
    }
}

void QoS::logFrameRateIncreaseMaxtrix(bool webClient)
{
    // Leaves before any text is built, as the loop below formats nine lines.
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    const std::string p = webClient ? "FR Impr. (WebClient): " : "FR Impr. (NativeClient): ";
    const IncreaseMatrix m = matrixOf(webClient);
    // Read once outside the loop because the increase depends on the band alone; the pixel limit
    // and the two frame-rate limits change with the row.
    const std::string v1 = std::to_string(m.value[0]->get());
    const std::string v2 = std::to_string(m.value[1]->get());
    const std::string v3 = std::to_string(m.value[2]->get());
    for (int row = 0; row < 3; ++row)
    {
        const std::string n = std::to_string(m.interval[row]->get());
        const std::string l1 = std::to_string(m.band[row][0]->get());
        const std::string l2 = std::to_string(m.band[row][1]->get());
        KivLogger::debug(p + n + "     FR < " + l1 + " = " + v1);
        KivLogger::debug(p + n + " " + l1 + " < FR < " + l2 + "  = " + v2);
        KivLogger::debug(p + n + "      " + l2 + " < FR = " + v3);
    }
}

// A family without settings gets 1, the same number as the default minimum of the other families.
unsigned int QoS::minFrameRate(KivVideoStreamSpec spec)
{
    switch (familyOf(spec))
    {
    case Family::TrulyLossless:
        return static_cast<unsigned int>(m_minFrameRateH264TrulyLossless.get());
    case Family::VisuallyLossless:
        return static_cast<unsigned int>(m_minFrameRateH264VisuallyLossless.get());
    case Family::YUV444:
        return static_cast<unsigned int>(m_minFrameRateH264YUV444.get());
    case Family::H264:
        return static_cast<unsigned int>(m_minFrameRateH264.get());
    default:
        return 1;
    }
}

// Works like minFrameRate. The fallback of 30 equals the default maximum of the families and does
// not follow their configured values.
unsigned int QoS::maxFrameRate(KivVideoStreamSpec spec)
{
    switch (familyOf(spec))
    {
    case Family::TrulyLossless:
        return static_cast<unsigned int>(m_maxFrameRateH264TrulyLossless.get());
    case Family::VisuallyLossless:
        return static_cast<unsigned int>(m_maxFrameRateH264VisuallyLossless.get());
    case Family::YUV444:
        return static_cast<unsigned int>(m_maxFrameRateH264YUV444.get());
    case Family::H264:
        return static_cast<unsigned int>(m_maxFrameRateH264.get());
    default:
        return 30;
    }
}

// Takes the starting rate of the stream's family and, for web clients, divides it by a factor that
// grows with the picture. With defaults an H.264 web stream starts at 24 frames a second up to
// 1920x1080, at 16 for 2560x1440, at 12 for 3840x2160 and at 8 above that. Native clients get the
// full rate at any size.
int QoS::startFrameRate(const VideoQualitySpec& vqs, bool webClient)
{
    double divisor = 1.0;
    if (webClient)
    {
        const unsigned int pixels = pixelCount(vqs);
        // Each limit belongs to the smaller step: exactly 2073600 pixels still divides by 1.
        if (pixels <= 2073600U)
            divisor = 1.0;
        else if (pixels <= 3686400U)
            divisor = 1.5;
        else if (pixels <= 8294400U)
            divisor = 2.0;
        else
            divisor = 3.0;
    }
    int base = 24;
    switch (familyOf(vqs.m_streamSpec))
    {
    case Family::TrulyLossless:
        base = m_startFrameRateH264TrulyLossless.get();
        break;
    case Family::VisuallyLossless:
        base = m_startFrameRateH264VisuallyLossless.get();
        break;
    case Family::YUV444:
        base = m_startFrameRateH264YUV444.get();
        break;
    case Family::H264:
        base = m_startFrameRateH264.get();
        break;
    default:
        // Not fatal: the base stays 24 and the web divisor still applies, so the caller gets a
        // usable rate for an encoding without settings.
        KivLogger::critical("Unsuppported encoding format in QoS::startFrameRate() '" +
                            vqs.m_streamSpec.toString(false) + "'");
        break;
    }
    // The fraction is cut off: a lossless web stream at 2560x1440 starts at 10 / 1.5 = 6.67, so 6.
    return static_cast<int>(static_cast<double>(base) / divisor);
}

ConfigBitRateMap& QoS::defaultMinBitRate(const KivVideoStreamSpec& spec)
{
    return defaultMinBitRate(spec.colorFormat, spec.encoding);
}

ConfigBitRateMap& QoS::defaultMinBitRate(KivColorFormat colour, KivVideoEncoding encoding)
{
    ConfigBitRateMap& map = uses444Maps(colour, encoding) ? m_defaultMinBitRateH264YUV444 : m_defaultMinBitRateH264;
    // The table's points exist once its text was loaded.
    map.get();
    return map;
}

ConfigBitRateMap& QoS::defaultAvgBitRate(KivVideoStreamSpec spec)
{
    return defaultAvgBitRate(spec.colorFormat, spec.encoding);
}

ConfigBitRateMap& QoS::defaultAvgBitRate(KivColorFormat colour, KivVideoEncoding encoding)
{
    // Same choice as in defaultMinBitRate, so floor and average of a stream come from matching
    // tables. The get below loads the table before it is used.
    ConfigBitRateMap& map = uses444Maps(colour, encoding) ? m_defaultAvgBitRateH264YUV444 : m_defaultAvgBitRateH264;
    map.get();
    return map;
}

// Lowers a rate by one step, but not below the minimum for the output size. With defaults at
// 1280x720, 3000k becomes 2640k, while 900k would give 792k and so becomes 840k. A rate that is
// already under the minimum is raised to it. Only the constant bit rate setting turns this off.
long long QoS::getReducedBitRate(long long bitRate, const VideoQualitySpec& vqs)
{
    if (m_bitRateConstant.get())
        return bitRate;
    const long long reduced = truncated(g_qosBitRateReduce.get() * static_cast<double>(bitRate));
    const long long floor = defaultMinBitRate(vqs.m_streamSpec)
                                .getRate(static_cast<unsigned long long>(vqs.m_outputWidth),
                                         static_cast<unsigned long long>(vqs.m_outputHeight));
    return reduced > floor ? reduced : floor;
}

// Like getReducedBitRate, but with the caller's factor, and active only if bit-rate changes are
// enabled. At 1280x720 a factor of 0.5 takes 3000k to 1500k and 1200k to the minimum of 840k
// instead of 600k.
long long QoS::getReducedBitRateByFactor(long long bitRate, const VideoQualitySpec& vqs, double factor)
{
    if (m_bitRateConstant.get() || !g_qosBitRateChangesEnabled.get())
        return bitRate;
    const long long reduced = truncated(static_cast<double>(bitRate) * factor);
    const long long floor = defaultMinBitRate(vqs.m_streamSpec)
                                .getRate(static_cast<unsigned long long>(vqs.m_outputWidth),
                                         static_cast<unsigned long long>(vqs.m_outputHeight));
    return reduced > floor ? reduced : floor;
}

// Raises a rate by one step, provided bit-rate changes are enabled and the rate is not held
// constant. With defaults 2000k becomes 2100k.
long long QoS::getImprovedBitRate(long long bitRate, const VideoQualitySpec& vqs)
{
    if (m_bitRateConstant.get() || !g_qosBitRateChangesEnabled.get())
        return bitRate;
    // The ceiling is derived from the average for the output size: 1.33 times 3000k is 3990k at
    // 1280x720. A rate that lies above it, say 5000k, is brought down to it instead of being
    // raised.
    const long long ceiling =
        truncated(g_qosMaxBitRateIncreaseFactor.get() *
                  static_cast<double>(defaultAvgBitRate(vqs.m_streamSpec)
                                          .getRate(static_cast<unsigned long long>(vqs.m_outputWidth),
                                                   static_cast<unsigned long long>(vqs.m_outputHeight))));
    if (ceiling < bitRate)
        return ceiling;
    return truncated(g_qosBitRateImprove.get() * static_cast<double>(bitRate));
}

// Finds the row by pixel count and the band by frame rate, then returns that band's increase. For
// a web client at 1920x1080 the defaults give 0 up to 24 frames a second, 6 up to 36 and 4 beyond.
// A native client at that size gets 0 up to 60, 12 up to 120 and 6 beyond.
unsigned int QoS::getFrameRateIncreaseValue(unsigned int frameRate, const VideoQualitySpec& vqs, bool webClient)
{
    const IncreaseMatrix m = matrixOf(webClient);
    const int row = matrixRow(m, pixelCount(vqs));
    // A picture larger than the last row has no frame-rate limits to compare with, so it gets the
    // increase of the highest band at any frame rate.
    if (row < 0)
        return static_cast<unsigned int>(m.value[2]->get());
    if (frameRate <= static_cast<unsigned int>(m.band[row][0]->get()))
        return static_cast<unsigned int>(m.value[0]->get());
    if (frameRate <= static_cast<unsigned int>(m.band[row][1]->get()))
        return static_cast<unsigned int>(m.value[1]->get());
    return static_cast<unsigned int>(m.value[2]->get());
}

// Returns the next band limit above the given frame rate, or 0 when there is none, which includes
// pictures beyond the last row. For a web client at 1920x1080, 20 gives 24, 30 gives 36 and 40
// gives 0.
unsigned int QoS::getFrameRateIncreaseNextFrameRateInterval(unsigned int frameRate, const VideoQualitySpec& vqs,
                                                            bool webClient)
{
    const IncreaseMatrix m = matrixOf(webClient);
    const int row = matrixRow(m, pixelCount(vqs));
    if (row < 0)
        return 0;
    const auto lower = static_cast<unsigned int>(m.band[row][0]->get());
    const auto middle = static_cast<unsigned int>(m.band[row][1]->get());
    // The comparison is strict, so a result other than 0 always lies above the given rate: exactly
    // 24 leads to 36, although getFrameRateIncreaseValue still counts 24 in the lower band.
    if (frameRate < lower)
        return lower;
    if (frameRate < middle)
        return middle;
    return 0;
}

// Web clients have a setting of their own, by default 4 against 3 for native ones.
int QoS::getToleratedClientBacklog(bool webClient)
{
    return webClient ? g_toleratedClientBacklogWebClient.get() : g_toleratedClientBacklog.get();
}

int QoS::getInterframeMinInterval(bool webClient)
{
    return webClient ? g_interframeMinIntervalWebClient.get() : g_interframeMinInterval.get();
}

// The stream spec is not looked at: one setting serves all streams, and checking that a stream is
// visually lossless is left to the caller.
int QoS::getVisuallyLosslessCRF(KivVideoStreamSpec)
{
    return m_crfH264VisuallyLossless.get();
}

// Broader than the two lossless families: encoding 24 counts here, while familyOf puts it under
// None, so its frame-rate limits are the fixed 1 and 30. Encoding 6 counts only with colour format
// 6.
bool QoS::isLosslessFamily(const KivVideoStreamSpec& spec)
{
    return spec.encoding == 9 || spec.encoding == 24 || (spec.encoding == 6 && spec.colorFormat == 6);
}

} // namespace kiv
