// The audio send loop: one binary WebSocket message per PCM frame, the
// counters of the statistics interval and the report of a failed socket.

#include "AudioCaptureSessionSender.h"

#include "AudioCaptureSession.h"
#include "CSAudioStreamFrameEvent.h"
#include "CaptureSessionProxy.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

// Sends one client's audio from a queue bounded in bytes. The source's thread enters at
// queueAudioFrame, which discards the oldest frames to make room; work() takes the events on the
// sender thread and writes each frame as one message. Both sides keep m_audioQueuedBytes in step,
// adding before an event is queued and subtracting once it is taken. A failed write tells the
// proxy that the connection is closed and ends the loop, which then hands over its remaining byte
// count and closes the socket.
#define KIV_CP_FILE 253

namespace kiv {

AudioCaptureSessionSenderThread::AudioCaptureSessionSenderThread(AudioCaptureSession* session)
    : CaptureSessionSender(session), m_session(session)
{
    m_id = session->m_proxy->id() + " (AudioSend)";
    // Before C++20 a default-constructed atomic holds no defined value, so each entry is set
    // explicitly.
    for (std::atomic<int>& entry : m_sendTimes)
        entry = 0;
}

AudioCaptureSessionSenderThread::~AudioCaptureSessionSenderThread()
{
    // The thread must have ended before this class's members go, since work() uses them.
    stopThread();
}

// Adding and subtracting both use this size, which keeps the counter balanced; events without a
// frame count as 0.
std::size_t AudioCaptureSessionSenderThread::frameBytes(BaseEvent* event)
{
    auto* frameEvent = dynamic_cast<CSAudioStreamFrameEvent*>(event);
    if (frameEvent == nullptr || frameEvent->m_frame.isNull())
        return 0;
    return static_cast<std::size_t>(frameEvent->m_frame->audioDataSize());
}

std::size_t AudioCaptureSessionSenderThread::eventBytes(BaseEvent* /*event*/)
{
    // The audio queue keeps its own bound in sound (queueAudioFrame).
    return 0;
}

bool AudioCaptureSessionSenderThread::queueAudioFrame(CSAudioStreamFrameEvent* event, std::size_t limitBytes)
{
    // Measured before addFrame, which releases a refused event, so the event must not be read
    // afterwards.
    const int64_t bytes = static_cast<int64_t>(frameBytes(event));
    // A client that reads too slowly hears the newest sound, not a growing delay.
    while (m_audioQueuedBytes.load() > 0 && m_audioQueuedBytes.load() + bytes > static_cast<int64_t>(limitBytes))
    {
        BaseEvent* oldest = nullptr;
        std::size_t remaining = 0;
        // The queue can be empty while the counter is not, when the sender has taken an event but
        // not yet subtracted it; leaving here avoids spinning.
        if (!m_eventQueue.takeFront(oldest, remaining))
            break;
        if (oldest != nullptr)
        {
            m_audioQueuedBytes -= static_cast<int64_t>(frameBytes(oldest));
            oldest->release();
            ++m_droppedFrames;
        }
        // The taken event's wake-up; the consumer may have had it already.
        m_eventQueue.tryWaitSignal(1);
    }
    // Added before queueing, because the sender may take the event at once and its subtraction
    // would otherwise come first.
    m_audioQueuedBytes += bytes;
    unsigned long length = 0;
    if (addFrame(event, length, false))
        return true;
    m_audioQueuedBytes -= bytes;
    return false;
}

// The caller's array needs room for SEND_TIME_RING entries. After three sends the index is 9, and
// entries 9, 10 and 11 are copied, newest first.
int AudioCaptureSessionSenderThread::sendTimes(int* out)
{
    const int count = m_sendTimeCount.load();
    int index = m_sendTimeIndex.load();
    for (int i = 0; i < count; ++i)
        out[i] = m_sendTimes[(index + i) % SEND_TIME_RING].load();
    return count;
}

void AudioCaptureSessionSenderThread::work()
{
    setThreadMaxOSPriority();
    while ((state() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        BaseEvent* event = takeFrameEvent();
        if (event == nullptr)
            break;
        auto* frameEvent = dynamic_cast<CSAudioStreamFrameEvent*>(event);
        if (frameEvent != nullptr && frameEvent->m_type == KivEvent::AudioStreamFrame)
        {
            const std::size_t bytes = frameBytes(event);
            // Subtracted before the write, so a frame being sent no longer counts against the
            // limit.
            m_audioQueuedBytes -= static_cast<int64_t>(bytes);
            if (sendAudioFrame(frameEvent->m_frame))
            {
                // Reads the event's queue figures, so it has to come before the release.
                countSentFrame(*event, bytes);
            }
            else
            {
                KIV_DEBUG(logTag() + "Audio socket error");
                m_session->m_proxy->postEvent(new ClientInternalEvent(KivEvent::CS_ConnectionClosed, -1));
                requestStopIfActive();
            }
        }
        event->release();
    }
    KIV_CHECKPOINT(this);
    // Bytes of the unfinished interval would otherwise never reach the client's statistics.
    const int64_t bytes = m_byteCnt.exchange(0);
    if (bytes != 0)
        m_session->m_proxy->reportSendIntervalBytes(-1, static_cast<int>(bytes));
    // Clears the socket as well, after which addFrame refuses further frames.
    shutdownSocket();
    KIV_TRACE(logTag() + "Exiting");
}

bool AudioCaptureSessionSenderThread::sendAudioFrame(Poco::AutoPtr<AudioFrame> frame)
{
    if (m_socket.load() == nullptr)
    {
        KivLogger::error(logTag() + "Failed to find web socket for /audio/");
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(frame->audioDataSize());
    const bool running = (state() & THREAD_ACTIVE_MASK) != 0;
    const uint64_t t0 = getTickCount();
    // Stays -1 when the write throws, which the check at the end treats as a failure.
    int result = -1;
    try
    {
        result = writeBinaryFrame(frame->audioDataPtr(), size);
        const uint64_t t1 = getTickCount();
        // Counts from the capture, queue wait included, while the ring holds the write alone:
        // captured at 1000 and written from 1030 to 1034, a frame adds 34 here and 4 there.
        m_procTimeSum.fetch_add(static_cast<int64_t>(t1) - static_cast<int64_t>(frame->m_captureTick),
                                std::memory_order_relaxed);
        // The ring moves one place towards the front and wraps to the last entry.
        const int index = (m_sendTimeIndex.load() + SEND_TIME_RING - 1) % SEND_TIME_RING;
        m_sendTimes[index] = static_cast<int>(t1 - t0);
        m_sendTimeIndex = index;
        if (m_sendTimeCount.load() < SEND_TIME_RING)
            ++m_sendTimeCount;
    }
    catch (Poco::TimeoutException& e)
    {
        if (running)
            KIV_DEBUG(logTag() + "Caught: " + e.displayText() + " on audio socket");
    }
    catch (Poco::Exception& e)
    {
        if (running)
            KIV_DEBUG(logTag() + "Caught: " + e.displayText() + " on audio socket, frame # -1");
    }
    catch (...)
    {
    }
    const int error = errno;
    // While stopping, even a completely written frame yields false and is not counted as sent.
    if ((state() & THREAD_STOPPING_MASK) != 0)
        return false;
    // The sign is tested first because -1 cast to size_t would become a huge number.
    if (result >= 0 && static_cast<std::size_t>(result) == size)
        return true;
    KIV_DEBUG(logTag() + "Failed to send complete audio frame '" + std::strerror(error) + "'");
    return false;
}

} // namespace kiv
