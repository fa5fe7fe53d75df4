// The stat-request history of a video session.

#include "StatRequestStats.h"

#include "KivLogger.h"
#include "QoS.h"
#include "QoSClock.h"

namespace kiv {

// Starts each ring with one placeholder entry, so newest() returns true right after construction
// with response -1, frame 0 and send tick 0. After clear() the rings are really empty and it
// returns false.
StatRequestStats::StatRequestStats(int size) : m_size(size), responseTime(size), frameNr(size), sendTime(size)
{
    responseTime.addValue(-1);
    frameNr.addValue(0);
    sendTime.addValue(0);
}

void StatRequestStats::markStatRequestSent(int frame, int config)
{
    // Read before the lock is taken, so a wait for the mutex counts as response time instead of
    // moving the send tick.
    const int64_t tick = static_cast<int64_t>(QoSClock::tickCount());
    {
        KivScopedLock lock(&m_mutex);
        // -1 marks the request as unanswered until markStatsReceived overwrites it. The three
        // pushes stay under one lock, so a reader never sees an index that mixes two requests.
        responseTime.addValue(-1);
        frameNr.addValue(frame);
        sendTime.addValue(tick);
        configNo = config;
    }
    if (QoS::g_qosDebugEnabled)
        KIV_DEBUG("Stat request send");
}

void StatRequestStats::markStatsReceived(int frame)
{
    {
        KivScopedLock lock(&m_mutex);
        // After a clear there is no request to answer.
        int index = -1;
        if (frame == 0)
        {
            if (frameNr.getCount() > 0)
                index = 0;
        }
        else
        {
            // Searches from the newest entry, so of two requests with the same frame number the
            // later one is answered.
            for (int i = 0; i < frameNr.getCount(); ++i)
                if (frameNr.getValue(i) == frame)
                {
                    index = i;
                    break;
                }
        }
        if (index >= 0)
        {
            // Unsigned 32-bit subtraction survives a wrap of the low tick bits: sent at 4294967290
            // and answered at 10 gives 16.
            const uint32_t elapsed =
                static_cast<uint32_t>(QoSClock::tickCount()) - static_cast<uint32_t>(sendTime.getValue(index));
            // Going through the signed type keeps a send tick later than now as a small negative
            // time, not as one near 4294967295.
            responseTime.storeAt(static_cast<int64_t>(static_cast<int32_t>(elapsed)), index);
            // Recomputed only on an answer; clear() leaves the last average standing.
            m_avgResponseTime = responseTime.getAvgDbl(-1, false);
        }
    }
    if (QoS::g_qosDebugEnabled)
        KIV_DEBUG("Stat request answered");
}

void StatRequestStats::touchNewestSendTime(int64_t tick)
{
    KivScopedLock lock(&m_mutex);
    if (sendTime.getCount() > 0)
        sendTime.storeAt(tick, 0);
}

void StatRequestStats::clear()
{
    KivScopedLock lock(&m_mutex);
    responseTime = ValueContainer<int64_t>(m_size);
    frameNr = ValueContainer<int32_t>(m_size);
    sendTime = ValueContainer<int64_t>(m_size);
}

bool StatRequestStats::newest(int64_t& response, int32_t& frame, int64_t& sent, int32_t& config)
{
    KivScopedLock lock(&m_mutex);
    // Set before the empty test, so the caller gets the configuration number even when the result
    // is false.
    config = configNo;
    if (responseTime.getCount() == 0)
        return false;
    response = responseTime.getValue(0);
    frame = frameNr.getValue(0);
    sent = sendTime.getValue(0);
    return true;
}

bool StatRequestStats::entry(int index, int64_t& response, int32_t& frame, int64_t& sent)
{
    KivScopedLock lock(&m_mutex);
    if (index < 0 || index >= responseTime.getCount())
        return false;
    response = responseTime.getValue(index);
    frame = frameNr.getValue(index);
    sent = sendTime.getValue(index);
    return true;
}

double StatRequestStats::avgResponseTime()
{
    KivScopedLock lock(&m_mutex);
    return m_avgResponseTime;
}

int StatRequestStats::count()
{
    KivScopedLock lock(&m_mutex);
    return responseTime.getCount();
}

void StatRequestStats::dumpStatRequestStats()
{
    if (!KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    // Held for the whole dump, so that all rows show one state of the rings.
    KivScopedLock lock(&m_mutex);
    KivLogger::debug("idx  | responseTime | frameNr | sendTime");
    for (int i = 0; i < responseTime.getCount(); ++i)
        KivLogger::debug(std::to_string(i) + " | " + std::to_string(responseTime.getValue(i)) + " | " +
                         std::to_string(frameNr.getValue(i)) + " | " + std::to_string(sendTime.getValue(i)));
}

} // namespace kiv
