#pragma once
// Byte and bit-rate statistics per one-second interval: the current
// interval's counters and the histories of the last closed intervals, for
// all traffic, video and audio.

#include <cstdint>
#include <deque>
#include <string>

namespace kiv {

/// Interval statistics of one sender (a client, or the whole server). Not
/// locked: the owner serialises its use.
class QoSIntervalStats
{
public:
    /// History lengths: total and video keep historySize closed intervals,
    /// audio keeps audioHistorySize. The first interval starts now.
    QoSIntervalStats(int historySize, int audioHistorySize);
    QoSIntervalStats(const QoSIntervalStats&) = delete;
    QoSIntervalStats& operator=(const QoSIntervalStats&) = delete;

    void setID(std::string id) { m_id = std::move(id); }
    const std::string& id() const { return m_id; }
    /// Adds bytes to the current interval; -1 leaves that kind unchanged.
    virtual void reportSendIntervalBytes(int videoBytes, int audioBytes);
    /// Closes the current interval into the histories and starts the next.
    virtual void storePreviousValues();
    /// The bandwidth line(s) at debug level, see the class comment of the caller.
    void logBandwidth();

    uint64_t totalBytes() const { return m_totalBytes; }
    uint64_t videoBytes() const { return m_videoBytes; }
    uint64_t audioBytes() const { return m_audioBytes; }
    uint64_t currentTotalBits() const { return m_totalBits; }
    uint64_t currentVideoBits() const { return m_videoBits; }
    uint64_t currentAudioBits() const { return m_audioBits; }
    const std::deque<uint64_t>& totalHistory() const { return m_totalHistory; }
    const std::deque<uint64_t>& audioHistory() const { return m_audioHistory; }
    const std::deque<uint64_t>& videoHistory() const { return m_videoHistory; }
    uint64_t intervalStart() const { return m_intervalStart; }

private:
    static void push(std::deque<uint64_t>& history, uint64_t value, std::size_t limit);

    std::string m_id;
    std::size_t m_historySize;
    std::size_t m_audioHistorySize;
    uint64_t m_intervalStart;
    uint64_t m_totalBits = 0;
    uint64_t m_videoBits = 0;
    uint64_t m_audioBits = 0;
    uint64_t m_totalBytes = 0;
    uint64_t m_videoBytes = 0;
    uint64_t m_audioBytes = 0;
    std::deque<uint64_t> m_totalHistory;
    std::deque<uint64_t> m_videoHistory;
    std::deque<uint64_t> m_audioHistory;
};

} // namespace kiv
