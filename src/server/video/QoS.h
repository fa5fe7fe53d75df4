/*
 * Gathers process-wide streaming settings as static objects, together with stateless functions
 * that turn a stream's format, its quality spec and the client kind into limits, start values and
 * steps. Control begins with configureInstance, which has to finish before other threads start,
 * because it may rewrite settings that the rules later read without any locking declared here.
 * After that, callers pass their current frame rate or bit rate into a rule and keep the result
 * themselves. The encoding families have their own frame-rate triples, and the rules spare callers
 * from picking among them.
 */
#pragma once
// Quality-of-service settings and the frame-rate and bit-rate rules that the
// video sources, the capture sessions and the quality spec share.

#include "ConfigBitRateMap.h"
#include "ConfigBitRateValue.h"
#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "KivVideoStreamSpec.h"

#include <string>

namespace kiv {

// A forward declaration is enough because the rules take this type by reference only. Inline code
// here that read its members would need the full definition.
class VideoQualitySpec;

/// The system's frame-rate ceiling.
constexpr int s_iMaxFrameRate = 90;

/// Static settings and rules only. configureInstance runs once on the main
/// thread before any video source or session exists; afterwards every thread
/// reads the settings through their cached getters and the rules keep no state.
class QoS
{
public:
    // No object can be made, so there is one set of settings per process, reached through the
    // class name.
    QoS() = delete;

    // Switches, polling and stability.
    static ConfigBoolValue g_qosAllowAutoThrottle;
    // These are declarations only: each static member needs exactly one definition in a source
    // file, or its first use fails to link. Initialisers of static objects in other source files
    // should not read them, since the order of construction across source files is not fixed.
    static ConfigBoolValue g_qosEnabled;
    static ConfigBoolValue g_qosDebugEnabled;
    static ConfigIntValue g_qosClientPollInterval;
    static ConfigIntValue g_qosClientStableInterval;
    static ConfigIntValue g_qosClientStableIntervalLossless;
    static ConfigIntValue g_qosMultiUserStableInterval;
    static ConfigIntValue g_qosMultiUserHoldDownInterval;
    static ConfigIntValue g_qosVideoSourceStableInterval;
    static ConfigIntValue g_qosIgnoreBadState;
    static ConfigDoubleValue g_qosMaxFrameBacklogFactor;

    // Bit rate, quality and factors.
    static ConfigBitRateValue g_qosMaxOutBitRate;
    static ConfigIntValue m_minQoSQuality;
    static ConfigIntValue m_maxQoSQuality;
    static ConfigIntValue m_defaultQuality;
    static ConfigBoolValue m_bitRateConstant;
    static ConfigIntValue g_bandwidthAvgWindowST;
    static ConfigIntValue g_bandwidthAvgWindowLT;
    static ConfigBitRateValue g_maxFrameBufferBytes;
    static ConfigDoubleValue m_peakFromAvgBitRateFactor;
    static ConfigBoolValue g_qosBitRateChangesEnabled;
    static ConfigDoubleValue g_qosMaxBitRateIncreaseFactor;
    static ConfigDoubleValue g_qosFrameRateReduce;
    static ConfigDoubleValue g_qosFrameRateImprove;
    static ConfigDoubleValue g_qosBitRateReduce;
    static ConfigDoubleValue g_qosBitRateImprove;
    static ConfigDoubleValue g_upperLimitSendQueueBacklog;
    static ConfigDoubleValue g_lowerLimitSendQueueBacklog;

    // Client timing and frame intervals.
    static ConfigIntValue g_clientResponseInterval;
    static ConfigIntValue g_clientDeadInterval;
    static ConfigIntValue g_toleratedClientBacklog;
    static ConfigIntValue g_toleratedClientBacklogWebClient;
    static ConfigIntValue g_interframeMinInterval;
    static ConfigIntValue g_interframeMinIntervalWebClient;
    static ConfigIntValue g_maxSingleThreadDecodePercentage;
    static ConfigDoubleValue g_interframeProcVariance;
    static ConfigDoubleValue g_interframeProcFactor;

    // Encoding families.
    static ConfigBitRateMap m_defaultMinBitRateH264;
    static ConfigBitRateMap m_defaultAvgBitRateH264;
    // Start, minimum and maximum form one triple per encoding family; a usable triple satisfies
    // minimum <= start <= maximum.
    static ConfigIntValue m_startFrameRateH264;
    static ConfigIntValue m_minFrameRateH264;
    static ConfigIntValue m_maxFrameRateH264;
    static ConfigBitRateMap m_defaultMinBitRateH264YUV444;
    static ConfigBitRateMap m_defaultAvgBitRateH264YUV444;
    static ConfigIntValue m_startFrameRateH264YUV444;
    static ConfigIntValue m_minFrameRateH264YUV444;
    static ConfigIntValue m_maxFrameRateH264YUV444;
    // The two lossless families have frame-rate triples but no bit-rate maps, in line with
    // isLosslessFamily, where control changes the frame rate alone.
    static ConfigIntValue m_startFrameRateH264TrulyLossless;
    static ConfigIntValue m_minFrameRateH264TrulyLossless;
    static ConfigIntValue m_maxFrameRateH264TrulyLossless;
    static ConfigIntValue m_startFrameRateH264VisuallyLossless;
    static ConfigIntValue m_minFrameRateH264VisuallyLossless;
    static ConfigIntValue m_maxFrameRateH264VisuallyLossless;
    static ConfigIntValue m_crfH264VisuallyLossless;

    // Frame-rate increase matrix, web clients.
    static ConfigIntValue m_frameRateIncreaseIntervalWebClient1;
    // The matrix has three numbered rows, each made of one interval, one increase value and two
    // frame rates whose first digit is the row. Row 2, for example, joins Interval2, Value2,
    // FrameRate21 and FrameRate22, so change a row's four settings together.
    static ConfigIntValue m_frameRateIncreaseIntervalWebClient2;
    static ConfigIntValue m_frameRateIncreaseIntervalWebClient3;
    static ConfigIntValue m_frameRateIncreaseValueWebClient1;
    static ConfigIntValue m_frameRateIncreaseValueWebClient2;
    static ConfigIntValue m_frameRateIncreaseValueWebClient3;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient11;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient12;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient21;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient22;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient31;
    static ConfigIntValue m_frameRateIncreaseFrameRateWebClient32;
    // The same for native clients.
    static ConfigIntValue m_frameRateIncreaseIntervalNativeClient1;
    static ConfigIntValue m_frameRateIncreaseIntervalNativeClient2;
    static ConfigIntValue m_frameRateIncreaseIntervalNativeClient3;
    static ConfigIntValue m_frameRateIncreaseValueNativeClient1;
    static ConfigIntValue m_frameRateIncreaseValueNativeClient2;
    static ConfigIntValue m_frameRateIncreaseValueNativeClient3;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient11;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient12;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient21;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient22;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient31;
    static ConfigIntValue m_frameRateIncreaseFrameRateNativeClient32;

    /// Registers, cross-checks, corrects and logs the settings.
    static void configureInstance();
    // The arguments are non-const references so that corrections land in the settings themselves.
    // Their order is min, start, max, while the members above are declared start, min, max; all
    // three share a type, so a swapped call still compiles and checks the wrong limits.
    static void checkFrameRateParameter(ConfigIntValue& min, ConfigIntValue& start, ConfigIntValue& max,
                                        std::string name);
    static void logFrameRateIncreaseMaxtrix(bool webClient);

    // Rules.
    static unsigned int minFrameRate(KivVideoStreamSpec spec);
    static unsigned int maxFrameRate(KivVideoStreamSpec spec);
    // Returns a signed int while minFrameRate and maxFrameRate return unsigned. Convert before
    // comparing: with a 32-bit int, -1 compared against an unsigned limit becomes 4294967295.
    static int startFrameRate(const VideoQualitySpec& vqs, bool webClient);
    // Hands out the shared map, not a copy, so a write through the reference changes the setting
    // for every thread. A reference also cannot signal "no map", so every format passed in must
    // resolve to an existing one.
    static ConfigBitRateMap& defaultMinBitRate(const KivVideoStreamSpec& spec);
    static ConfigBitRateMap& defaultMinBitRate(KivColorFormat colour, KivVideoEncoding encoding);
    static ConfigBitRateMap& defaultAvgBitRate(KivVideoStreamSpec spec);
    static ConfigBitRateMap& defaultAvgBitRate(KivColorFormat colour, KivVideoEncoding encoding);
    // Bit rates are long long because a value such as 3,000,000,000 exceeds a 32-bit int, whose
    // maximum is 2,147,483,647. The argument is passed by value, so the caller must store the
    // result for it to take effect.
    static long long getReducedBitRate(long long bitRate, const VideoQualitySpec& vqs);
    static long long getReducedBitRateByFactor(long long bitRate, const VideoQualitySpec& vqs, double factor);
    static long long getImprovedBitRate(long long bitRate, const VideoQualitySpec& vqs);
    static unsigned int getFrameRateIncreaseValue(unsigned int frameRate, const VideoQualitySpec& vqs, bool webClient);
    // Pass the same frameRate and webClient as to getFrameRateIncreaseValue, so that step size and
    // waiting time describe the same step. The caller tracks the time elapsed, as nothing is
    // remembered between calls.
    static unsigned int getFrameRateIncreaseNextFrameRateInterval(unsigned int frameRate, const VideoQualitySpec& vqs,
                                                                  bool webClient);
    static int getToleratedClientBacklog(bool webClient);
    static int getInterframeMinInterval(bool webClient);
    static int getVisuallyLosslessCRF(KivVideoStreamSpec spec);

    /// Encodings 9 and 24, and 6 with colour format 6: the streams whose
    /// quality control changes only the frame rate.
    static bool isLosslessFamily(const KivVideoStreamSpec& spec);
};

} // namespace kiv
