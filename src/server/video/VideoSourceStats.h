#pragma once
// The per-interval statistics a video source gathers from the capture
// sessions it serves, read by its multi-user quality control.

#include <cstdint>

namespace kiv {

/// A plain record, the first base of every video source. Sessions update it
/// in addVideoFrame on the source's thread during distribution; the source
/// reads and rolls it over on the same thread.
class VideoSourceStats
{
public:
    /// m_minPageFrameRate when no page limits the source.
    static constexpr uint32_t kNoPageLimit = 4096;

    explicit VideoSourceStats(uint64_t intervalCount = 0) : m_intervalCount(intervalCount) {}

    /// Sets the values that start a new interval.
    void rollOverInterval()
    {
        m_maxClientBacklog = 0;
        m_maxQueueBacklog = 0;
        m_frameQueueBacklog = 0;
        m_minSessionFrameRate = 4096;
        m_minSessionBitRate = 2147483647;
        m_minPageFrameRate = kNoPageLimit;
        m_stableSessions = 0;
        m_badStateSessions = 0;
        m_servedSessions = 0;
    }

    /// Clears what is counted per frame before a frame is handed out.
    void resetFrameCounts()
    {
        m_frameQueueBacklog = 0;
        m_stableSessions = 0;
        m_badStateSessions = 0;
        m_servedSessions = 0;
    }

    uint64_t m_intervalCount = 0;
    int32_t m_maxClientBacklog = 0;
    int32_t m_maxQueueBacklog = 0;
    int32_t m_frameQueueBacklog = 0;
    uint32_t m_minSessionFrameRate = 0;
    int64_t m_minSessionBitRate = 0;
    /// The lowest frame rate a session's page can take.
    uint32_t m_minPageFrameRate = kNoPageLimit;
    int32_t m_stableSessions = 0;
    int32_t m_badStateSessions = 0;
    int32_t m_servedSessions = 0;
    int32_t m_frameCounter = 0;
};

} // namespace kiv
