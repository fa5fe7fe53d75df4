/*
 * Counts the bytes reported for the open interval and turns closed intervals into bandwidth log
 * lines. reportSendIntervalBytes raises the running counters, storePreviousValues pushes their bit
 * counts into the three rings and zeroes them, and logBandwidth takes average and maximum from the
 * rings, so the open interval shows only in the byte totals. Those totals are not reset on a
 * close. The client count comes through one function pointer shared by all objects.
 */
#include "QoSIntervalStats.h"

#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"

#include <algorithm>
#include <atomic>

namespace kiv {

namespace {

/// Average of the whole ring plus 0.49, cut to an integer; 0 for an empty ring.
long long roundedAverage(const ValueContainer<long long>& ring)
{
    // An average of 102.5 becomes 102.99 and is cut to 102, while 102.51 becomes 103.
    return ring.getCount() == 0 ? 0 : static_cast<long long>(ring.getAvgDbl(-1, false) + 0.49);
}

long long largest(const ValueContainer<long long>& ring)
{
    long long value = ring.getCount() > 0 ? ring.getValue(0) : 0;
    for (int i = 1; i < ring.getCount(); ++i)
        value = std::max(value, ring.getValue(i));
    return value;
}

std::string bandwidthLine(const std::string& id, const char* label, const ValueContainer<long long>& ring,
                          int64_t bytes)
{
    return id + label + bitrateToString(roundedAverage(ring), false) + ", max " +
           bitrateToString(largest(ring), false) + ", total bytes send " +
           BYTETOSTD(static_cast<unsigned long long>(bytes));
}

} // namespace

QoSIntervalStats::QoSIntervalStats(int ringSize, int audioRingSize)
    : m_startInterval(getGlobalIntervalCount()), m_totalRing(ringSize), m_videoRing(ringSize),
      m_audioRing(audioRingSize)
{
}

void QoSIntervalStats::reportSendIntervalBytes(int videoBytes, int audioBytes)
{
    if (videoBytes >= 0)
    {
        m_totalBytes += videoBytes;
        m_videoBytes += videoBytes;
        // The cast comes before the sum is stored: 300,000,000 bytes are 2,400,000,000 bits, more
        // than a 32-bit int holds.
        m_currentTotalBits += 8 * static_cast<int64_t>(videoBytes);
        m_currentVideoBits += 8 * static_cast<int64_t>(videoBytes);
    }
    if (audioBytes >= 0)
    {
        m_totalBytes += audioBytes;
        m_audioBytes += audioBytes;
        m_currentTotalBits += 8 * static_cast<int64_t>(audioBytes);
        m_currentAudioBits += 8 * static_cast<int64_t>(audioBytes);
    }
}

void QoSIntervalStats::storePreviousValues()
{
    // An interval without traffic is pushed as 0 too, so idle time lowers the average.
    m_totalRing.addValue(m_currentTotalBits);
    m_videoRing.addValue(m_currentVideoBits);
    m_audioRing.addValue(m_currentAudioBits);
    m_startInterval = getGlobalIntervalCount();
    m_currentTotalBits = 0;
    m_currentVideoBits = 0;
    m_currentAudioBits = 0;
}

namespace {

std::atomic<uint64_t (*)()> s_clientCount{nullptr};

} // namespace

void QoSIntervalStats::setClientCount(uint64_t (*count)())
{
    s_clientCount.store(count);
}

void QoSIntervalStats::logBandwidth()
{
    if (m_totalRing.getCount() == 0)
        return;
    // The same limit as for audio below: a rounded average of 103 bits is the least that is
    // logged.
    if (roundedAverage(m_totalRing) <= 102)
        return;
    const double audioAverage = m_audioRing.getCount() == 0 ? 0.0 : m_audioRing.getAvgDbl(-1, false);
    // Loaded once, so that the null test and the call use the same pointer.
    const auto clientCount = s_clientCount.load();
    if (clientCount == nullptr || clientCount() == 0)
        return;
    KIV_DEBUG(bandwidthLine(m_id, ": Bandwidth: avg ", m_totalRing, m_totalBytes));
    // Without audio the split would repeat the total line.
    if (static_cast<long long>(audioAverage + 0.49) >= 103)
    {
        KIV_DEBUG(bandwidthLine(m_id, ": Bandwidth (video): avg ", m_videoRing, m_videoBytes));
        KIV_DEBUG(bandwidthLine(m_id, ": Bandwidth (audio): avg ", m_audioRing, m_audioBytes));
    }
}

} // namespace kiv
