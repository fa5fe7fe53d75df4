// The video session's quality-of-service decision: the network state scored
// from each client report, the low-bandwidth warnings, and the reduction or
// improvement of the source's frame rate and bit rate.

#include "VideoCaptureSession.h"

#include "CSWarningEvent.h"
#include "CaptureSessionProxy.h"
#include "DisplayConfig.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivUserMessage.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "QoSClock.h"
#include "VideoCaptureSessionSender.h"
#include "VideoSource.h"
#include "VideoSourceInterface.h"

#include <algorithm>

namespace kiv {

namespace {

// Codes under which the two bandwidth warnings are looked up as user messages and raised or
// withdrawn as events. Lookup and events must use the same pair.
constexpr int kNetworkBandwidthLowLossless = 20;
constexpr int kNetworkBandwidthLow = 21;
// Ceiling of the bad-cycle count, and also the value written when one observation is bad enough to
// skip the slow build-up. Scoring saturates here, so a long bad phase cannot overflow the counter.
constexpr int kBadStateAtOnce = 100000;
// The share of its rate a page whose decoder falls behind keeps at a step.
constexpr double kLatePageShare = 0.75;

// Either pointer may be null when its lookup failed. doQoSChanges checks both before it goes on to
// reduceQoS or improveQoS, which dereference them without a check of their own.
struct NetworkWarnings
{
    KivUserMessage* low = nullptr;
    KivUserMessage* lossless = nullptr;
};

// The two bandwidth warnings, kept for the whole process once both are
// found; while either is missing every cycle looks both up again, so that
// one failed lookup does not switch them off for good.
NetworkWarnings networkWarnings()
{
    // These are two separate atomic loads, so one pointer can be set while the other is still
    // null. Only a complete pair skips the lookup.
    NetworkWarnings warnings{VideoCaptureSession::s_networkWarningLow.load(),
                             VideoCaptureSession::s_networkWarningLossless.load()};
    if (warnings.low != nullptr && warnings.lossless != nullptr)
        return warnings;
    warnings.low = getKivUserMessage(kNetworkBandwidthLow);
    warnings.lossless = getKivUserMessage(kNetworkBandwidthLowLossless);
    VideoCaptureSession::s_networkWarningLow.store(warnings.low);
    VideoCaptureSession::s_networkWarningLossless.store(warnings.lossless);
    return warnings;
}

// Needs both the QoS debug switch and the logger's debug level. Callers ask before they build a
// message, so the string work is saved while either is off.
bool qosDebugOn()
{
    return QoS::g_qosDebugEnabled.get() && KivLogger::debugOn(KivLogger::m_kivPocoLogger);
}

bool qosTraceOn()
{
    return QoS::g_qosDebugEnabled.get() && KivLogger::traceOn(KivLogger::m_kivPocoLogger);
}

} // namespace

// Static, so a lookup that succeeds in one session serves the others too. Atomic, so the pointers
// can be read and replaced without a lock.
std::atomic<KivUserMessage*> VideoCaptureSession::s_networkWarningLow{nullptr};
std::atomic<KivUserMessage*> VideoCaptureSession::s_networkWarningLossless{nullptr};

// Both outputs are set on every path. Without a source they are 0, which callers take as a source
// running at no rate rather than as an error.
void VideoCaptureSession::sourceRates(unsigned int& frameRate, long long& avgBitRate)
{
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    frameRate = 0;
    avgBitRate = 0;
    if (source == nullptr)
        return;
    // One copy of the spec supplies both figures, so frame rate and bit rate belong to the same
    // setting even if the source changes in between.
    const VideoQualitySpec spec = source->getVQS();
    frameRate = spec.m_frameRate;
    avgBitRate = spec.m_avgBitRate;
}

// Holds a rate to the range of the session's own stream kind. With a range of 5 to 30, 40 becomes
// 30, 3 becomes 5 and 12 stays 12. The upper bound is tested first and returns at once.
unsigned int VideoCaptureSession::clampFrameRate(unsigned int frameRate)
{
    const KivVideoStreamSpec& spec = m_qosControl.m_vqs.m_streamSpec;
    const unsigned int high = QoS::maxFrameRate(spec);
    if (frameRate > high)
        return high;
    const unsigned int low = QoS::minFrameRate(spec);
    return frameRate < low ? low : frameRate;
}

namespace {

/// Default average bit rate of a stream of that kind at the display's output size; 0 without the display.
long long targetAvgBitRate(int displayIndex, const KivVideoStreamSpec& streamSpec)
{
    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(displayIndex, nullptr);
    if (display == nullptr)
        return 0;
    // Negative sizes are raised to 0 before the cast, since a negative int turned into an unsigned
    // value would become an enormous width or height.
    return QoS::defaultAvgBitRate(streamSpec)
        .getRate(static_cast<unsigned long long>(std::max(0, display->m_streamWidth.load())),
                 static_cast<unsigned long long>(std::max(0, display->m_streamHeight.load())));
}

} // namespace

// Reads the stream kind from the working spec in m_vqs, which the QoS cycle itself modifies;
// statusFigures goes through the published copy instead.
long long VideoCaptureSession::getTargetAvgBitRate()
{
    return targetAvgBitRate(m_displayIndex, m_qosControl.m_vqs.m_streamSpec);
}

// Gathers the figures without reading m_vqs directly: stream kind and fallback frame rate come
// from the control's published values. The target bit rate is 0 when the display is not in the
// current configuration.
VideoCaptureSession::StatusFigures VideoCaptureSession::statusFigures()
{
    StatusFigures figures;
    const KivVideoStreamSpec streamSpec = m_qosControl.publishedStreamSpec();
    // The rate the source's encoder runs at, as the client was told; the
    // session's own rate, held to the stream's QoS range, before that.
    const unsigned int announced = m_announcedFrameRate.load();
    // An announced rate of 0 means none has been announced yet, and the published session rate is
    // used.
    figures.supportedFrameRate = announced != 0 ? announced : m_qosControl.publishedFrameRate();
    figures.effectiveFrameRate = m_qosControl.getClientEffectiveFrameRate(true, 3);
    // A client that showed frames lately but none on average still shows some.
    if (figures.effectiveFrameRate == 0)
        figures.effectiveFrameRate = m_qosControl.getClientMaxEffectiveFrameRate(3) > 0 ? 1 : 0;
    figures.lastIntervalBytes = m_sendQoS.newestBytesPerInterval();
    figures.targetAvgBitRate = targetAvgBitRate(m_displayIndex, streamSpec);
    figures.serverFrameRate = m_maxSvrFrameRate.load();
    return figures;
}

int VideoCaptureSession::getCurrentVideoFrameBacklog()
{
    if (m_sender == nullptr)
        return 0;
    return static_cast<int>(m_sender->queueLength());
}

void VideoCaptureSession::logNetworkState()
{
    // Leaving early spares the warning lookup, the source query and all the string building when
    // debug logging is off.
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    const int qb = static_cast<int>(m_qosControl.sendQueueBacklog());
    const int64_t reported = m_qosControl.framesOnTheWire();
    const int64_t beyond = reported > static_cast<int64_t>(m_framesInTransit)
                               ? reported - static_cast<int64_t>(m_framesInTransit)
                               : reported;
    unsigned int frameRate = 0;
    long long bitRate = 0;
    sourceRates(frameRate, bitRate);
    const NetworkWarnings warnings = networkWarnings();
    // With the warning not found the factor is 0, so the limit printed at the end of the line is 0
    // as well.
    const double threshold = warnings.low != nullptr ? warnings.low->m_threshold.get() : 0.0;
    std::string line = logTag() + "calc bad " + std::to_string(m_qosBadCycles.load()) + " / good " +
                       std::to_string(m_qosGoodCycles.load()) + " cycles, backlog queues:" + std::to_string(qb) +
                       ", client backlog reported: " + std::to_string(reported) +
                       ", backlog reported: " + std::to_string(beyond);
    if (m_framesInTransit != 0)
        line += ", transit frames: " + std::to_string(m_framesInTransit);
    if (m_networkWarningThreshold > 0)
        line += ", network warning thresh: " + std::to_string(m_networkWarningThreshold);
    // The right-hand figure is the limit doQoSChanges uses for streams that are not lossless: a
    // target of 8000000 with a threshold of 0.5 prints 4000000.
    line += ", bitrate " + std::to_string(bitRate) + " < (?) " +
            std::to_string(static_cast<long long>(static_cast<double>(getTargetAvgBitRate()) * threshold));
    KivLogger::debug(line);
}

// Runs one decision cycle and returns true only if changeVQS accepted new parameters. The
// statistics are calculated first, then come the conditions for acting at all, then the scoring of
// this cycle, the low-bandwidth count, the branch for shared sources and the spacing of changes.
// At most one of reduceForPage, reduceQoS and improveQoS runs per cycle. The proxy must be set, as
// it is used at once.
bool VideoCaptureSession::doQoSChanges(double, bool delayedResponse)
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    const bool webClient = m_proxy->isWebClient();
    // A page is judged by the pictures it paints: the decode times of a
    // browser come in bursts after any stall of its main thread, and read
    // as a slow client they cut the rate far below what the page shows.
    if (!webClient)
        control.calculateQoSFrameRateParameter();
    // Done for pages and native clients alike, and ahead of the early returns, so cycles that only
    // report statistics still update it.
    control.calculateQoSBitRateParameter();

    const int64_t reported = control.framesOnTheWire();
    // Frames known to be in transit are not held against the client. With 7 reported and 3 in
    // transit 4 remain; with 2 reported and 3 in transit the result is 0, not negative.
    const int64_t beyond =
        reported >= static_cast<int64_t>(m_framesInTransit) ? reported - static_cast<int64_t>(m_framesInTransit) : 0;
    if (beyond > 4 || delayedResponse)
    {
        int64_t server = -1, client = -1;
        control.newestFrameNumbers(server, client);
        KIV_DEBUG(logTag() + "Client backlog: Client at frame no. " + std::to_string(client) + ", server at " +
                  std::to_string(server) + ", frames on wire " + std::to_string(m_framesInTransit) + " frames delay" +
                  " = " + std::to_string(beyond) + " frames delay" + ", reported: " + std::to_string(reported) +
                  (delayedResponse ? ", delayed responding" : ""));
    }

    const NetworkWarnings warnings = networkWarnings();
    // Everything below relies on both messages for its thresholds, so without them the cycle ends
    // before any counter is touched.
    if (warnings.low == nullptr || warnings.lossless == nullptr)
    {
        KivLogger::critical(logTag() + "Can't find network warnings with code " +
                            std::to_string(kNetworkBandwidthLowLossless) + " or " +
                            std::to_string(kNetworkBandwidthLow) + ", giving up");
        return false;
    }
    if (!m_connectedToVS)
    {
        KIV_TRACE(logTag() + "Only reporting stats");
        return false;
    }
    // Kept in a member because reduceQoS passes it on to the frame rate calculation.
    m_noClientStats = control.noClientStatistics();
    if (m_noClientStats)
    {
        KIV_TRACE(logTag() + "Only reporting stats");
        return false;
    }
    if (!QoS::g_qosEnabled.get())
        return false;

    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    // The cast drops the fraction, so an average backlog of 1.9 counts as 1 and does not reach the
    // rows that start at 2.
    const int qb = static_cast<int>(control.sendQueueBacklog());
    unsigned int vsFrameRate = 0;
    long long vsBitRate = 0;
    sourceRates(vsFrameRate, vsBitRate);
    const unsigned int clntFrameRate = control.currentFrameRate();
    if (beyond >= 2)
        KIV_DEBUG(logTag() + "Starting QoS - reportedBacklog " + std::to_string(beyond));

    if (delayedResponse)
    {
        const double average = control.m_statRequestStats.avgResponseTime();
        // The slower the average answer, the larger the step: 450 adds 4, while exactly 400 adds 3
        // because the comparisons are strict. The steps add up over repeated late answers.
        const unsigned int inc = average > 800.0 ? 6 : average > 400.0 ? 4 : average > 100.0 ? 3 : 2;
        control.m_safetyMargin += inc;
        KIV_DEBUG(logTag() + "Delayed response, incr. safety margin by " + std::to_string(inc) + " to " +
                  std::to_string(control.m_safetyMargin));
        // A page that answered late counts one low interval below.
        if (!webClient)
            m_qosBadCycles = kBadStateAtOnce;
        // A late answer also restarts the wait for an improvement. The bad count set for native
        // clients, in contrast, only lasts if the scoring below finds a problem in this same
        // cycle, since the row without problems sets it back to 0.
        m_qosGoodCycles = 0;
    }

    if (qosDebugOn())
        KivLogger::debug(logTag() + "calc started - bad " + std::to_string(m_qosBadCycles.load()) + " / good " +
                         std::to_string(m_qosGoodCycles.load()) + " cycles, backlog " + std::to_string(qb) +
                         ", reported " + std::to_string(beyond) + ", " + std::to_string(m_networkWarningThreshold));
    if (qb > 1)
    {
        if (qosDebugOn())
            KivLogger::debug(logTag() + "Frame backlog at server queues " + std::to_string(qb));
    }
    else if (qosTraceOn())
    {
        KivLogger::trace(logTag() + "No frame backlog at server queues");
    }

    // The cap keeps the unsigned rate well inside the range of int before the cast.
    control.recordFrameRate(static_cast<int>(std::min<unsigned int>(vsFrameRate, 1000u)), qb);

    // What the page showed in its interval: a late answer counts as low.
    VideoCaptureSessionQoSControl::PageInterval page = VideoCaptureSessionQoSControl::PageInterval::Unknown;
    if (webClient)
    {
        // Native clients never get here and stay at Unknown, so the handling of low intervals
        // below does not apply to them.
        page = control.judgePageInterval();
        if (delayedResponse)
            page = VideoCaptureSessionQoSControl::PageInterval::Low;
    }

    // Score the cycle: the first row whose condition holds. A page's rate is
    // not set against the decode-time estimate: rows c to e are for native
    // clients.
    const int tolerated = QoS::getToleratedClientBacklog(webClient);
    int64_t response = 0, sendTime = 0;
    int32_t frameNr = 0, configNo = 0;
    // Ticks since the newest recorded status request was sent. With no request on record the age
    // is 0, so that a missing entry is not taken for a silent client.
    const int64_t outstanding = control.m_statRequestStats.newest(response, frameNr, sendTime, configNo)
                                    ? static_cast<int64_t>(QoSClock::tickCount()) - sendTime
                                    : 0;
    // The queue limit grows with the frame rate. At 30 fps and a factor of 0.5 it is 15: a queue
    // of 16 jumps to the ceiling, one of 15 only adds 2.
    const int64_t maxBacklog = static_cast<int64_t>(vsFrameRate * QoS::g_qosMaxFrameBacklogFactor.get());
    const int32_t bad = m_qosBadCycles.load();
    // Adds without passing the ceiling: from 99999 an amount of 2 gives 100000. It works from the
    // count read before scoring, and only one row per cycle applies, so each cycle adds a single
    // weight.
    auto add = [&](int32_t amount) { return bad > kBadStateAtOnce - amount ? kBadStateAtOnce : bad + amount; };
    std::string line;
    bool rowI = false;
    // The order of the rows matters. A queue on the server is the most direct sign of trouble and
    // hides the rows after it; the age of the last status request is looked at only when rates and
    // backlogs are fine.
    if (qb >= 2 && qb > maxBacklog)
    {
        m_qosBadCycles = kBadStateAtOnce;
        line = "QoS::getMaxClientBacklog(vsFrameRate) < frameQueueBacklog : bsval ";
    }
    else if (qb >= 2)
    {
        m_qosBadCycles = add(2);
        line = "frameQueueBacklog " + std::to_string(qb) + " > 1 : bsval ";
    }
    else if (!webClient && vsFrameRate > clntFrameRate + 4)
    {
        // The weight follows the gap between the source's rate and what the client manages. With
        // the source at 30, a client at 25 adds 3, one at 27 adds 2 and one at 29 adds 1, so a
        // wide gap reaches the bad state in fewer cycles.
        m_qosBadCycles = add(3);
        line = "vsFrameRate > clntFrameRate + 4 : bsval ";
    }
    else if (!webClient && vsFrameRate > clntFrameRate + 2)
    {
        m_qosBadCycles = add(2);
        line = "vsFrameRate > clntFrameRate + 2 : bsval ";
    }
    else if (!webClient && vsFrameRate > clntFrameRate)
    {
        m_qosBadCycles = add(1);
        line = "vsFrameRate " + std::to_string(vsFrameRate) + " > clntFrameRate " + std::to_string(clntFrameRate) +
               ": bsval ";
    }
    else if (beyond > tolerated && 2 * static_cast<int64_t>(vsFrameRate) < beyond)
    {
        // More than two seconds' worth of frames are waiting: at 10 fps a backlog of 21 adds 4,
        // while 20 falls to the next row and adds 1.
        m_qosBadCycles = add(4);
        line = "vsFrameRate * 2 < reportedBacklog " + std::to_string(beyond) + ": bsval ";
    }
    else if (beyond > tolerated)
    {
        m_qosBadCycles = add(1);
        // Half the rate only selects the wording of the log line; the score is the same in both
        // cases.
        const unsigned int half = vsFrameRate / 2;
        if (static_cast<int64_t>(half) < beyond)
            line =
                "vsFrameRate / 2 " + std::to_string(half) + " < reportedBacklog " + std::to_string(beyond) + ": bsval ";
        else
            line = "reportedBacklog " + std::to_string(beyond) + " > getToleratedClientBacklog() " +
                   std::to_string(tolerated) + ": bsval ";
    }
    else if (outstanding > QoS::g_clientDeadInterval.get())
    {
        m_qosBadCycles = add(2);
        line = "ticksStatsOutstanding() " + std::to_string(outstanding) + " > QoS::clientDeadInterval() " +
               std::to_string(QoS::g_clientDeadInterval.get()) + " : bsval ";
    }
    else
    {
        rowI = true;
        // One cycle without problems clears the whole bad count, so weak signs lead to a reduction
        // only in consecutive cycles. A tolerated backlog of 2 or more still clears it, but does
        // not count towards an improvement.
        m_qosBadCycles = 0;
        // A page that painted between 80 and 90 % is not yet a reason to raise.
        if (beyond <= 1 && (!webClient || page == VideoCaptureSessionQoSControl::PageInterval::Good ||
                            page == VideoCaptureSessionQoSControl::PageInterval::Unknown))
            ++m_qosGoodCycles;
        if (qosDebugOn())
            KivLogger::debug(logTag() + "No problems discovered : gscnt " + std::to_string(m_qosGoodCycles.load()));
    }
    bool badState = false;
    if (!rowI)
    {
        m_qosGoodCycles = 0;
        KIV_DEBUG(logTag() + line + std::to_string(m_qosBadCycles.load()));
        // The comparison is strict. With a limit of 5, a row worth 2 gives 2, 4 and 6, and the
        // third cycle in a row is the first bad state.
        badState = m_qosBadCycles > QoS::g_qosIgnoreBadState.get();
        if (!badState && qosDebugOn())
            KivLogger::debug(logTag() + "In BadState, not stable, bs cnt: " + std::to_string(m_qosBadCycles.load()) +
                             " max " + std::to_string(QoS::g_qosIgnoreBadState.get()));
    }
    if (page == VideoCaptureSessionQoSControl::PageInterval::Low)
    {
        // The share of sent frames that were painted tells how far to step down: 18 of 24 gives
        // 0.75. If nothing was sent or the painted count is negative the share is 1.0, so missing
        // figures alone do not suggest a cut.
        const int sent = control.pageFramesSent();
        const int painted = control.pageShown();
        double share = sent > 0 && painted >= 0 ? static_cast<double>(painted) / sent : 1.0;
        // A decoder that falls behind still paints nearly every picture,
        // later and later: it needs a clear step down to catch up.
        if (control.pageLate())
            share = std::min(share, kLatePageShare);
        control.notePageLowInterval(share);
        m_qosGoodCycles = 0;
        KIV_DEBUG(logTag() + "Page painted " + std::to_string(painted) + " of " + std::to_string(sent) + " frames" +
                  (delayedResponse ? ", answered late" : "") + ": low interval " +
                  std::to_string(control.pageLowRun()));
    }
    else
    {
        // Any interval that is not low ends the run, so pageLowRun() counts consecutive low
        // intervals only.
        control.endPageLowRun();
    }

    // Count the cycles the stream runs low.
    const bool lossless = control.losslessStream();
    bool low = false;
    if (lossless)
    {
        // Lossless streams are measured by frame rate, the others by bit rate. Without a source
        // the session's own spec supplies the starting rate.
        const VideoQualitySpec sourceSpec = source != nullptr ? source->getVQS() : control.m_vqs;
        const double threshold = warnings.lossless->m_threshold.get();
        // With a threshold of 0.5 and a starting rate of 30, a source at 15 fps or less runs low.
        // A negative product is raised to 0 first, because casting it to unsigned would be
        // undefined.
        low = vsFrameRate <=
              static_cast<unsigned int>(std::max(0.0, threshold * QoS::startFrameRate(sourceSpec, webClient)));
    }
    else
    {
        // Without a display the target is 0, and a source with a positive bit rate is then not
        // counted as low.
        low = static_cast<double>(vsBitRate) <=
              warnings.low->m_threshold.get() * static_cast<double>(getTargetAvgBitRate());
    }
    if (low)
    {
        // The count works in two ways. Before a warning is out the low cycles must be unbroken, as
        // one good cycle sets it to 0. Once the warning is out each good cycle takes off just one,
        // so after 12 low cycles it needs 12 good ones before improveQoS may withdraw the warning.
        // This keeps the warning from flickering.
        ++m_networkWarningThreshold;
    }
    else if (m_networkWarningSet)
    {
        m_networkWarningThreshold = m_networkWarningThreshold > 0 ? m_networkWarningThreshold - 1 : 0;
    }
    else
    {
        if (lossless && m_networkWarningThreshold > 0)
            KIV_DEBUG("Resetting network warning thld.: ");
        m_networkWarningThreshold = 0;
    }

    // A shared source follows its own multi-user quality control; a page
    // only tells it what rate it can take.
    if (source != nullptr && source->users() > 1)
    {
        // The frame intake passes on the session's targets once it is no
        // longer starting up.
        startingUp();
        if (webClient)
        {
            // The page states the rate it would like, held to its ceiling, apart from the limit it
            // can currently keep up with, which adjustSharedPageLimit maintains.
            control.setSharedWantedFrameRate(control.holdToCeiling(QoS::maxFrameRate(control.m_vqs.m_streamSpec)));
            // Steady needs all three: no problem in this cycle, no run of low intervals, and a
            // verdict other than Held.
            control.setSharedPageSteady(rowI && control.pageLowRun() == 0 &&
                                        page != VideoCaptureSessionQoSControl::PageInterval::Held);
            adjustSharedPageLimit(vsFrameRate);
        }
        // With several users the session never changes the source's parameters from here, whatever
        // the scoring said.
        return false;
    }
    // With a single user the source is controlled directly, so whatever was offered while it was
    // shared must be cleared; an old limit would otherwise stay behind.
    control.setSharedPageLimit(0);
    control.setSharedWantedFrameRate(0);
    control.setSharedPageSteady(false);
    // Two low intervals in a row: one stall of the page falls into one
    // interval, or at most two, and lowers the rate at most once.
    const bool pageBehind = webClient && control.pageLowRun() >= 2;
    // Changes are spaced: a stream source restarts its encoder for each, and
    // the reports of the next intervals still describe the old parameters.
    // The counts stay, so the first cycle after the spacing decides.
    if ((badState || pageBehind || (rowI && m_qosGoodCycles > control.stableInterval())) &&
        !control.parameterChangeDue(QoSClock::globalIntervalCount()))
    {
        KIV_DEBUG(logTag() + "Holding QoS change, last one " +
                  std::to_string(control.sinceParameterChange(QoSClock::globalIntervalCount())) + " intervals ago");
        return false;
    }
    // Tested ahead of the bad state, so a page that falls behind is lowered by what it painted and
    // not by the general reduction steps.
    if (pageBehind)
        return reduceForPage(vsFrameRate, vsBitRate, source);
    if (badState)
        return reduceQoS(vsFrameRate, clntFrameRate, vsBitRate, qb, tolerated, lossless, source);
    // A problem was seen but has not lasted long enough: too early to reduce, and no ground to
    // improve.
    if (!rowI && !badState)
        return false;
    return improveQoS(vsFrameRate, vsBitRate, lossless);
}

// Works in two stages: the control first calculates reduced values into m_vqs, then they are
// applied if the source allows a change now. When the source is not ready or refuses, the bad
// count stays, so the next bad cycle tries again without building up from zero.
bool VideoCaptureSession::reduceQoS(unsigned int vsFrameRate, unsigned int clntFrameRate, long long vsBitRate, int qb,
                                    int tolerated, bool lossless, VideoSource* source)
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    const NetworkWarnings warnings = networkWarnings();
    KIV_DEBUG(logTag() + "Need QoS adaption " + std::to_string(qb) + "/" + std::to_string(tolerated) + " blg, " +
              std::to_string(clntFrameRate) + "/" + std::to_string(vsFrameRate) + " fps");
    bool changed = false;
    unsigned int f = vsFrameRate;
    long long b = vsBitRate;
    if (lossless)
    {
        changed = control.calcReducedLosslessQoS(vsFrameRate);
        if (changed)
        {
            // The warning goes out only together with a calculated reduction, after enough low
            // cycles, and once until it is withdrawn. A short dip therefore lowers the rate
            // without telling the user.
            if (!m_networkWarningSet && m_networkWarningThreshold >= warnings.lossless->m_thresholdTime.get())
            {
                m_networkWarningSet = true;
                addEvent(new CSWarningEvent(kNetworkBandwidthLowLossless, true, m_displayIndex));
            }
            f = clampFrameRate(control.m_vqs.m_frameRate);
        }
    }
    else
    {
        // A client showing fewer frames than the source produces, say 24 of 30, gets a lower frame
        // rate. If it keeps pace, the problem is taken to be the amount of data and the bit rate
        // is reduced instead.
        if (vsFrameRate > clntFrameRate)
        {
            changed = control.calcReducedFrameRate(vsFrameRate, m_noClientStats, true);
            if (changed)
            {
                f = clampFrameRate(control.m_vqs.m_frameRate);
                KIV_DEBUG(logTag() + "framerate update:  " + std::to_string(control.m_vqs.m_frameRate));
            }
        }
        else
        {
            changed = control.calcReducedBitRate(vsBitRate);
            if (changed)
            {
                b = control.m_vqs.m_avgBitRate;
                f = vsFrameRate - 1;
                KIV_DEBUG(logTag() + "reduced stream quality:  " + std::to_string(control.m_vqs.m_avgBitRate));
            }
        }
        if (changed && !m_networkWarningSet && m_networkWarningThreshold >= warnings.low->m_thresholdTime.get())
        {
            m_networkWarningSet = true;
            addEvent(new CSWarningEvent(kNetworkBandwidthLow, true, m_displayIndex));
        }
    }
    const bool allowed = source != nullptr && source->allowedVQSChange();
    if (changed && allowed)
    {
        if (changeVQS(f, b))
        {
            reductionApplied();
            return true;
        }
        if (qosDebugOn())
            KivLogger::debug(logTag() + "Applying changed VQS failed");
        return false;
    }
    if (changed)
    {
        KIV_DEBUG(logTag() + "Delaying videosource modification");
        return false;
    }
    if (allowed)
    {
        // Reached when nothing could be reduced any further. If more than two seconds of frames
        // are queued, over 50 at 25 fps, the stream is reset instead. Noting it as a parameter
        // change keeps the next step at the usual distance.
        const double queued = control.sendQueueBacklog();
        if (queued > 2.0 * vsFrameRate)
        {
            KIV_DEBUG(logTag() + "Found large frame backlog: avg of " + DBLTOSTDPrec(queued, 6) + " frames in queue");
            control.noteParameterChange(QoSClock::globalIntervalCount());
            requestVideoSourceRestart(VSE_RESET_STREAM);
        }
    }
    return false;
}

// Starts measuring afresh after a reduction. The collected samples describe the old parameters and
// would otherwise push the rate down again for a problem already dealt with.
void VideoCaptureSession::reductionApplied()
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    control.noteParameterChange(QoSClock::globalIntervalCount());
    if (qosDebugOn())
        KivLogger::debug(logTag() + "Modified VideoSource");
    m_qosBadCycles = 0;
    m_qosGoodCycles = 0;
    control.endPageLowRun();
    control.reinit();
    // Held until the function ends, so that code taking the same mutex cannot see some containers
    // emptied and others still full.
    KivScopedLock lock(&m_sendQoS.m_mutex);
    // Read before the containers are replaced; the same capacity is then used for all of them.
    const int capacity = m_sendQoS.m_queAvgLen.getCapacity();
    m_sendQoS.m_queAvgLen = ValueContainer<double>(capacity);
    m_sendQoS.m_fpInt = ValueContainer<int32_t>(capacity);
    m_sendQoS.m_bpInt = ValueContainer<int32_t>(capacity);
    m_sendQoS.m_queWaitCnt = ValueContainer<int32_t>(capacity);
    m_sendQoS.m_queNoWaitCnt = ValueContainer<int32_t>(capacity);
    m_sendQoS.m_queMoreFrameCnt = ValueContainer<int32_t>(capacity);
    m_sendQoS.m_frameProcTimes = ValueContainer<int64_t>(capacity);
}

// Lowers only the frame rate and hands the bit rate on unchanged. The target comes from the
// control's record of what the page painted in its low intervals.
bool VideoCaptureSession::reduceForPage(unsigned int vsFrameRate, long long vsBitRate, VideoSource* source)
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    const unsigned int target = control.pageFrameRate(vsFrameRate);
    KIV_DEBUG(logTag() + "Page behind for " + std::to_string(control.pageLowRun()) + " intervals at " +
              std::to_string(vsFrameRate) + " fps, lowering to " + std::to_string(target) + " fps");
    control.m_vqs.setFrameRate(target);
    const unsigned int f = clampFrameRate(control.m_vqs.m_frameRate);
    // The clamp can lift the target back to the current rate when the source already runs at its
    // minimum. Ending the run here means two new low intervals must pass before this is tried
    // again.
    if (f >= vsFrameRate)
    {
        KIV_DEBUG(logTag() + "Can't reduce framerate");
        control.endPageLowRun();
        return false;
    }
    // The run of low intervals is kept here, so a page that stays behind is handled again in the
    // next cycle.
    if (source == nullptr || !source->allowedVQSChange())
    {
        KIV_DEBUG(logTag() + "Delaying videosource modification");
        return false;
    }
    control.resetQoSCalc(static_cast<int>(f));
    if (!changeVQS(f, vsBitRate))
    {
        if (qosDebugOn())
            KivLogger::debug(logTag() + "Applying changed VQS failed");
        return false;
    }
    // Records the rate the page failed at, not the new one, so that later increases can stay below
    // it for a while. It is noted only once the change has been accepted.
    control.notePageShortfall(vsFrameRate, QoSClock::globalIntervalCount());
    reductionApplied();
    return true;
}

// Never touches the source. It only moves the limit this page offers to the shared source, with
// the same spacing between changes as for a single user.
void VideoCaptureSession::adjustSharedPageLimit(unsigned int vsFrameRate)
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    const uint64_t now = QoSClock::globalIntervalCount();
    if (!control.parameterChangeDue(now))
        return;
    const unsigned int lowest = QoS::minFrameRate(control.m_vqs.m_streamSpec);
    if (control.pageLowRun() >= 2)
    {
        // The offer does not go below the minimum for the stream kind. If that leaves nothing to
        // lower, no limit is set, but the run has ended all the same and two more low intervals
        // are needed.
        const unsigned int target = std::max(lowest, control.pageFrameRate(vsFrameRate));
        control.endPageLowRun();
        if (target >= vsFrameRate)
            return;
        KIV_DEBUG(logTag() + "Page behind on a shared source at " + std::to_string(vsFrameRate) + " fps, offering " +
                  std::to_string(target) + " fps");
        control.setSharedPageLimit(target);
        control.notePageShortfall(vsFrameRate, now);
        control.noteParameterChange(now);
        m_qosGoodCycles = 0;
        return;
    }
    // A limit of 0 means no limit, so there is nothing to raise.
    const unsigned int limit = control.sharedPageLimit();
    if (limit == 0 || m_qosGoodCycles <= control.stableInterval())
        return;
    // Back up as a single page would go, in one change: a tenth below the
    // rate it fell short at while its hold lasts, then without a limit.
    const unsigned int shortfall = control.pageShortfallLimit(now);
    // The maximum makes sure this step never lowers the offer. With a limit of 15 after falling
    // short at 30 it goes to 27, stays there while the hold lasts, and then drops to 0, which
    // removes the limit.
    const unsigned int raised = shortfall == 0 ? 0 : std::max(limit, shortfall);
    if (raised == limit)
        return;
    KIV_DEBUG(logTag() + "Page keeps up on a shared source, offering " +
              (raised == 0 ? std::string("any rate") : std::to_string(raised) + " fps"));
    control.setSharedPageLimit(raised);
    control.noteParameterChange(now);
    m_qosGoodCycles = 0;
}

bool VideoCaptureSession::improveQoS(unsigned int vsFrameRate, long long vsBitRate, bool lossless)
{
    VideoCaptureSessionQoSControl& control = m_qosControl;
    // The caller also gets here when the count of good cycles is still short, so this test
    // decides. With a stable interval of 10 the eleventh good cycle is the first that may raise
    // anything.
    if (m_qosGoodCycles <= control.stableInterval())
        return false;
    unsigned int f = vsFrameRate;
    long long b = vsBitRate;
    if (lossless)
    {
        if (qosTraceOn())
            KivLogger::trace(logTag() + "Lossless framerate at the moment " + std::to_string(vsFrameRate) + "fps");
        if (!control.calcImprovedLosslessQoS(vsFrameRate))
            return false;
        // Never above what the client chose for itself.
        const unsigned int limit = control.raiseLimit(QoSClock::globalIntervalCount());
        if (clampFrameRate(control.m_vqs.m_frameRate) > limit)
        {
            // Taking the larger of limit and current rate keeps an improvement from turning into a
            // reduction. At 25 fps, a calculated 30 under a limit of 28 gives 28; under a limit of
            // 20 it gives 25, which is no increase, and the function returns.
            control.m_vqs.setFrameRate(std::max(limit, vsFrameRate));
            if (clampFrameRate(control.m_vqs.m_frameRate) <= vsFrameRate)
                return false;
        }
        f = clampFrameRate(control.m_vqs.m_frameRate);
        if (qosDebugOn())
            KivLogger::debug(logTag() + "QoS improvements for lossless, now framerate " +
                             std::to_string(control.m_vqs.m_frameRate));
    }
    else
    {
        const uint64_t now = QoSClock::globalIntervalCount();
        bool frameRateUp = m_proxy->isWebClient() ? control.calcIncreasedPageFrameRate(vsFrameRate, now)
                                                  : control.calcIncreasedFrameRate(vsFrameRate);
        // Never above what the client chose for itself.
        const unsigned int limit = control.raiseLimit(now);
        // The same limit as for lossless streams, but a blocked frame rate does not end the
        // attempt, since the bit rate may still rise.
        if (frameRateUp && clampFrameRate(control.m_vqs.m_frameRate) > limit)
        {
            control.m_vqs.setFrameRate(std::max(limit, vsFrameRate));
            frameRateUp = clampFrameRate(control.m_vqs.m_frameRate) > vsFrameRate;
        }
        // A page that keeps up goes in one change to the highest rate it
        // may have; the others step through the increase matrix.
        if (frameRateUp)
        {
            const unsigned int wanted = clampFrameRate(control.m_vqs.m_frameRate);
            f = m_proxy->isWebClient() ? wanted : regulateFrameRateChange(wanted);
            // The regulated step may differ from the calculated rate; it is written back so that
            // m_vqs matches what is requested from the source.
            if (f != wanted)
                control.m_vqs.setFrameRate(f);
        }
        bool bitRateUp = false;
        // A bit rate configured as constant is left alone, and only the frame rate can then
        // improve.
        if (!QoS::m_bitRateConstant.get() && control.calcIncreasedBitRate(vsBitRate))
        {
            b = control.m_vqs.m_avgBitRate;
            bitRateUp = true;
        }
        if (!frameRateUp && !bitRateUp)
            return false;
    }
    // The warning is withdrawn only when the low count has fallen back to 0, so a first small
    // improvement while the stream still runs low leaves it standing.
    if (m_networkWarningSet && m_networkWarningThreshold == 0)
    {
        const NetworkWarnings warnings = networkWarnings();
        KivUserMessage* message = lossless ? warnings.lossless : warnings.low;
        addEvent(
            new CSWarningEvent(lossless ? kNetworkBandwidthLowLossless : kNetworkBandwidthLow, false, m_displayIndex));
        // A one-shot warning stays marked, so it is not raised again in this session.
        if (!message->m_oneShot.get())
            m_networkWarningSet = false;
    }
    if (!changeVQS(f, b, lossless || !m_proxy->isWebClient()))
        return false;
    // Unlike after a reduction, the collected samples are kept; only the cycle counts start again,
    // so the next raise needs a full stable interval.
    control.noteParameterChange(QoSClock::globalIntervalCount());
    m_qosBadCycles = 0;
    m_qosGoodCycles = 0;
    return true;
}

} // namespace kiv
