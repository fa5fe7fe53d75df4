// The capture-session base: identity, socket hand-over and the per-interval
// move of the sender's counters into the session's rings.

#include "CaptureSession.h"

#include "CaptureSessionProxy.h"
#include "CaptureSessionSender.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivWebSocket.h"

#include <algorithm>

namespace kiv {

// Gives video and audio sessions their common base: names, the socket hand-over and the statistics
// step. Once per interval storeSenderStats empties the sender's counters, files them in the rings
// under the rings' lock, derives the overload flag and passes the byte count to the proxy. The
// subclass has to set m_sender before addSocket is called, while storeSenderStats tolerates its
// absence.
ConfigIntValue CaptureSession::m_reportInterval("Server.Debug.ReportInterval", 6, -1, 3600, 6, KIV_COMP_VS);

namespace {
constexpr int kSendQoSCapacity = 24;
}

CaptureSessionQoSControl::CaptureSessionQoSControl(int capacity)
    : m_queAvgLen(capacity), m_fpInt(capacity), m_bpInt(capacity), m_queWaitCnt(capacity), m_queNoWaitCnt(capacity),
      m_queMoreFrameCnt(capacity), m_frameProcTimes(capacity)
{
    // Seeds both rings with 0, so the newest-value getters have an entry before the first interval
    // ends.
    m_fpInt.addValue(0);
    m_bpInt.addValue(0);
}

int32_t CaptureSessionQoSControl::newestFramesPerInterval()
{
    KivScopedLock lock(&m_mutex);
    return m_fpInt.getCount() > 0 ? m_fpInt.getValue(0) : 0;
}

int32_t CaptureSessionQoSControl::newestBytesPerInterval()
{
    KivScopedLock lock(&m_mutex);
    return m_bpInt.getCount() > 0 ? m_bpInt.getValue(0) : 0;
}

// The name is built from the proxy's id because this class's own id() is pure virtual and must not
// be called during construction. Number 0 gives the proxy's id followed by " #0".
CaptureSession::CaptureSession(CaptureSessionProxy* proxy, bool video, int number)
    : m_proxy(proxy), m_sendQoS(kSendQoSCapacity), m_isVideo(video), m_name(proxy->id() + " #" + std::to_string(number))
{
}

void CaptureSession::configureInstance()
{
    m_reportInterval.registerValue(2, false, false, nullptr);
}

std::string CaptureSession::sessionId()
{
    return m_proxy->id();
}

std::string CaptureSession::socketName()
{
    // Returns a copy made under the lock, since addSocket may replace the string from another
    // thread.
    KivScopedLock lock(&m_socketNameMutex);
    return m_socketName;
}

bool CaptureSession::addSocket(KivWebSocket* socket)
{
    m_sender->addSocket(socket);
    // A local copy lets the log line below run outside the lock.
    std::string name;
    {
        KivScopedLock lock(&m_socketNameMutex);
        m_socketName = socket->m_address;
        name = m_socketName;
    }
    KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                   id() + ": Added " + sessionType() + " web socket to " + name + ", (" + socket->id() + ")");
    return true;
}

void CaptureSession::storeSenderStats()
{
    if (m_sender == nullptr)
        return;
    int32_t frames = 0, bytes = 0, waited = 0, queued = 0, moreQueued = 0;
    double avgQueueLength = 0.0;
    int64_t procTimeSum = 0;
    // Reading resets the counters, so a second call within an interval would file nearly empty
    // figures.
    m_sender->getSendingStats(frames, bytes, waited, queued, moreQueued, avgQueueLength, procTimeSum);

    double avgBytes = 0.0;
    int32_t maxBytes = 0;
    {
        // One lock spans all seven additions, so a reader holding it finds the same interval at
        // the same index in each ring.
        KivScopedLock lock(&m_sendQoS.m_mutex);
        m_sendQoS.m_queAvgLen.addValue(avgQueueLength);
        m_sendQoS.m_fpInt.addValue(frames);
        m_sendQoS.m_bpInt.addValue(bytes);
        m_sendQoS.m_queWaitCnt.addValue(waited);
        m_sendQoS.m_queNoWaitCnt.addValue(queued);
        m_sendQoS.m_queMoreFrameCnt.addValue(moreQueued);
        m_sendQoS.m_frameProcTimes.addValue(procTimeSum);
        avgBytes = m_sendQoS.m_bpInt.getAvgDbl(-1, false);
        for (int i = 0; i < m_sendQoS.m_bpInt.getCount(); ++i)
            maxBytes = std::max(maxBytes, m_sendQoS.m_bpInt.getValue(i));
    }
    // Full means that no sent frame had to be waited for and at least one left others queued
    // behind it. With waited 0 and moreQueued 12 it is set; an idle interval has 0 for both and
    // clears it.
    const bool full = waited == 0 && moreQueued > 0;
    m_sendQueueFull = full;
    // The -1 marks the medium this session does not carry.
    if (m_isVideo)
        m_proxy->reportSendIntervalBytes(bytes, -1);
    else
        m_proxy->reportSendIntervalBytes(-1, bytes);

    if (full)
        KIV_DEBUG(id() + ": Send-Queue full = overloaded (" + std::to_string(waited) +
                  "), bandwidth: " + bitrateToString(static_cast<long long>(bytes) * 8, false) + ", avg " +
                  bitrateToString(static_cast<long long>(avgBytes + 0.49), false) + ", max " +
                  bitrateToString(maxBytes, false));
}

} // namespace kiv
