#pragma once
// The statistics requests a video session sent to its client: the frame
// number that names each, its send tick and its round-trip time.

#include "KivMutex.h"
#include "ValueContainer.h"

#include <cstdint>

namespace kiv {

/// Three rings pushed together (entry i of each describes one request) and
/// the running average response time. The session thread records requests
/// and the control receive thread marks answers, so every operation takes
/// the object's own lock.
class StatRequestStats
{
public:
    explicit StatRequestStats(int size);

    /// Records a new, unanswered request sent now.
    void markStatRequestSent(int frameNr, int configNo);
    /// Records the answer to the request of that frame number; 0 is the newest.
    void markStatsReceived(int frameNr);
    /// Overwrites the newest send tick (a paused client's requests wait a full period).
    void touchNewestSendTime(int64_t tick);
    /// Empties the three rings (no request outstanding).
    void clear();
    /// The newest request: false when the rings are empty.
    bool newest(int64_t& responseTime, int32_t& frameNr, int64_t& sendTime, int32_t& configNo);
    /// Entry index (0 = newest): false beyond the entries held.
    bool entry(int index, int64_t& responseTime, int32_t& frameNr, int64_t& sendTime);
    double avgResponseTime();
    int count();
    void dumpStatRequestStats();

private:
    KivMutex m_mutex;
    int32_t m_size;
    ValueContainer<int64_t> responseTime;
    ValueContainer<int32_t> frameNr;
    ValueContainer<int64_t> sendTime;
    double m_avgResponseTime = -1.0;
    int32_t configNo = -1;
};

} // namespace kiv
