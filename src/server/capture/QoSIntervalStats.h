#pragma once
// Bytes sent per one-second interval of the global interval counter, for all
// traffic, video and audio: the current interval's counters, the bit counts
// of the last closed intervals in rings, and the bandwidth log lines.

#include "ValueContainer.h"

#include <cstdint>
#include <string>

namespace kiv {

/// Interval statistics of one sender (a client, or the whole server). Takes
/// no lock: the owner serialises the calls on one object.
class QoSIntervalStats
{
public:
    /// Total and video rings of ringSize entries, audio ring of audioRingSize;
    /// the first interval starts at the current global interval count.
    QoSIntervalStats(int ringSize, int audioRingSize);
    QoSIntervalStats(const QoSIntervalStats&) = delete;
    QoSIntervalStats& operator=(const QoSIntervalStats&) = delete;

    void setID(std::string id) { m_id = std::move(id); }
    const std::string& id() const { return m_id; }
    /// Adds bytes sent; -1 (any negative count) stands for nothing of that medium.
    virtual void reportSendIntervalBytes(int videoBytes, int audioBytes);
    /// Closes the current interval into the rings and starts the next.
    virtual void storePreviousValues();
    /// The bandwidth debug lines, when there is traffic and a client.
    void logBandwidth();
    /// Where logBandwidth learns how many clients are connected (the hub's
    /// count, set at start-up); none set counts as no client.
    static void setClientCount(uint64_t (*count)());

    int64_t totalBytes() const { return m_totalBytes; }
    int64_t videoBytes() const { return m_videoBytes; }
    int64_t audioBytes() const { return m_audioBytes; }
    int64_t currentTotalBits() const { return m_currentTotalBits; }
    int64_t currentVideoBits() const { return m_currentVideoBits; }
    int64_t currentAudioBits() const { return m_currentAudioBits; }
    /// Bits of the closed intervals; index 0 is the newest.
    const ValueContainer<long long>& totalRing() const { return m_totalRing; }
    const ValueContainer<long long>& videoRing() const { return m_videoRing; }
    const ValueContainer<long long>& audioRing() const { return m_audioRing; }
    uint64_t startInterval() const { return m_startInterval; }

private:
    std::string m_id;
    uint64_t m_startInterval;
    // Bits are counted in 64 bits: a server that sends more than 268 MB in
    // one second must not wrap its counters.
    int64_t m_currentTotalBits = 0;
    int64_t m_totalBytes = 0;
    ValueContainer<long long> m_totalRing;
    int64_t m_currentVideoBits = 0;
    int64_t m_videoBytes = 0;
    ValueContainer<long long> m_videoRing;
    int64_t m_currentAudioBits = 0;
    int64_t m_audioBytes = 0;
    ValueContainer<long long> m_audioRing;
};

} // namespace kiv
