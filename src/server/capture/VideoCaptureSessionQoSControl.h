#pragma once
// The quality-of-service state of one video session: the quality spec it
// asks for, what its client reported, and the frame-rate and bit-rate
// calculations built on those reports.

#include "KivMessage.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "RemoteClientStats.h"
#include "StatRequestStats.h"
#include "VideoQualitySpec.h"
#include "VideoSourceStats.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kiv {

class KivThread;
class VideoCaptureSession;

/// Lives inside its video session and is used on the session's thread. Two
/// readings come from other threads: the client proxy asks for the
/// effective frame rate and the frame intake for the frames on the wire;
/// both go through m_statsMutex, under which the parser pushes the rings
/// they read. The stat-request history locks itself.
class VideoCaptureSessionQoSControl
{
public:
    static constexpr int kBacklogFreeSlots = 91;

    VideoCaptureSessionQoSControl(VideoCaptureSession& session, KivVideoStreamSpec spec, bool webClient);

    /// Log id: the session's id and " (QoS)".
    void setId();
    /// Empties the client rings; the reports-parsed count and the
    /// backlog-free interval count start again.
    void reinit();
    void cleanBacklogFreeCount();
    /// Smallest ping round trip of the client, in ms.
    int getMinPingTime();
    void resetStatsSendQueueWithoutBacklogCount(bool applySourceBitRate);
    /// Frames per interval the client handles; never negative. Any thread.
    int getClientEffectiveFrameRate(bool average, int count);
    /// Largest of the newest count frames-per-interval values; 0 without any. Any thread.
    int getClientMaxEffectiveFrameRate(int count);
    /// Backlog-free weight of the source frame rate; rates outside 0..90 are ignored.
    void recordFrameRate(int frameRate, int frameQueueBacklog);
    /// Reads one client statistics message into the rings; false when rejected.
    bool parseClientStatMessage(KivMessage message, int currentConfigNo, int svrRecvFrameNr, KivThread* thread);
    void resetQoSCalc(int initialFrameRate);
    void resetQoSCalcHard(int initialFrameRate);

    // Frame-rate calculation.
    int calcNewFrameRate();
    bool reduceFrameRateParameter();
    void calculateQoSFrameRateParameter();
    bool calcReducedFrameRate(unsigned int vsFrameRate, bool clientStartingUp, bool allowForcedReduce);
    bool calcIncreasedFrameRate(unsigned int vsFrameRate);

    // Bit-rate and lossless steps.
    void calculateQoSBitRateParameter();
    bool calcReducedBitRate(long long vsBitRate);
    bool calcIncreasedBitRate(long long vsBitRate);
    bool calcReducedLosslessQoS(unsigned int vsFrameRate);
    bool calcImprovedLosslessQoS(unsigned int vsFrameRate);

    /// Newest reported average decode time, 0 without reports.
    double newestDecodeAvg();
    /// True when the decodeAvg ring is empty or its newest value is not above 0.
    bool noClientStatistics();
    /// Frames sent but not yet reported received, from the two newest reports; 0 when unknown. Any thread.
    int64_t framesOnTheWire();
    /// Newest server and client frame numbers of the reports, -1 for an empty ring.
    void newestFrameNumbers(int64_t& server, int64_t& client);
    /// The frame rate of m_vqs clamped to its encoding's limits.
    unsigned int currentFrameRate() const;
    bool losslessStream() const;
    /// Stable-interval count for this stream's kind.
    int stableInterval() const;
    /// The newest average send-queue length of the session's sender, 0 when none.
    double sendQueueBacklog();
    /// Number of send-queue values held.
    int sendQueueCount();
    /// Minimum bit rate of m_vqs's stream at its output size.
    long long minimumBitRate() const;
    /// Encoding parameters change at most once in 5 s: every change of a
    /// stream source restarts its encoder, and the client's reports need a
    /// few intervals to show what a change did. Counted in the one-second
    /// global intervals that pace the reports: a change made anywhere in one
    /// interval is more than 5 s before the start of the sixth after it.
    static constexpr uint64_t kParameterChangeIntervals = 6;
    /// True when no parameter change was applied within the spacing before
    /// global interval now; the first change is always due.
    bool parameterChangeDue(uint64_t now) const;
    /// Global intervals since the last applied change; only meaningful once one was applied.
    uint64_t sinceParameterChange(uint64_t now) const;
    /// Records a change applied to the video source in global interval now.
    void noteParameterChange(uint64_t now);

    /// The frame rate the client asked for (0: none); the quality control
    /// raises the source no further, so that the client's choice lasts. A
    /// later request replaces it, higher or lower.
    /// Read by the source's thread too, for the shared stream's limit.
    void setClientFrameRateCeiling(unsigned int frameRate) { m_clientFrameRateCeiling.store(frameRate); }
    unsigned int clientFrameRateCeiling() const { return m_clientFrameRateCeiling.load(); }
    /// frameRate, or the client's ceiling when that is lower.
    unsigned int holdToCeiling(unsigned int frameRate) const;

    // What a browser page shows. A page reports the pictures it painted in
    // each statistics interval; set against the frames the server sent in
    // that interval (between the two requests that framed it), they say
    // whether the page keeps up, whatever single decode times say.
    enum class PageInterval
    {
        Unknown, ///< nothing to set the pictures against, or no frames sent
        Low,     ///< painted below 80 % of the frames sent
        Held,    ///< painted at least 80 % but below 90 %: neither low nor good
        Good,    ///< painted at least 90 %, or too few frames missing to matter
    };
    /// Frames sent in the client's last interval; -1 when unknown.
    int pageFramesSent() const { return m_pageFramesSent; }
    /// Pictures painted or replaced in time in the last interval, -1 when the page did not say.
    int pageShown() const;
    PageInterval judgePageInterval() const;
    /// Whether the last interval's pictures came out of the page's decoder late on average, and
    /// not catching up.
    bool pageLate() const;
    /// Counts one low interval of the page; share is the part of the sent
    /// frames it painted (1 when unknown).
    void notePageLowInterval(double share);
    /// Ends the current run of low intervals.
    void endPageLowRun();
    int pageLowRun() const { return m_pageLowRun; }
    /// The frame rate a page that fell short in the current low run can take:
    /// the source's rate times the best share painted in the run, at least
    /// half the source's rate, below it when the source runs above 1.
    unsigned int pageFrameRate(unsigned int vsFrameRate) const;
    /// Remembers that the page fell short with the source at frameRate: a
    /// new shortfall at the rate that fell short last doubles the hold.
    void notePageShortfall(unsigned int frameRate, uint64_t now);
    /// Global intervals a first shortfall holds the raises a tenth below its rate.
    static constexpr uint64_t kPageShortfallHoldIntervals = 10;
    /// The longest hold, however often the page fell short at one rate.
    static constexpr uint64_t kPageShortfallMaxHoldIntervals = 300;
    /// Global intervals in which a page's shortfall held raises back at the
    /// newest shortfall's rate; 0 without one.
    uint64_t pageShortfallHold() const { return m_pageShortfallRate != 0 ? m_pageShortfallHold : 0; }
    /// The highest frame rate a raise may reach: the
    /// client's ceiling, and for a page that fell short lately, a tenth below
    /// the rate it fell short at.
    unsigned int raiseLimit(uint64_t now) const;
    /// The raise of a page that keeps up: toward the encoding's maximum
    /// within raiseLimit, stepped by the session. True when m_vqs now asks
    /// for more than vsFrameRate.
    bool calcIncreasedPageFrameRate(unsigned int vsFrameRate, uint64_t now);
    /// A tenth below the rate a page fell short at, while that shortfall is
    /// recent; 0 otherwise.
    unsigned int pageShortfallLimit(uint64_t now) const;

    /// On a shared source a page's rules cannot change the stream: the
    /// session offers the frame rate its page can take instead (0: no
    /// limit), and the source's multi-user control follows the lowest.
    void setSharedPageLimit(unsigned int frameRate) { m_sharedPageLimit = frameRate; }
    unsigned int sharedPageLimit() const { return m_sharedPageLimit; }
    /// On a shared source a page wants the encoding's highest rate within
    /// its client's ceiling, whatever the source runs at now: what it can
    /// take is its offer. 0 off a shared source: the session's own rate.
    void setSharedWantedFrameRate(unsigned int frameRate) { m_sharedWantedFrameRate = frameRate; }
    /// A page on a shared source that keeps up counts as stable for the
    /// source's control at once: its offer already holds what it can take.
    void setSharedPageSteady(bool steady) { m_sharedPageSteady.store(steady); }
    bool sharedPageSteady() const { return m_sharedPageSteady.load(); }

    /// Publishes the clamped frame rate, the average bit rate and the stable
    /// interval of m_vqs for the frame intake, which runs on the source's thread.
    void publishTargets();
    unsigned int publishedFrameRate() const { return m_publishedFrameRate.load(); }
    long long publishedBitRate() const { return m_publishedBitRate.load(); }
    int publishedStableInterval() const { return m_publishedStableInterval.load(); }
    /// The shared-page limit as published, kNoPageLimit for none.
    unsigned int publishedPageLimit() const { return m_publishedPageLimit.load(); }
    static constexpr unsigned int kNoPageLimit = VideoSourceStats::kNoPageLimit;
    KivVideoStreamSpec publishedStreamSpec() const;

    VideoCaptureSession& m_session;
    std::string m_id;
    uint64_t m_lastStatsLogInterval = 0;
    VideoQualitySpec m_vqs;
    bool m_webClient;
    RemoteClientStats m_remoteClientStats;
    StatRequestStats m_statRequestStats;
    int32_t m_backlogFreeCount[kBacklogFreeSlots] = {};
    int32_t m_sendQueueWithoutBacklogCount = 0;
    double m_interframeProcFactor = 0.0;
    double m_interframeMinInterval = 0.0;
    int32_t m_frameRateEstimate = 0;
    int32_t m_minEstimateCount = 0;
    int32_t m_maxEstimateCount = 0;
    unsigned int m_safetyMargin = 0;

    /// Guards the client rings and the last effective frame rate against the readers on other threads.
    KivMutex m_statsMutex;

private:
    std::atomic<unsigned int> m_clientFrameRateCeiling{0};
    int32_t m_lastAnsweredFrameNo = 0;
    bool m_pageDecoding = false;
    int32_t m_pageFramesSent = -1;
    int32_t m_pagePainted = -1;
    int32_t m_pageReplaced = 0;
    double m_pageDecodeMs = 0.0;
    double m_pagePreviousDecodeMs = 0.0;
    int32_t m_pageLowRun = 0;
    double m_pageLowBestShare = 0.0;
    unsigned int m_pageShortfallRate = 0;
    uint64_t m_pageShortfallInterval = 0;
    uint64_t m_pageShortfallHold = 0;
    unsigned int m_sharedWantedFrameRate = 0;
    std::atomic<bool> m_sharedPageSteady{false};
    bool m_parameterChanged = false;
    uint64_t m_lastParameterChangeInterval = 0;
    std::atomic<unsigned int> m_publishedFrameRate{0};
    std::atomic<long long> m_publishedBitRate{0};
    std::atomic<int> m_publishedStableInterval{2};
    unsigned int m_sharedPageLimit = 0;
    std::atomic<unsigned int> m_publishedPageLimit{kNoPageLimit};
    mutable std::mutex m_publishedSpecMutex;
    KivVideoStreamSpec m_publishedStreamSpec;

    bool readInt(KivMessage& message, const std::string& key, const char* constant, int& value);
    bool readDouble(KivMessage& message, const std::string& key, const char* constant, double& value, double low,
                    double high);
    void logClientSummary(int framesPerInterval, double decodeAvg, double decodeStd, int svrFrameNo, int clntFrameNo);
    bool qosDebug() const;
    /// Source frame rate and bit rate through the session, 0 without a source.
    unsigned int sourceFrameRate();
    long long sourceBitRate();
};

} // namespace kiv
