/*
 * Counts what a sender transmits in the running interval and keeps the bit counts of closed ones.
 * reportSendIntervalBytes adds to the counters, storePreviousValues moves the bit counters into
 * the histories and clears them, and logBandwidth reads only the histories, so traffic of the open
 * interval shows up solely in its byte totals. Those byte totals are never reset here.
 */
#include "QoSIntervalStats.h"

#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "Server.h"

#include <algorithm>
#include <numeric>

namespace kiv {

// Lengths below 1 are raised to 1, so a history holds at least the last closed interval once one
// was stored.
QoSIntervalStats::QoSIntervalStats(int historySize, int audioHistorySize)
    : m_historySize(static_cast<std::size_t>(std::max(historySize, 1))),
      m_audioHistorySize(static_cast<std::size_t>(std::max(audioHistorySize, 1))),
      m_intervalStart(getGlobalIntervalCount())
{
}

void QoSIntervalStats::reportSendIntervalBytes(int videoBytes, int audioBytes)
{
    // A negative count skips its kind. 1000 video bytes with -1 for audio add 8000 bits and 1000
    // bytes to the video and total counters.
    if (videoBytes >= 0)
    {
        const auto bytes = static_cast<uint64_t>(videoBytes);
        m_videoBits += bytes * 8;
        m_totalBits += bytes * 8;
        m_videoBytes += bytes;
        m_totalBytes += bytes;
    }
    if (audioBytes >= 0)
    {
        const auto bytes = static_cast<uint64_t>(audioBytes);
        m_audioBits += bytes * 8;
        m_totalBits += bytes * 8;
        m_audioBytes += bytes;
        m_totalBytes += bytes;
    }
}

void QoSIntervalStats::push(std::deque<uint64_t>& history, uint64_t value, std::size_t limit)
{
    history.push_back(value);
    // Drops the oldest values, so the front is the oldest interval and the back the newest.
    while (history.size() > limit)
        history.pop_front();
}

void QoSIntervalStats::storePreviousValues()
{
    // All three histories grow together, so when one is non-empty the others are too.
    push(m_totalHistory, m_totalBits, m_historySize);
    push(m_videoHistory, m_videoBits, m_historySize);
    push(m_audioHistory, m_audioBits, m_audioHistorySize);
    m_totalBits = 0;
    m_videoBits = 0;
    m_audioBits = 0;
    m_intervalStart = getGlobalIntervalCount();
}

namespace {

/// Average of a history, plus 0.49 and cut to an integer.
int64_t roundedAverage(const std::deque<uint64_t>& history)
{
    // The history must not be empty, as its size is the divisor. 100 and 105 average 102.5, plus
    // 0.49 is 102.99, cut to 102.
    const double sum = std::accumulate(history.begin(), history.end(), 0.0);
    return static_cast<int64_t>(sum / static_cast<double>(history.size()) + 0.49);
}

} // namespace

void QoSIntervalStats::logBandwidth()
{
    if (m_totalHistory.empty() || Server::clientListSize() == 0)
        return;
    const int64_t average = roundedAverage(m_totalHistory);
    // Idle senders stay out of the log: an average of 102 bits or less writes nothing.
    if (average <= 102)
        return;
    const uint64_t maximum = *std::max_element(m_totalHistory.begin(), m_totalHistory.end());
    const bool withAudio = !m_audioHistory.empty() && roundedAverage(m_audioHistory) > 102;
    if (!withAudio)
    {
        KIV_DEBUG(m_id + ": Bandwidth: avg " + std::to_string(average) + ", max " + std::to_string(maximum) +
                  ", total bytes send " + std::to_string(m_totalBytes));
        return;
    }
    const uint64_t videoMax = m_videoHistory.empty() ? 0 : *std::max_element(m_videoHistory.begin(), m_videoHistory.end());
    const uint64_t audioMax = *std::max_element(m_audioHistory.begin(), m_audioHistory.end());
    KIV_DEBUG(m_id + ": Bandwidth (video): avg " + std::to_string(m_videoHistory.empty() ? 0 : roundedAverage(m_videoHistory)) +
              ", max " + std::to_string(videoMax) + ", total bytes send " + std::to_string(m_videoBytes));
    KIV_DEBUG(m_id + ": Bandwidth (audio): avg " + std::to_string(roundedAverage(m_audioHistory)) + ", max " +
              std::to_string(audioMax) + ", total bytes send " + std::to_string(m_audioBytes));
}

} // namespace kiv
