// The sender base: frame queueing with flush and bounds, socket hand-over
// and shutdown, and the per-interval counters with their report line.

#include "CaptureSessionSender.h"

#include "CaptureSession.h"
#include "CaptureSessionProxy.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivWebSocket.h"
#include "QoS.h"

#include <Poco/Exception.h>
#include <Poco/Net/WebSocket.h>

namespace kiv {

CaptureSessionSender::CaptureSessionSender(CaptureSession* session) : m_captureSession(session)
{
    m_id = session->id() + " Sender";
}

CaptureSessionSender::~CaptureSessionSender() = default;

bool CaptureSessionSender::addSocket(KivWebSocket* socket)
{
    KivWebSocket* expected = nullptr;
    return m_socket.compare_exchange_strong(expected, socket);
}

int CaptureSessionSender::flushQueue()
{
    ++m_flushCount;
    int removed = 0;
    BaseEvent* event = nullptr;
    std::size_t remaining = 0;
    while (m_eventQueue.takeFront(event, remaining))
    {
        if (event != nullptr)
        {
            m_queuedBytes -= eventBytes(event);
            event->release();
        }
        ++removed;
        // The event's signal; the consumer may already have taken it, so the
        // wait is short and its failure harmless.
        m_eventQueue.tryWaitSignal(1);
    }
    return removed;
}

bool CaptureSessionSender::addFrame(BaseEvent* event, unsigned long& queueLength, bool flush, std::size_t bytes)
{
    if (m_socket.load() == nullptr)
    {
        queueLength = 0;
        event->release();
        return false;
    }
    if (flush)
    {
        const int removed = flushQueue();
        if (removed > 0)
            KIV_TRACE(id() + ": Flushing frame queue, " + std::to_string(removed) + " frames removed");
    }
    // A client that stops reading must not make the server hold an unbounded
    // amount of frame data: past the byte budget new frames are refused like
    // frames for a full queue (a single frame larger than the budget still
    // goes into an empty queue).
    const std::size_t held = m_queuedBytes.fetch_add(bytes);
    if (held > 0 && held + bytes > maxQueuedBytes())
    {
        m_queuedBytes -= bytes;
        queueLength = m_eventQueue.length();
        event->release();
        return false;
    }
    if (!m_eventQueue.addEvent(event, queueLength))
    {
        // The queue deleted the refused event already.
        m_queuedBytes -= bytes;
        return false;
    }
    return true;
}

BaseEvent* CaptureSessionSender::takeFrameEvent()
{
    BaseEvent* event = takeEvent();
    if (event != nullptr)
        m_queuedBytes -= eventBytes(event);
    return event;
}

void CaptureSessionSender::countSentFrame(const BaseEvent& event, std::size_t bytes)
{
    m_frameCnt.fetch_add(1, std::memory_order_relaxed);
    m_byteCnt.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    if (event.m_queued)
        m_noWaitCnt.fetch_add(1, std::memory_order_relaxed);
    else
        m_waitCnt.fetch_add(1, std::memory_order_relaxed);
    if (event.m_pending != 0)
        m_moreFrameCnt.fetch_add(1, std::memory_order_relaxed);
    m_queLenSum.fetch_add(static_cast<int64_t>(event.m_pending), std::memory_order_relaxed);
}

int CaptureSessionSender::writeBinaryFrame(const void* data, std::size_t size)
{
    KivScopedLock lock(&m_writeMutex);
    KivWebSocket* socket = m_socket.load();
    if (socket == nullptr)
        return -1;
    return socket->sendBinaryFrame(data, size);
}

bool CaptureSessionSender::shutdownSocket()
{
    CaptureSessionProxy* proxy = m_captureSession->m_proxy;
    {
        // A write blocked on a client that stopped reading would hold the
        // write lock until its time-out; shutting the connection down wakes
        // it now. Closes happen only under the socket lock, so the
        // descriptor stays valid meanwhile.
        KivScopedLock lock(&proxy->socketMutex());
        KivWebSocket* current = m_socket.load();
        if (current == nullptr)
            return false;
        try
        {
            // The TCP shutdown, not the WebSocket one, which would write a close frame.
            if (!current->m_closed)
                static_cast<Poco::Net::StreamSocket&>(*current->m_socket).shutdown();
        }
        catch (Poco::Exception&)
        {
            // Already down: nothing to wake.
        }
    }
    KivScopedLock writeLock(&m_writeMutex);
    KivScopedLock lock(&proxy->socketMutex());
    KivWebSocket* socket = m_socket.exchange(nullptr);
    if (socket == nullptr)
        return false;
    socket->close(true);
    KivLogger::notice(m_captureSession->sessionId() + ": Closed " + m_captureSession->sessionType() + " socket to '" +
                      m_captureSession->socketName() + "'");
    return true;
}

void CaptureSessionSender::getSendingStats(int32_t& frames, int32_t& bytes, int32_t& waited, int32_t& queued,
                                           int32_t& moreQueued, double& avgQueueLength, int64_t& procTimeSum)
{
    frames = m_frameCnt.exchange(0);
    const int64_t byteCount = m_byteCnt.exchange(0);
    bytes = static_cast<int32_t>(byteCount);
    waited = m_waitCnt.exchange(0);
    queued = m_noWaitCnt.exchange(0);
    moreQueued = m_moreFrameCnt.exchange(0);
    const int64_t queLenSum = m_queLenSum.exchange(0);
    procTimeSum = m_procTimeSum.exchange(0);
    avgQueueLength = frames > 0 ? static_cast<double>(queLenSum) / frames : 0.0;
    const double avgProcTime = (frames > 0 && procTimeSum > 0) ? static_cast<double>(procTimeSum) / frames : 0.0;

    CaptureSession& session = *m_captureSession;
    if (waited == frames && avgProcTime <= 1.0)
        ++session.m_cleanIntervalCount;
    else
        session.m_cleanIntervalCount = 0;

    const int reportInterval = CaptureSession::m_reportInterval;
    const uint64_t intervalCount = getGlobalIntervalCount();
    const bool candidate =
        QoS::g_qosDebugEnabled || (reportInterval > 0 && static_cast<uint64_t>(m_lastReportCount + 20) < intervalCount);
    // A report interval of 0 or less has no multiples: every candidate line is written then.
    const bool onMultiple = reportInterval <= 0 || session.m_cleanIntervalCount % reportInterval == 0;
    if (!candidate || byteCount == 0 || !onMultiple || !KivLogger::debugOn(KivLogger::m_kivPocoLogger))
        return;
    m_lastReportCount = static_cast<int64_t>(intervalCount);
    std::string line = session.m_name + " server " + (session.m_isVideo ? "video: " : "audio :") +
                       std::to_string(frames) + " fpi, " + std::to_string(bytes) + " bpi";
    if (waited != frames)
        line += ", " + std::to_string(queued) + " qnw, " + std::to_string(waited) + " qw, " +
                DBLTOSTDPrec(moreQueued, 3) + " qmfn, " + DBLTOSTDPrec(avgQueueLength, 3) + " av ql";
    if (queLenSum != 0)
        line += ", " + std::to_string(queLenSum) + " cmb ql";
    if (avgProcTime > 0.01)
        line += ", " + DBLTOSTDPrec(avgProcTime, 3) + " avg fpt";
    const int minPing = session.m_proxy->minPing();
    if (minPing > 0)
        line += ", " + std::to_string(minPing) + "ms min ping";
    const int recentMinPing = session.m_proxy->recentMinPing();
    if (recentMinPing > 0)
        line += ", " + std::to_string(recentMinPing) + "ms curr ping";
    KivLogger::debug(line);
}

} // namespace kiv
