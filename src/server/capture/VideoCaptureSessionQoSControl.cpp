// A video session's QoS control: construction and resets, the client
// statistics reader, the backlog-free weights and the effective frame rate.

#include "VideoCaptureSessionQoSControl.h"

#include "CaptureSessionProxy.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KvlCSCom.h"
#include "QoS.h"
#include "QoSClock.h"
#include "VideoCaptureSession.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#define KIV_CP_FILE 220

namespace kiv {

namespace {

// Decode times a client can mean: up to a minute per frame.
constexpr double kMaxDecodeMs = 60000.0;
constexpr double kAnyFinite = std::numeric_limits<double>::max();

} // namespace

VideoCaptureSessionQoSControl::VideoCaptureSessionQoSControl(VideoCaptureSession& session, KivVideoStreamSpec spec,
                                                             bool webClient)
    : m_session(session), m_vqs(VideoQualitySpec::getCurrent(session.m_displayIndex, spec, webClient)),
      m_webClient(webClient), m_remoteClientStats(8), m_statRequestStats(60)
{
    setId();
    reinit();
    m_frameRateEstimate = QoS::startFrameRate(m_vqs, webClient);
    cleanBacklogFreeCount();
    m_interframeProcFactor = QoS::g_interframeProcFactor.get();
    m_interframeMinInterval = static_cast<double>(QoS::getInterframeMinInterval(webClient));
    publishTargets();
}

bool VideoCaptureSessionQoSControl::parameterChangeDue(uint64_t now) const
{
    return !m_parameterChanged || sinceParameterChange(now) >= kParameterChangeIntervals;
}

uint64_t VideoCaptureSessionQoSControl::sinceParameterChange(uint64_t now) const
{
    return now > m_lastParameterChangeInterval ? now - m_lastParameterChangeInterval : 0;
}

void VideoCaptureSessionQoSControl::noteParameterChange(uint64_t now)
{
    m_parameterChanged = true;
    m_lastParameterChangeInterval = now;
}

void VideoCaptureSessionQoSControl::publishTargets()
{
    m_publishedFrameRate.store(m_sharedWantedFrameRate != 0 ? m_sharedWantedFrameRate : currentFrameRate());
    m_publishedBitRate.store(m_vqs.m_avgBitRate);
    m_publishedStableInterval.store(stableInterval());
    m_publishedPageLimit.store(m_sharedPageLimit != 0 ? m_sharedPageLimit : kNoPageLimit);
    std::lock_guard<std::mutex> lock(m_publishedSpecMutex);
    m_publishedStreamSpec = m_vqs.m_streamSpec;
}

KivVideoStreamSpec VideoCaptureSessionQoSControl::publishedStreamSpec() const
{
    std::lock_guard<std::mutex> lock(m_publishedSpecMutex);
    return m_publishedStreamSpec;
}

void VideoCaptureSessionQoSControl::setId()
{
    m_id = m_session.id() + " (QoS)";
}

void VideoCaptureSessionQoSControl::reinit()
{
    KivScopedLock lock(&m_statsMutex);
    m_remoteClientStats.clear();
    m_remoteClientStats.m_reportsParsed = 0;
    m_sendQueueWithoutBacklogCount = 0;
}

void VideoCaptureSessionQoSControl::cleanBacklogFreeCount()
{
    std::fill(std::begin(m_backlogFreeCount), std::end(m_backlogFreeCount), 0);
}

int VideoCaptureSessionQoSControl::getMinPingTime()
{
    return m_session.m_proxy->minPing();
}

bool VideoCaptureSessionQoSControl::qosDebug() const
{
    return QoS::g_qosDebugEnabled.get();
}

long long VideoCaptureSessionQoSControl::minimumBitRate() const
{
    return QoS::defaultMinBitRate(m_vqs.m_streamSpec)
        .getRate(static_cast<unsigned long long>(m_vqs.m_outputWidth),
                 static_cast<unsigned long long>(m_vqs.m_outputHeight));
}

void VideoCaptureSessionQoSControl::resetStatsSendQueueWithoutBacklogCount(bool applySourceBitRate)
{
    m_sendQueueWithoutBacklogCount = 0;
    if (applySourceBitRate)
        m_vqs.setAvgBitRate(std::max(sourceBitRate(), minimumBitRate()));
}

int VideoCaptureSessionQoSControl::getClientEffectiveFrameRate(bool average, int count)
{
    KivScopedLock lock(&m_statsMutex);
    const ValueContainer<int32_t>& ring = m_remoteClientStats.framesPerInterval;
    int candidate = -1;
    const int held = ring.getCount();
    if (held > 0)
    {
        candidate = ring.getValue(0);
        const int n = (count < 0 || count > held) ? held : count;
        if (average && n > 0)
            candidate = static_cast<int>(ring.getAvgDbl(n, false) + 0.49);
    }
    if (candidate >= 0)
    {
        m_remoteClientStats.m_lastEffectiveFrameRate = candidate;
        return candidate;
    }
    const int last = m_remoteClientStats.m_lastEffectiveFrameRate;
    return last >= 0 ? last : candidate;
}

int VideoCaptureSessionQoSControl::getClientMaxEffectiveFrameRate(int count)
{
    KivScopedLock lock(&m_statsMutex);
    const ValueContainer<int32_t>& ring = m_remoteClientStats.framesPerInterval;
    const int held = ring.getCount();
    if (held == 0)
        return 0;
    int n = (count < 0 || count > held) ? held : count;
    if (n == 0)
        n = 1;
    int largest = ring.getValue(0);
    for (int i = 1; i < n; ++i)
        largest = std::max(largest, ring.getValue(i));
    return largest;
}

void VideoCaptureSessionQoSControl::recordFrameRate(int frameRate, int frameQueueBacklog)
{
    // Only 0..90 address the weights; entry 90 is the sum and is recomputed below.
    if (frameRate < 0 || frameRate >= kBacklogFreeSlots)
        return;
    int32_t& weight = m_backlogFreeCount[frameRate];
    if (frameQueueBacklog == 0)
        weight = weight > std::numeric_limits<int32_t>::max() / kBacklogFreeSlots - 90 ? weight : weight + 90;
    else if (frameQueueBacklog >= frameRate)
        weight = std::max(0, weight - 45);
    else
        weight = std::max(0, weight - frameRate / 2);
    int32_t sum = 0;
    for (int i = 0; i < kBacklogFreeSlots - 1; ++i)
    {
        if (m_backlogFreeCount[i] > 0)
            --m_backlogFreeCount[i];
        sum += m_backlogFreeCount[i];
    }
    m_backlogFreeCount[kBacklogFreeSlots - 1] = sum;
}

namespace {

// Reads one member; an unreadable value logs the member's error line.
template <typename T, typename Getter>
bool readMember(KivMessage& message, const std::string& key, const std::string& quotedKey, const char* constant,
                T& value, Getter get)
{
    try
    {
        value = (message.*get)(key);
        return true;
    }
    catch (Poco::Exception&)
    {
        KivLogger::error("Retrieved invalid value for " + quotedKey + " (" + constant + ")");
        return false;
    }
}

} // namespace

bool VideoCaptureSessionQoSControl::readInt(KivMessage& message, const std::string& key, const char* constant,
                                            int& value)
{
    return readMember(message, key, key, constant, value, &KivMessage::getIntValue);
}

bool VideoCaptureSessionQoSControl::readDouble(KivMessage& message, const std::string& key, const char* constant,
                                               double& value, double low, double high)
{
    // The member's text must be a whole number: the message's own double
    // reader takes any text as 0. Some clients send a decimal comma.
    std::string text = message.getStringValue(key);
    std::replace(text.begin(), text.end(), ',', '.');
    char* end = nullptr;
    value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // A client's number is used only when it is one the calculations can take.
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value) || value < low || value > high)
    {
        KivLogger::error("Retrieved invalid value for '" + key + "' (" + constant + ")");
        value = 0.0;
        return false;
    }
    return true;
}

bool VideoCaptureSessionQoSControl::parseClientStatMessage(KivMessage message, int currentConfigNo, int svrRecvFrameNr,
                                                           KivThread* thread)
{
    KIV_CHECKPOINT(thread);
    RemoteClientStats& stats = m_remoteClientStats;
    ++stats.m_reportsParsed;
    if (qosDebug())
        KIV_TRACE(m_id + ": Parsing client information");
    try
    {
        if (message.isNotNull(KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO))
        {
            int configNo = 0;
            if (!readInt(message, KvlCSCom::KIV_SVR_VS_PARAM_CONFIG_NO, "KIV_SVR_VS_PARAM_CONFIG_NO", configNo))
                return false;
            if (configNo < currentConfigNo)
                KIV_DEBUG(m_id + ": Stats for config " + std::to_string(configNo) + " currently at " +
                          std::to_string(currentConfigNo));
        }
        {
            KivScopedLock lock(&m_statsMutex);
            stats.svrRecvFrameNr.addValue(svrRecvFrameNr);
        }
        KIV_CHECKPOINT(thread);
        double decodeAvg = 0.0;
        double decodeStd = 0.0;
        double value = 0.0;
        if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_AVG))
            KIV_DEBUG(m_id + ": KIV_CLNT_STATS_DECODE_AVG is missing in stat message");
        else if (readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_AVG, "KIV_CLNT_STATS_DECODE_AVG", value, 0.0,
                            kMaxDecodeMs))
        {
            decodeAvg = value;
            stats.decodeAvg.addValue(value);
        }
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_MAX) &&
            readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_MAX, "KIV_CLNT_STATS_DECODE_MAX", value, 0.0,
                       kMaxDecodeMs))
            stats.decodeMax.addValue(static_cast<int32_t>(value));
        if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_DECODE_STD))
            KIV_DEBUG(m_id + ": KIV_CLNT_STATS_DECODE_STD is missing in stat message");
        else if (readDouble(message, KvlCSCom::KIV_CLNT_STATS_DECODE_STD, "KIV_CLNT_STATS_DECODE_STD", value,
                            -kAnyFinite, kAnyFinite))
        {
            decodeStd = value;
            stats.decodeStd.addValue(value);
        }
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_AVG) &&
            readDouble(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_AVG, "KIV_CLNT_STATS_FRAMESIZE_AVG", value,
                       -kAnyFinite, kAnyFinite))
            stats.frameSizeAvg.addValue(value);
        int number = 0;
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_MAX) &&
            readInt(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_MAX, "KIV_CLNT_STATS_FRAMESIZE_MAX", number))
            stats.frameSizeMax.addValue(number);
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_STD) &&
            readDouble(message, KvlCSCom::KIV_CLNT_STATS_FRAMESIZE_STD, "KIV_CLNT_STATS_FRAMESIZE_STD", value,
                       -kAnyFinite, kAnyFinite))
            stats.frameSizeStd.addValue(value);
        KIV_CHECKPOINT(thread);
        if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO))
        {
            KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_CLNT_FRAMENO missing");
            KivLogger::error(m_id + ": Received stat message: " + message.toString());
            return false;
        }
        int clientFrameNo = 0;
        if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_CLNT_FRAMENO, "KIV_CLNT_STATS_CLNT_FRAMENO", clientFrameNo))
            return false;
        {
            KivScopedLock lock(&m_statsMutex);
            stats.clntRecvFrameNr.addValue(clientFrameNo);
        }
        if (!message.isNotNull(KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO))
        {
            KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_SVR_FRAMENO missing");
            return false;
        }
        int serverFrameNo = 0;
        if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_SVR_FRAMENO, "KIV_CLNT_STATS_SVR_FRAMENO", serverFrameNo))
            return false;
        stats.svrFrameSendNr.addValue(serverFrameNo);
        if (serverFrameNo > 0)
            m_statRequestStats.markStatsReceived(serverFrameNo);
        // The client's interval runs from its previous answer to this one;
        // the frames the server sent in it lie between the two requests.
        // An interval in which the page began to decode holds the frames it
        // could not decode before its first key frame: it is not judged.
        m_pageFramesSent = -1;
        m_pagePainted = -1;
        m_pageReplaced = 0;
        m_pagePreviousDecodeMs = m_pageDecodeMs;
        m_pageDecodeMs = decodeAvg;
        const bool wasDecoding = m_pageDecoding;
        m_pageDecoding = decodeAvg > 0.0;
        if (serverFrameNo > 0)
        {
            if (wasDecoding && m_lastAnsweredFrameNo > 0 && serverFrameNo > m_lastAnsweredFrameNo)
                m_pageFramesSent = serverFrameNo - m_lastAnsweredFrameNo;
            m_lastAnsweredFrameNo = serverFrameNo;
        }
        int framesPerInterval = -1;
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT))
        {
            if (!readInt(message, KvlCSCom::KIV_CLNT_STATS_CLNT_FRPINT, "KIV_CLNT_STATS_CLNT_FRPINT",
                         framesPerInterval))
                return false;
            if (framesPerInterval >= 0)
                m_pagePainted = framesPerInterval;
            KivScopedLock lock(&m_statsMutex);
            stats.framesPerInterval.addValue(framesPerInterval);
        }
        else
        {
            KivLogger::error(m_id + ": Client stat message incomplete KIV_CLNT_STATS_CLNT_FRPINT missing");
            KivLogger::error(m_id + ": Received stat message: " + message.toString());
        }
        // Pictures a newer one replaced within one animation frame: a page
        // sends them when it follows the frames it was sent, not only those
        // painted.
        int replaced = 0;
        if (message.isNotNull(KvlCSCom::KIV_CLNT_STATS_CLNT_FROINT) &&
            readInt(message, KvlCSCom::KIV_CLNT_STATS_CLNT_FROINT, "KIV_CLNT_STATS_CLNT_FROINT", replaced) &&
            replaced > 0)
            m_pageReplaced = replaced;
        logClientSummary(framesPerInterval, decodeAvg, decodeStd, serverFrameNo, clientFrameNo);
        return true;
    }
    catch (std::exception& e)
    {
        // A message without a JSON object, or a ring that refused a value.
        KivLogger::error(m_id + ": Can't read stat message: " + e.what());
        return false;
    }
}

void VideoCaptureSessionQoSControl::logClientSummary(int framesPerInterval, double decodeAvg, double decodeStd,
                                                     int svrFrameNo, int clntFrameNo)
{
    const uint64_t now = QoSClock::globalIntervalCount();
    if (!qosDebug() && !(m_lastStatsLogInterval + 10 < now))
        return;
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    m_lastStatsLogInterval = now;
    const int64_t backlog = static_cast<int64_t>(svrFrameNo) - clntFrameNo;
    // A report interval of 0 or less asks for no periodic line.
    const int reportInterval = CaptureSession::m_reportInterval.get();
    const bool periodic = reportInterval > 0 && m_session.m_cleanIntervalCount.load() % reportInterval == 0;
    if (!periodic && backlog < 3)
        return;
    std::string line = m_session.m_name + " client: " + std::to_string(framesPerInterval) + " fpi, ";
    if (decodeStd > -0.1)
        line += DBLTOSTDPrec(decodeAvg, 2) + "ms avg dec, " + DBLTOSTDPrec(decodeStd, 2) + " std dev, ";
    line += "frame " + std::to_string(svrFrameNo);
    if (backlog != 0)
        line += ", backlog " + std::to_string(backlog);
    KivLogger::debug(line);
}

void VideoCaptureSessionQoSControl::resetQoSCalc(int initialFrameRate)
{
    KIV_DEBUG(m_id + ": Reset QoS calculation, new initial frame rate " + std::to_string(initialFrameRate));
    m_frameRateEstimate = initialFrameRate;
    m_minEstimateCount = 0;
    m_maxEstimateCount = 0;
    m_session.m_qosBadCycles = 0;
    m_session.m_qosGoodCycles = 0;
    cleanBacklogFreeCount();
}

void VideoCaptureSessionQoSControl::resetQoSCalcHard(int initialFrameRate)
{
    KIV_DEBUG(m_id + ": Hard reset QoS calculation");
    resetQoSCalc(initialFrameRate);
    m_interframeMinInterval = static_cast<double>(QoS::getInterframeMinInterval(m_webClient));
    m_interframeProcFactor = QoS::g_interframeProcFactor.get();
}

double VideoCaptureSessionQoSControl::newestDecodeAvg()
{
    const ValueContainer<double>& ring = m_remoteClientStats.decodeAvg;
    return ring.getCount() > 0 ? ring.getValue(0) : 0.0;
}

bool VideoCaptureSessionQoSControl::noClientStatistics()
{
    const ValueContainer<double>& ring = m_remoteClientStats.decodeAvg;
    return ring.getCount() == 0 || !(ring.getValue(0) > 0.0);
}

int64_t VideoCaptureSessionQoSControl::framesOnTheWire()
{
    KivScopedLock lock(&m_statsMutex);
    const RemoteClientStats& stats = m_remoteClientStats;
    if (stats.clntRecvFrameNr.getCount() < 2 || stats.svrRecvFrameNr.getCount() < 2)
        return 0;
    const int64_t onTheWire =
        static_cast<int64_t>(stats.svrRecvFrameNr.getValue(0)) - stats.clntRecvFrameNr.getValue(0) - 1;
    return onTheWire < 0 ? 0 : onTheWire;
}

void VideoCaptureSessionQoSControl::newestFrameNumbers(int64_t& server, int64_t& client)
{
    KivScopedLock lock(&m_statsMutex);
    const RemoteClientStats& stats = m_remoteClientStats;
    server = stats.svrRecvFrameNr.getCount() > 0 ? stats.svrRecvFrameNr.getValue(0) : -1;
    client = stats.clntRecvFrameNr.getCount() > 0 ? stats.clntRecvFrameNr.getValue(0) : -1;
}

unsigned int VideoCaptureSessionQoSControl::currentFrameRate() const
{
    const unsigned int low = QoS::minFrameRate(m_vqs.m_streamSpec);
    const unsigned int high = QoS::maxFrameRate(m_vqs.m_streamSpec);
    const unsigned int rate = m_vqs.m_frameRate;
    if (rate > high)
        return high;
    return rate < low ? low : rate;
}

bool VideoCaptureSessionQoSControl::losslessStream() const
{
    return QoS::isLosslessFamily(m_vqs.m_streamSpec);
}

int VideoCaptureSessionQoSControl::stableInterval() const
{
    return losslessStream() ? QoS::g_qosClientStableIntervalLossless.get() : QoS::g_qosClientStableInterval.get();
}

double VideoCaptureSessionQoSControl::sendQueueBacklog()
{
    CaptureSessionQoSControl& send = m_session.m_sendQoS;
    KivScopedLock lock(&send.m_mutex);
    return send.m_queAvgLen.getCount() > 0 ? send.m_queAvgLen.getValue(0) : 0.0;
}

int VideoCaptureSessionQoSControl::sendQueueCount()
{
    CaptureSessionQoSControl& send = m_session.m_sendQoS;
    KivScopedLock lock(&send.m_mutex);
    return send.m_queAvgLen.getCount();
}

unsigned int VideoCaptureSessionQoSControl::sourceFrameRate()
{
    unsigned int frameRate = 0;
    long long bitRate = 0;
    m_session.sourceRates(frameRate, bitRate);
    return frameRate;
}

long long VideoCaptureSessionQoSControl::sourceBitRate()
{
    unsigned int frameRate = 0;
    long long bitRate = 0;
    m_session.sourceRates(frameRate, bitRate);
    return bitRate;
}

unsigned int VideoCaptureSessionQoSControl::holdToCeiling(unsigned int frameRate) const
{
    const unsigned int ceiling = m_clientFrameRateCeiling.load();
    return ceiling != 0 && frameRate > ceiling ? ceiling : frameRate;
}

namespace {

// A page that misses fewer pictures than this in an interval keeps up: at a
// few frames an interval one or two pictures overtaken before an animation
// frame are no shortfall.
constexpr int kPageMinShortfall = 3;

// Pictures that come out of the decoder this late on average, and this many
// frames late at the stream's rate, show a page whose decoder falls behind,
// even if it still paints nearly every one. A decoder that keeps a few
// pictures for their successors is as many frames late at any rate.
constexpr double kPageLateDecodeMs = 150.0;
constexpr double kPageLateFrames = 6.0;

} // namespace

int VideoCaptureSessionQoSControl::pageShown() const
{
    if (m_pagePainted < 0)
        return -1;
    // Both counts are the client's: their sum must not overflow.
    return static_cast<int>(
        std::min<long long>(static_cast<long long>(m_pagePainted) + m_pageReplaced, std::numeric_limits<int>::max()));
}

bool VideoCaptureSessionQoSControl::pageLate() const
{
    // A backlog that shrinks by a quarter an interval is being caught up:
    // the step that made it shrink is not taken twice.
    const double frames = m_pageDecodeMs * currentFrameRate() / 1000.0;
    return m_pageDecodeMs > kPageLateDecodeMs && frames > kPageLateFrames &&
           m_pageDecodeMs * 4 > m_pagePreviousDecodeMs * 3;
}

VideoCaptureSessionQoSControl::PageInterval VideoCaptureSessionQoSControl::judgePageInterval() const
{
    if (m_pageFramesSent <= 0 || m_pagePainted < 0)
        return PageInterval::Unknown;
    const long long sent = m_pageFramesSent;
    // A picture replaced in time was not missed: below the display's rate
    // two pictures can still come out within one animation frame.
    const long long painted = pageShown();
    if (pageLate())
        return PageInterval::Low;
    if (sent - painted < kPageMinShortfall || painted * 10 >= sent * 9)
        return PageInterval::Good;
    return painted * 5 < sent * 4 ? PageInterval::Low : PageInterval::Held;
}

void VideoCaptureSessionQoSControl::notePageLowInterval(double share)
{
    share = std::min(1.0, std::max(0.0, share));
    m_pageLowBestShare = m_pageLowRun == 0 ? share : std::max(m_pageLowBestShare, share);
    ++m_pageLowRun;
}

void VideoCaptureSessionQoSControl::endPageLowRun()
{
    m_pageLowRun = 0;
    m_pageLowBestShare = 0.0;
}

unsigned int VideoCaptureSessionQoSControl::pageFrameRate(unsigned int vsFrameRate) const
{
    if (vsFrameRate <= 1)
        return vsFrameRate;
    // A page that painted only a few pictures of a long stall is halved at
    // most per step: the next intervals show whether it needs less.
    const unsigned int half = (vsFrameRate + 1) / 2;
    // The share is a quotient of whole frames: 20 of 30 is 20 frames/s at 30.
    const auto painted = static_cast<unsigned int>(static_cast<double>(vsFrameRate) * m_pageLowBestShare + 1e-9);
    return std::min(vsFrameRate - 1, std::max(half, painted));
}

void VideoCaptureSessionQoSControl::notePageShortfall(unsigned int frameRate, uint64_t now)
{
    // A page that falls short again at the rate it was given back after its
    // hold keeps the tenth below it twice as long; a shortfall elsewhere, or
    // long after the last, starts again with the shortest hold.
    const bool again = m_pageShortfallRate != 0 && frameRate == m_pageShortfallRate && now >= m_pageShortfallInterval &&
                       now - m_pageShortfallInterval < 2 * kPageShortfallMaxHoldIntervals;
    m_pageShortfallHold =
        again ? std::min(2 * m_pageShortfallHold, kPageShortfallMaxHoldIntervals) : kPageShortfallHoldIntervals;
    m_pageShortfallRate = frameRate;
    m_pageShortfallInterval = now;
}

unsigned int VideoCaptureSessionQoSControl::raiseLimit(uint64_t now) const
{
    const unsigned int ceiling = m_clientFrameRateCeiling.load();
    const unsigned int limit = ceiling != 0 ? ceiling : std::numeric_limits<unsigned>::max();
    const unsigned int shortfall = pageShortfallLimit(now);
    return shortfall != 0 ? std::min(limit, shortfall) : limit;
}

unsigned int VideoCaptureSessionQoSControl::pageShortfallLimit(uint64_t now) const
{
    const bool held = m_pageShortfallRate != 0 && now >= m_pageShortfallInterval &&
                      now - m_pageShortfallInterval < m_pageShortfallHold;
    if (!m_webClient || !held)
        return 0;
    // A tenth below the rate that fell short, so that a page just able to
    // take a rate is not pushed past it again and again; once the hold is
    // over, the next raise tries that rate again.
    return std::max(1u, std::min(m_pageShortfallRate * 9 / 10, m_pageShortfallRate - 1));
}

bool VideoCaptureSessionQoSControl::calcIncreasedPageFrameRate(unsigned int vsFrameRate, uint64_t now)
{
    if (m_session.startingUp())
        return false;
    const unsigned int low = QoS::minFrameRate(m_vqs.m_streamSpec);
    const unsigned int high = QoS::maxFrameRate(m_vqs.m_streamSpec);
    const unsigned int target = std::max(low, std::min(high, raiseLimit(now)));
    if (target <= vsFrameRate)
    {
        if (qosDebug())
            KIV_TRACE(m_id + ": Can't increase framerate " + std::to_string(vsFrameRate) + " to " +
                      std::to_string(target));
        return false;
    }
    resetQoSCalc(static_cast<int>(target));
    m_vqs.setFrameRate(target);
    if (qosDebug())
        KIV_DEBUG(m_id + ": Page keeps up, maximal framerate changed from " + std::to_string(vsFrameRate) + " to " +
                  std::to_string(target));
    return true;
}

} // namespace kiv
