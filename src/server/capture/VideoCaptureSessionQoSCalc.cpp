// The calculations of a video session's QoS control: the frame rate the
// client keeps up with, its runs over the statistics intervals, the
// frame-rate steps, and the bit-rate and lossless steps.

#include "VideoCaptureSessionQoSControl.h"

#include "KivConversions.h"
#include "KivLogger.h"
#include "QoS.h"
#include "VideoCaptureSession.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv {

namespace {

// Truncates toward zero into an int; values beyond its range saturate.
int clampToInt(double value)
{
    // Only NaN differs from itself. It has to be caught first, since it would fail both range
    // tests below and reach a cast that is undefined for it.
    if (!(value == value))
        return 0;
    // The test includes the limit itself, so the cast at the end sees only values that fit an int.
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Same order of tests as clampToInt. The largest long long has no exact double, so the bounds sit
// a little inside the range at 9.2e18, and values between there and the true limit saturate too.
long long clampToLongLong(double value)
{
    if (!(value == value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<long long>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

std::string two(double value)
{
    return DBLTOSTDPrec(value, 2);
}

} // namespace

// Turns the newest decode time into frames per second: 1000 ms divided by the decode time, a
// margin for its spread and the fixed safety margin. The result is at least 1 but is not held to
// the stream's minimum and maximum; calcReducedFrameRate and calcIncreasedFrameRate do that
// themselves.
int VideoCaptureSessionQoSControl::calcNewFrameRate()
{
    const unsigned int cur = currentFrameRate();
    // While the session starts up the decode times are not used: the current rate stands in as the
    // estimate.
    if (m_session.startingUp())
        return std::max(1, static_cast<int>(cur));
    const double d = newestDecodeAvg();
    // The time between frames grows with the decode time but never drops below
    // m_interframeMinInterval, so a very fast decoder, or one without statistics (d is 0), still
    // gets a gap.
    const double ifTime = std::max(m_interframeMinInterval, m_interframeProcFactor * d);
    double var = 0.0;
    const ValueContainer<double>& spread = m_remoteClientStats.decodeStd;
    // The client's report may hold any finite number here, negative ones included; only a positive
    // value reaches the square root, which keeps NaN out of the sums below.
    if (spread.getCount() > 0 && spread.getValue(0) > 0.0)
        var = std::sqrt(spread.getValue(0));
    // The larger of the two counts, not their sum: a spread smaller than the inter-frame time
    // costs no frame rate.
    const double margin = std::max(ifTime, var);
    const double denominator = d + margin + static_cast<double>(m_safetyMargin);
    // With 10 ms decode time, a margin of 6 ms and a safety margin of 4 ms this gives 1000 / 20 =
    // 50 frames/s. A denominator of zero means nothing limits the rate, so the largest int stands
    // for it instead of a division by zero.
    int calc = denominator > 0.0 ? clampToInt(1000.0 / denominator) : std::numeric_limits<int>::max();
    if (m_webClient)
    {
        // A web client may spend only a given percentage of each second on decoding. A percentage
        // times 10 is milliseconds per second: at 80 percent and 20 ms per frame, safety margin
        // included, the cap is 800 / 20 = 40 frames/s.
        const double capDenominator = static_cast<double>(m_safetyMargin) + d;
        const int cap = capDenominator > 0.0
                            ? clampToInt(QoS::g_maxSingleThreadDecodePercentage.get() * 10.0 / capDenominator)
                            : std::numeric_limits<int>::max();
        if (calc > cap)
        {
            if (qosDebug() && KivLogger::traceOn(KivLogger::m_kivPocoLogger))
                KivLogger::trace(m_id + ": Limiting max FR " + std::to_string(calc) + " to " + std::to_string(cap));
            calc = cap;
        }
    }
    const int result = std::max(calc, 1);
    if (qosDebug() && KivLogger::debugOn(KivLogger::m_kivPocoLogger))
    {
        const unsigned int low = QoS::minFrameRate(m_vqs.m_streamSpec);
        const unsigned int high = QoS::maxFrameRate(m_vqs.m_streamSpec);
        const unsigned int shown = std::min(high, std::max(low, static_cast<unsigned int>(result)));
        KivLogger::debug(m_id + ": FR-calc decode " + two(d > 0.0 ? 1000.0 / d : 0.0) + " fps (" + two(d) +
                         " ms) if-time " + two(ifTime) + " if-factor " + two(m_interframeProcFactor) + " min. " +
                         two(m_interframeMinInterval) + ", gap " + std::to_string(m_safetyMargin) + ", safety margin " +
                         two(margin) + ", var. " + two(var) + ", calculated frame rate " + std::to_string(calc) +
                         ", returned " + std::to_string(shown));
    }
    return result;
}

// Makes calcNewFrameRate more cautious by one step, growing the minimum interval first and the
// processing factor only once the interval has no room left. Returns false when both are at their
// limit. The grown values survive resetQoSCalc; resetQoSCalcHard puts the configured ones back.
bool VideoCaptureSessionQoSControl::reduceFrameRateParameter()
{
    const double v = QoS::g_interframeProcVariance.get();
    const double g = 1.0 + 0.25 * v;
    // The variance v sets both the step and the limit. With v = 0.4 a step multiplies by 1.1 and
    // the limit is 1.6 times the configured value: 10 grows to 11, 12.1, 13.31 and 14.64, and
    // stops there because the next step would pass 16.
    if ((2.0 - v) * QoS::getInterframeMinInterval(m_webClient) > m_interframeMinInterval * g)
    {
        m_interframeMinInterval *= g;
        if (qosDebug())
            KIV_DEBUG(m_id + ": QoS calc extending inter frame min. interval " + two(m_interframeMinInterval));
        return true;
    }
    if ((2.0 - v) * QoS::g_interframeProcFactor.get() > m_interframeProcFactor * g)
    {
        m_interframeProcFactor *= g;
        if (qosDebug())
            KIV_DEBUG(m_id + ": QoS calc extending processing time estimate " +
                      DBLTOSTDPrec(m_interframeProcFactor, 5));
        return true;
    }
    return false;
}

// Called repeatedly, it changes the frame rate only after a run of estimates on the same side of
// the current rate. An estimate below the current rate extends the low run and ends the high one;
// an equal or higher estimate does the reverse. In both runs m_frameRateEstimate keeps the lowest
// estimate seen.
void VideoCaptureSessionQoSControl::calculateQoSFrameRateParameter()
{
    KIV_TRACE(m_id + ": Calculating update QoS FrameRate parameter");
    if (m_session.startingUp())
        return;
    const int est = calcNewFrameRate();
    int cur = static_cast<int>(currentFrameRate());
    const bool debug = qosDebug();
    const std::string estCur = std::to_string(est) + " cur " + std::to_string(cur);
    if (est < cur)
    {
        // The first estimate of a run replaces whatever the previous run left behind; later ones
        // can only lower it. At a current rate of 30, estimates of 25, 22 and 27 leave 22.
        const bool init = m_minEstimateCount == 0;
        const bool lower = est < m_frameRateEstimate;
        if (init || lower)
            m_frameRateEstimate = est;
        ++m_minEstimateCount;
        m_maxEstimateCount = 0;
        if (debug)
            KIV_DEBUG(m_id + ": QoS-calc rate est. " + estCur +
                      (init    ? " init to "
                       : lower ? " updating min to "
                               : " keeping min at ") +
                      std::to_string(m_frameRateEstimate) + " cnt " + std::to_string(m_minEstimateCount));
    }
    else
    {
        // Here too the lowest estimate wins, so a raise goes no further than every estimate of the
        // run allowed: at a current rate of 20, estimates of 30, 26 and 28 leave 26.
        const bool init = m_maxEstimateCount == 0;
        const bool lower = est < m_frameRateEstimate;
        if (init || lower)
            m_frameRateEstimate = est;
        ++m_maxEstimateCount;
        m_minEstimateCount = 0;
        if (debug)
            KIV_DEBUG(m_id + ": QoS-calc frame rate est. " + estCur +
                      (init    ? " init to "
                       : lower ? " updating max to "
                               : " keeping max at ") +
                      std::to_string(m_frameRateEstimate) + " cnt " + std::to_string(m_maxEstimateCount));
    }
    if (debug)
        KIV_DEBUG(m_id + ": QoS-calc FR:  " + std::to_string(m_frameRateEstimate) + " min/max cnt " +
                  std::to_string(m_minEstimateCount) + ":" + std::to_string(m_maxEstimateCount));
    const unsigned int source = sourceFrameRate();
    // The last slot holds the sum of the other weights, as recordFrameRate leaves it. It is zero
    // after cleanBacklogFreeCount, and the test below then avoids dividing by it.
    const int sum = m_backlogFreeCount[kBacklogFreeSlots - 1];
    const double nice = (sum != 0 && source < static_cast<unsigned int>(kBacklogFreeSlots))
                            ? static_cast<double>(m_backlogFreeCount[source]) / sum
                            : 0.0;
    const int stable = stableInterval();
    if (debug)
        KIV_DEBUG(m_id + ": QoS-calc got nice value " + two(nice) + " at " + std::to_string(stable) +
                  " stable intervals");
    const std::string estimate = std::to_string(m_frameRateEstimate);
    // The more of the backlog-free weight lies on the source's present rate, the longer a raise
    // has to wait, by up to three more intervals. A share of 0.7 adds two, as 2.1 is truncated.
    if (m_maxEstimateCount >= stable + static_cast<int>(nice * 3.0))
    {
        // Read again just before use, so that the raise is made only if the rate in force is still
        // below the estimate.
        cur = static_cast<int>(currentFrameRate());
        if (cur < m_frameRateEstimate)
        {
            m_vqs.setFrameRate(static_cast<unsigned int>(m_frameRateEstimate));
            if (debug)
                KIV_DEBUG(m_id + ": QoS-calc result: updating client frame rate: improving " + std::to_string(cur) +
                          " to " + estimate);
        }
        else if (cur == m_frameRateEstimate)
        {
            if (debug)
                KIV_DEBUG(m_id + ": QoS-calc result:  no change to max frame rate " + estimate);
        }
        else if (debug)
        {
            KIV_DEBUG(m_id + ": QoS-calc result:  multi-thread issue, can't improve " + std::to_string(cur) + " to " +
                      estimate);
        }
        // The next run starts from the rate in force, which currentFrameRate holds to the stream's
        // range, and not from the rate that was wanted. The log lines use the text formed earlier
        // because the estimate is overwritten here.
        m_frameRateEstimate = static_cast<int>(currentFrameRate());
        m_maxEstimateCount = 0;
    }
    // A reduction waits for the stable interval alone, without the extra intervals a raise may
    // need.
    if (m_minEstimateCount >= stable)
    {
        cur = static_cast<int>(currentFrameRate());
        if (debug)
            KIV_DEBUG(m_id + ": QoS-calc updating client FR: adjusting from " + std::to_string(cur) + " to " +
                      estimate);
        KIV_TRACE(m_id + ": QoS-calc updating client frame rate: adjusting from " + std::to_string(cur) + " to " +
                  estimate);
        if (cur > m_frameRateEstimate)
        {
            // A negative estimate would turn into a huge rate when converted to unsigned.
            m_vqs.setFrameRate(static_cast<unsigned int>(std::max(m_frameRateEstimate, 0)));
            if (debug)
                KIV_DEBUG(m_id + ": QoS-calc result: updating client frame rate: reducing " + std::to_string(cur) +
                          " to " + estimate);
        }
        else if (cur == m_frameRateEstimate)
        {
            if (debug)
                KIV_DEBUG(m_id + ": QoS-calc result:  no change to min frame rate " + estimate);
        }
        else if (debug)
        {
            KIV_DEBUG(m_id + ": QoS-calc result:  multi-thread issue, can't reduce " + std::to_string(cur) + " to " +
                      estimate);
        }
        m_frameRateEstimate = static_cast<int>(currentFrameRate());
        m_minEstimateCount = 0;
    }
}

// Tries to bring the client's rate below vsFrameRate and returns true if it set a lower one. A
// client rate already below it is taken as it is; otherwise the rate is calculated, and a fixed
// reduction follows if the calculation yields nothing lower.
bool VideoCaptureSessionQoSControl::calcReducedFrameRate(unsigned int vsFrameRate, bool clientStartingUp,
                                                         bool allowForcedReduce)
{
    const unsigned int cur = currentFrameRate();
    const std::string vs = std::to_string(vsFrameRate);
    if (cur < vsFrameRate)
    {
        resetQoSCalc(static_cast<int>(cur));
        m_vqs.setFrameRate(cur);
        KIV_DEBUG(m_id + ": Reduced framerate " + vs + " to " + std::to_string(cur));
        return true;
    }
    unsigned int target = cur;
    if (!clientStartingUp)
    {
        // Has to run before calcNewFrameRate, which reads the values it grows. The growth stays
        // even if this call ends up returning false.
        reduceFrameRateParameter();
        const unsigned int low = QoS::minFrameRate(m_vqs.m_streamSpec);
        const unsigned int high = QoS::maxFrameRate(m_vqs.m_streamSpec);
        target = std::min(high, std::max(low, static_cast<unsigned int>(calcNewFrameRate())));
    }
    if (!allowForcedReduce)
        return false;
    if (!(target < vsFrameRate))
    {
        // Rounds to the nearest whole rate. At low rates that can give the same rate again: 4
        // times 0.9 is 3.6 and rounds to 4, so one frame is taken off to make the step real.
        target = static_cast<unsigned int>(vsFrameRate * QoS::g_qosFrameRateReduce.get() + 0.5);
        if (target == vsFrameRate)
            --target;
        KIV_DEBUG(m_id + ": QoS-calc forced reduce (client still starting up): updating client fr " +
                  std::to_string(target) + " - previously " + vs);
    }
    if (qosDebug())
        KIV_DEBUG(m_id + ": calcReducedFrameRate - VS " + vs + " - Client " + std::to_string(cur) + " => " +
                  std::to_string(target));
    if (target < vsFrameRate)
    {
        // Discards the runs, the session's good and bad cycles and the backlog-free weights, as
        // they were gathered at the old rate.
        resetQoSCalc(static_cast<int>(target));
        m_vqs.setFrameRate(target);
        KIV_DEBUG(m_id + ": Reducing framerate " + vs + " to " + std::to_string(currentFrameRate()));
        return true;
    }
    KIV_DEBUG(m_id + ": Can't reduce framerate");
    return false;
}

// Raises the client's rate above vsFrameRate, unless the session is starting up or its answers
// come back too slowly. Returns true only if a higher rate was set.
bool VideoCaptureSessionQoSControl::calcIncreasedFrameRate(unsigned int vsFrameRate)
{
    if (m_session.startingUp())
        return false;
    const unsigned int cur = currentFrameRate();
    const std::string vs = std::to_string(vsFrameRate);
    if (qosDebug())
        KIV_DEBUG(m_id + ": calcIncreasedFrameRate - VS " + vs + " - Client " + std::to_string(cur));
    const double average = m_statRequestStats.avgResponseTime();
    const double r = average - getMinPingTime();
    // Two frame times of response beyond the smallest ping are tolerated. At 30 frames/s a frame
    // time is 33 ms, so with a ping of 20 ms an average of 90 ms refuses the raise, as 70 exceeds
    // 66. A rate of 0 counts as 1 to avoid dividing by zero.
    const int frameTime = static_cast<int>(1000u / std::max(cur, 1u));
    if (r > 2.0 * frameTime)
    {
        KIV_DEBUG(m_id + ": Not increasing frame rate, avg response time too high " + two(average));
        return false;
    }
    unsigned int target = cur;
    if (!(cur > vsFrameRate))
    {
        const unsigned int low = QoS::minFrameRate(m_vqs.m_streamSpec);
        const unsigned int high = QoS::maxFrameRate(m_vqs.m_streamSpec);
        target = std::min(high, std::max(low, static_cast<unsigned int>(calcNewFrameRate())));
    }
    if (target > vsFrameRate)
    {
        resetQoSCalc(static_cast<int>(target));
        m_vqs.setFrameRate(target);
        KIV_DEBUG(m_id + ": Increasing frame rate, avg response time: " + two(average));
        if (qosDebug())
            KIV_DEBUG(m_id + ": Maximal framerate changed from " + vs + " to " + std::to_string(target));
        return true;
    }
    if (qosDebug())
        KIV_TRACE(m_id + ": Can't increase framerate " + vs + " to " + std::to_string(target));
    return false;
}

// Sorts the newest send-queue backlog into four bands: above the upper limit the bit rate is cut,
// above the lower limit it is set to the source's rate, a small backlog changes nothing, and an
// empty queue counts towards an improvement. Rates set here do not go below minimumBitRate.
void VideoCaptureSessionQoSControl::calculateQoSBitRateParameter()
{
    if (QoS::m_bitRateConstant.get())
        return;
    KIV_TRACE(m_id + ": Calculating QoS bitrate parameter");
    if (m_session.startingUp())
        return;
    const double q = sendQueueBacklog();
    const long long source = sourceBitRate();
    const long long minimum = minimumBitRate();
    if (q > QoS::g_upperLimitSendQueueBacklog.get())
    {
        m_sendQueueWithoutBacklogCount = 0;
        // Formed in 64 bits: a fast link's rate times the factor may pass an int.
        const long long reduced = clampToLongLong(static_cast<double>(source) * QoS::g_qosBitRateReduce.get());
        m_vqs.setAvgBitRate(std::max(reduced, minimum));
        if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        {
            const long long statsKbps = static_cast<long long>(m_session.m_sendQoS.newestBytesPerInterval()) * 8 / 1024;
            KivLogger::debug(m_id + ": Client QoS: Bitrate estimated at " + std::to_string(m_vqs.m_avgBitRate) +
                             ", stats " + std::to_string(statsKbps) + "kbps" + ", vs " + std::to_string(source / 1024) +
                             " kbps, backlog " + two(q));
        }
        return;
    }
    if (q > QoS::g_lowerLimitSendQueueBacklog.get())
    {
        m_sendQueueWithoutBacklogCount = 0;
        m_vqs.setAvgBitRate(std::max(source, minimum));
        KIV_DEBUG(m_id + ": Client QoS not perfect, backlog: " + two(q) + ", calculations reset");
        return;
    }
    // A small backlog pauses the run of good cycles: it neither adds to the count nor clears it,
    // unlike the two bands above.
    if (q > 0.001)
    {
        KIV_DEBUG(m_id + ": Client QoS not perfect, backlog: " + two(q));
        return;
    }
    ++m_sendQueueWithoutBacklogCount;
    const int stableLossless = QoS::g_qosClientStableIntervalLossless.get();
    if (m_sendQueueWithoutBacklogCount < stableLossless)
        KIV_DEBUG(m_id + ": Client QoS: " + std::to_string(m_sendQueueWithoutBacklogCount) + " good cycles, BR " +
                  std::to_string(m_vqs.m_avgBitRate) + ", FR " + std::to_string(currentFrameRate()) + "fps");
    // The improvement needs one cycle more than the setting: with 5 configured, the sixth good
    // cycle gets past this line.
    if (m_sendQueueWithoutBacklogCount <= stableLossless)
        return;
    // A lossless stream is improved through its frame rate, not its bit rate. The count restarts
    // whether or not the rate could rise.
    if (losslessStream())
    {
        calcImprovedLosslessQoS(sourceFrameRate());
        m_sendQueueWithoutBacklogCount = 0;
        return;
    }
    const long long improved = QoS::getImprovedBitRate(source, m_vqs);
    // Without room for improvement the count is kept, so each further cycle with an empty queue
    // tries again at once.
    if (source < improved)
    {
        m_vqs.setAvgBitRate(std::max(improved, minimum));
        KIV_DEBUG(m_id + ": Client bitrate potential improvement: " + std::to_string(improved) + ", vs " +
                  std::to_string(source) + " kbps, backlog " + two(q));
        m_sendQueueWithoutBacklogCount = 0;
    }
}

// Returns true if a bit rate below vsBitRate was set. Lossless streams are refused, as
// calcReducedLosslessQoS lowers their frame rate instead. If the client's own average is already
// lower, it is used without a further cut.
bool VideoCaptureSessionQoSControl::calcReducedBitRate(long long vsBitRate)
{
    if (losslessStream() || m_session.startingUp() || QoS::m_bitRateConstant.get())
        return false;
    const long long b = m_vqs.m_avgBitRate;
    long long reduced = b;
    if (!(b < vsBitRate))
    {
        if (sendQueueCount() >= 4 && 1.5 * sendQueueBacklog() > static_cast<double>(vsBitRate))
            reduced = QoS::getReducedBitRateByFactor(vsBitRate, m_vqs, 0.5);
        else
            reduced = QoS::getReducedBitRate(vsBitRate, m_vqs);
    }
    if (reduced < vsBitRate)
    {
        m_vqs.setAvgBitRate(reduced);
        KIV_DEBUG(m_id + ": Reducing bit rate " + std::to_string(vsBitRate) + " to " + std::to_string(reduced));
        return true;
    }
    KIV_DEBUG(m_id + ": Can't reduce bitrate " + std::to_string(vsBitRate) + " (min. " + std::to_string(reduced) + ")");
    return false;
}

// Steps up from vsBitRate, not from the client's own average; an improved rate that is no higher
// means there is no room left, and nothing is set.
bool VideoCaptureSessionQoSControl::calcIncreasedBitRate(long long vsBitRate)
{
    if (m_session.startingUp() || QoS::m_bitRateConstant.get())
        return false;
    const long long improved = QoS::getImprovedBitRate(vsBitRate, m_vqs);
    if (improved > vsBitRate)
    {
        m_vqs.setAvgBitRate(improved);
        KIV_DEBUG(m_id + ": Increasing bit rate " + std::to_string(vsBitRate) + " to " + std::to_string(improved));
        return true;
    }
    if (qosDebug())
        KIV_TRACE(m_id + ": Can't increase bitrate " + std::to_string(vsBitRate) + "/" + std::to_string(improved));
    return false;
}

// Lowers the frame rate of a lossless stream, by an amount that follows the send-queue backlog
// where that is moderate. The result rests on the rate setFrameRate returns, not on the one asked
// for.
bool VideoCaptureSessionQoSControl::calcReducedLosslessQoS(unsigned int vsFrameRate)
{
    if (!losslessStream() || m_session.startingUp())
        return false;
    // An empty send-queue ring counts as no backlog.
    const double q = sendQueueBacklog();
    const unsigned int cur = currentFrameRate();
    unsigned int wanted = cur;
    if (!(cur < vsFrameRate))
    {
        // Half the backlog comes off the rate: at 30 frames/s and a backlog of 8 the wanted rate
        // is 26. The upper bound on the backlog keeps this above half the old rate. The
        // subtraction is done in double because at a rate of 1 an unsigned one would wrap.
        if (q > 0.0 && q < static_cast<double>(vsFrameRate) - 2.0)
        {
            wanted = static_cast<unsigned int>(static_cast<double>(vsFrameRate) - q / 2.0);
        }
        else
        {
            // Without a backlog, or with one too large for the step above, the configured factor
            // sets the step.
            wanted = static_cast<unsigned int>(vsFrameRate * QoS::g_qosFrameRateReduce.get() + 0.5);
            if (wanted == vsFrameRate)
                --wanted;
        }
    }
    return m_vqs.setFrameRate(wanted) < vsFrameRate;
}

// The counterpart of calcReducedLosslessQoS, which calculateQoSBitRateParameter calls after enough
// good cycles. A client rate already above vsFrameRate is applied without a further step.
bool VideoCaptureSessionQoSControl::calcImprovedLosslessQoS(unsigned int vsFrameRate)
{
    if (!losslessStream() || m_session.startingUp())
        return false;
    const unsigned int cur = currentFrameRate();
    unsigned int wanted = cur;
    if (!(cur > vsFrameRate))
    {
        wanted = static_cast<unsigned int>(vsFrameRate * QoS::g_qosFrameRateImprove.get() + 0.5);
        // Rounding can swallow a small step: 4 times 1.1 is 4.4 and rounds back to 4, so one frame
        // is added.
        if (wanted == vsFrameRate)
            ++wanted;
    }
    return m_vqs.setFrameRate(wanted) > vsFrameRate;
}

} // namespace kiv
