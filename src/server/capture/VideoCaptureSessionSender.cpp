// The video send loop: one binary WebSocket frame per encoded frame, the
// reference frame resent before the first frame that needs it, and a failed
// write reported to the client proxy.

#include "VideoCaptureSessionSender.h"

#include "CaptureSessionProxy.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "KivWebSocket.h"
#include "VFVideoFrameEvent.h"
#include "VideoCaptureSession.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

// Empties a video session's send queue on a dedicated thread and writes the frames to the client's
// WebSocket. work() takes one event at a time: an SPS frame is only stored, while a stream frame
// goes through sendFrameStep(), which may write the stored one first. sendVideoFrame() numbers and
// writes a frame, and its result decides whether the counters advance, the frame is silently
// dropped, or reportSocketError() informs the proxy. The frame counter and the first valid encoder
// generation belong to the session and are used here under its m_streamMutex.
#define KIV_CP_FILE 222

namespace kiv {

VideoCaptureSessionSenderThread::VideoCaptureSessionSenderThread(VideoCaptureSession* session)
    : CaptureSessionSender(session), m_session(session)
{
    m_id = session->m_proxy->id() + " (VideoSend, " + std::to_string(session->m_displayIndex) + ")";
}

VideoCaptureSessionSenderThread::~VideoCaptureSessionSenderThread()
{
    // The thread is stopped before the reference frame is cleared, because work() reads and
    // assigns m_referenceFrame without a lock.
    stopThread();
    m_referenceFrame = nullptr;
}

std::size_t VideoCaptureSessionSenderThread::eventBytes(BaseEvent* event)
{
    // Events of another type and events without a frame count as zero bytes.
    auto* frameEvent = dynamic_cast<VFVideoFrameEvent*>(event);
    if (frameEvent == nullptr || frameEvent->m_frame.isNull())
        return 0;
    return frameEvent->m_frame->m_imageDataSize;
}

void VideoCaptureSessionSenderThread::work()
{
    setThreadMaxOSPriority();
    while ((state() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        BaseEvent* event = takeFrameEvent();
        // A null event ends the loop even while THREAD_RUNNING is still set.
        if (event == nullptr)
            break;
        auto* frameEvent = dynamic_cast<VFVideoFrameEvent*>(event);
        // Storing the AutoPtr keeps the frame alive after the event is released below. A second
        // SPS frame arriving before any stream frame replaces the first.
        if (frameEvent != nullptr && frameEvent->m_type == KivEvent::VideoSPSFrame)
            m_referenceFrame = frameEvent->m_frame;
        else if (frameEvent != nullptr && frameEvent->m_type == KivEvent::VideoStreamFrame)
            sendFrameStep(event);
        event->release();
    }
    KIV_CHECKPOINT(this);
    // Bytes of the unfinished interval would otherwise never reach the client's statistics.
    const int64_t bytes = m_byteCnt.exchange(0);
    if (bytes != 0)
        m_session->m_proxy->reportSendIntervalBytes(static_cast<int>(bytes), -1);
    shutdownSocket();
    KIV_TRACE(logTag() + "Exiting");
}

// Runs on the sender thread itself, so it only requests the stop and returns; the final byte
// report and the socket shutdown stay with work().
void VideoCaptureSessionSenderThread::reportSocketError()
{
    KIV_DEBUG(logTag() + "Video socket error");
    m_session->m_proxy->postEvent(new ClientInternalEvent(KivEvent::CS_ConnectionClosed, m_session->m_displayIndex));
    requestStopIfActive();
}

void VideoCaptureSessionSenderThread::sendFrameStep(BaseEvent* event)
{
    // The unchecked cast holds because work() calls this only after its dynamic_cast has
    // succeeded.
    auto* frameEvent = static_cast<VFVideoFrameEvent*>(event);
    Poco::AutoPtr<VideoFrame> frame = frameEvent->m_frame;
    if (!m_referenceFrame.isNull())
    {
        KIV_DEBUG(logTag() + "Processing stored reference frame");
        // A start frame makes the stored reference unnecessary, so the reference is then dropped
        // unsent. In both cases it is cleared afterwards and goes out at most once.
        if (!frame->isStartFrame())
        {
            KIV_DEBUG(logTag() + "Sending reference frame");
            const SendResult result = sendVideoFrame(m_referenceFrame);
            if (result == SendResult::SENT)
            {
                m_frameCnt.fetch_add(1, std::memory_order_relaxed);
                m_byteCnt.fetch_add(static_cast<int64_t>(m_referenceFrame->m_imageDataSize), std::memory_order_relaxed);
            }
            else if (result == SendResult::FAILED)
            {
                reportSocketError();
            }
        }
        m_referenceFrame = nullptr;
    }
    const SendResult result = sendVideoFrame(frame);
    // OUTDATED matches neither branch: the frame is not counted and the connection stays up.
    if (result == SendResult::SENT)
        countSentFrame(*event, frame->m_imageDataSize);
    else if (result == SendResult::FAILED)
        reportSocketError();
}

VideoCaptureSessionSenderThread::SendResult
VideoCaptureSessionSenderThread::sendVideoFrame(Poco::AutoPtr<VideoFrame> frame)
{
    if (m_socket.load() == nullptr)
    {
        KivLogger::error(logTag() + "Failed to find video socket for /screen/" +
                         std::to_string(m_session->m_displayIndex));
        return SendResult::FAILED;
    }
    int32_t number = 0;
    {
        // Checked where the frame gets its number: a frame numbered before
        // the announcement of a new output went before it.
        KivScopedLock lock(&m_session->m_streamMutex);
        const uint32_t generation = frame->m_encoderGeneration;
        // Generation 0 is exempt from the check. With m_firstValidGeneration at 5, a frame of
        // generation 4 is dropped before it uses up a number, while frames of generation 5 or 0
        // are written.
        if (generation != 0 && generation < m_session->m_firstValidGeneration)
            return SendResult::OUTDATED;
        number = m_session->m_frameNumber.fetch_add(1);
    }
    const std::size_t size = frame->m_imageDataSize;
    // Stays -1 when the write throws, so each caught exception ends in a FAILED return below.
    int result = -1;
    const bool running = (state() & THREAD_RUNNING) != 0;
    try
    {
        result = writeBinaryFrame(frame->m_imageData, size);
        // Adds the time from capture to the end of the write; a write that throws skips it.
        m_procTimeSum.fetch_add(static_cast<int64_t>(getTickCount()) - static_cast<int64_t>(frame->m_captureTick),
                                std::memory_order_relaxed);
    }
    catch (Poco::TimeoutException& e)
    {
        if (running)
            KIV_DEBUG(logTag() + "Caught: " + e.displayText() + " on video socket");
    }
    catch (Poco::Exception& e)
    {
        if (running)
            KIV_DEBUG(logTag() + "Caught: " + e.displayText() + " on video socket, frame #" + std::to_string(number));
    }
    catch (std::exception& e)
    {
        KIV_DEBUG(logTag() + "Caught " + e.what() + " on video socket, frame #" + std::to_string(number));
    }
    catch (...)
    {
        KIV_DEBUG(logTag() + "Caught exception on video socket, frame #" + std::to_string(number));
    }
    const int error = errno;
    if ((state() & THREAD_STOPPING_MASK) != 0)
        return SendResult::FAILED;
    // The sign is tested first, since -1 cast to size_t would become a huge value.
    if (result >= 0 && static_cast<std::size_t>(result) == size)
    {
        // Marks in the log where the time to a new viewer's first picture went.
        if (number == 1)
            KIV_DEBUG(logTag() + "First frame sent, " + std::to_string(size) + " bytes");
        return SendResult::SENT;
    }
    KivScopedLock lock(&m_session->m_streamMutex);
    KIV_DEBUG(logTag() + "Failed to send complete VideoFrame '" + std::strerror(error) + "'");
    // The number goes back under the same mutex that guards its assignment, so an incomplete frame
    // does not use one up.
    m_session->m_frameNumber.fetch_sub(1);
    return SendResult::FAILED;
}

} // namespace kiv
