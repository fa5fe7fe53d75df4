// A video session's binding to its video source (acquire, connect,
// disconnect, release, frame-rate regulation) and the frame intake that the
// source's thread calls for every encoded frame.

#include "VideoCaptureSession.h"

#include "CSShutdownEvent.h"
#include "CSWarningEvent.h"
#include "CaptureSessionProxy.h"
#include "DisplayConfig.h"
#include "KivLogger.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "VFVideoFrameEvent.h"
#include "VideoCaptureSessionSender.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"
#include "VideoSourceStats.h"

#include <Poco/Thread.h>

#include <algorithm>

// Ties a video session to a source that other sessions may share. Acquiring finds or creates the
// source, connecting registers the session with it, and releasing undoes both, so the calls need
// that order. Quality requests are written into m_qosControl.m_vqs, raised in steps by
// regulateFrameRateChange(), and passed on only while the source has fewer than two users. In the
// other direction, addVideoFrame() queues encoded frames for m_sender and merges this session's
// limits into the statistics object it is given.
#define KIV_CP_FILE 218

namespace kiv {

VideoSource* VideoCaptureSession::vsPtr()
{
    // Only a missing interface is logged; an interface that holds no source also gives null, but
    // silently.
    if (m_VideoSourceInterface.isNull())
    {
        KivLogger::error(logTag() + "m_VideoSourceInterface = nullptr");
        return nullptr;
    }
    return m_VideoSourceInterface->videoSource();
}

bool VideoCaptureSession::acquireVideoSource(int& status)
{
    KivScopedLock lock(&m_vsMutex);
    KIV_DEBUG(logTag() + "Acquiring VideoSource for display " + std::to_string(m_displayIndex));
    // False here means that nothing new was acquired, not that the session lacks a source; status
    // is left untouched.
    if (!m_VideoSourceInterface.isNull() && m_VideoSourceInterface->videoSource() != nullptr)
    {
        KIV_DEBUG(logTag() + "VideoSource is already acquired -> " + m_VideoSourceInterface->videoSource()->id());
        return false;
    }
    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(m_displayIndex, nullptr);
    if (display == nullptr)
    {
        KIV_DEBUG(logTag() + "Can't access display " + std::to_string(m_displayIndex));
        return false;
    }
    if (display->m_state == 2)
    {
        KIV_DEBUG(logTag() + "Display " + std::to_string(m_displayIndex) + " is offline");
        return false;
    }
    // A reference, not a copy: an encoding set during the fallback below stays in the session's
    // own quality spec.
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    // Each attempt overwrites m_VideoSourceInterface, so it is null again after a failed one.
    auto attempt = [&](bool runningOnly) {
        m_VideoSourceInterface = VideoSourceFactory::acquireVideoSource(spec, runningOnly, display, status);
        return !m_VideoSourceInterface.isNull();
    };
    bool running = true;
    // Joining a running source is preferred to creating one. The comma expression sets running to
    // false before the second attempt, so the log line further down names the right case.
    bool acquired = attempt(true) || (running = false, attempt(false));
    if (!acquired)
    {
        // Fallback through the client's decode capabilities, in list order, with running sources
        // tried for the whole list first. For capabilities A and B the order is running A, running
        // B, new A, new B, so a running source for B wins over a new one for A.
        for (const KivVideoStreamSpec& cap : m_decodeCaps)
        {
            spec.setEncoding(cap);
            if ((acquired = attempt(true)))
            {
                running = true;
                break;
            }
        }
        if (!acquired)
            for (const KivVideoStreamSpec& cap : m_decodeCaps)
            {
                spec.setEncoding(cap);
                if ((acquired = attempt(false)))
                {
                    running = false;
                    break;
                }
            }
    }
    if (!acquired)
    {
        KivLogger::warning(logTag() + "Can't acquire video source");
        return false;
    }
    KIV_DEBUG(logTag() + (running ? "Acquired running VS -> " : "Acquired new VS -> ") +
              m_VideoSourceInterface->videoSource()->id() + ", " + std::to_string(m_VideoSourceInterface->refCount()));
    adjustToVideoSource();
    return true;
}

bool VideoCaptureSession::connectToVideoSource()
{
    KIV_DEBUG(logTag() + "Connecting to videosource");
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    if (source == nullptr)
    {
        KivLogger::error(logTag() + "Can't connect to video source, VideoSource not acquired");
        return false;
    }
    // The flag keeps a repeated call from registering the session twice; doStart() is still called
    // each time.
    if (!m_connectedToVS)
        source->addCaptureSession(this);
    m_VideoSourceInterface->doStart();
    KIV_DEBUG(logTag() + "Connected to " + source->vsIdAndState(true));
    adjustToVideoSource();
    m_connectedToVS = true;
    return true;
}

bool VideoCaptureSession::disconnectFromVideoSource()
{
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    if (source != nullptr)
        KIV_TRACE(logTag() + "Disconnect from " + source->vsIdAndState(true));
    if (source == nullptr)
    {
        KivLogger::error(logTag() + "Can't disconnct from video source, VideoSource not acquired");
        return false;
    }
    // A second disconnect stops here with false, so the session is removed once per connect.
    if (!m_connectedToVS)
        return false;
    source->removeCaptureSession(this);
    KIV_TRACE(logTag() + "Disconnected from VideoSource " + source->vsIdAndState(false));
    m_connectedToVS = false;
    return true;
}

void VideoCaptureSession::releaseVideoSource(bool enforce)
{
    KIV_DEBUG(logTag() + "Release VideoSource called");
    if (m_VideoSourceInterface.isNull() || m_VideoSourceInterface->videoSource() == nullptr)
    {
        KivLogger::error(logTag() + "Can't release from video source, VideoSource not acquired");
        return;
    }
    // The session leaves the source's list before its hold on the source is given up; the other
    // way round, the source could still have a session registered that no longer holds it.
    if (m_connectedToVS)
    {
        KIV_DEBUG(logTag() + "Disconnecting VS");
        disconnectFromVideoSource();
    }
    else
    {
        KIV_DEBUG(logTag() + "Not connected to VS");
    }
    KIV_DEBUG(logTag() + "Releasing VS " + m_VideoSourceInterface->id());
    VideoSourceFactory::releaseVS(id(), m_VideoSourceInterface, enforce);
    KIV_DEBUG(logTag() + "Released VS");
    KIV_DEBUG(logTag() + "Release VideoSource completed");
}

// Gives the next frame rate on the way from the source's current rate to the requested one, at
// most one step per call. Only increases are stepped.
unsigned VideoCaptureSession::regulateFrameRateChange(unsigned requested)
{
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    // Without a source there is no current rate to step from.
    if (source == nullptr)
        return requested;
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    const unsigned current = source->getVQS().m_frameRate;
    const bool web = m_proxy->isWebClient();
    unsigned increment = QoS::getFrameRateIncreaseValue(current, spec, web);
    const unsigned limit = QoS::getFrameRateIncreaseNextFrameRateInterval(current, spec, web);
    KIV_TRACE("Regulate framerate changes: newFrameRate " + std::to_string(requested) + ", currFr " +
              std::to_string(current) + ", currFrInc " + std::to_string(increment) + ", nextFrInterval " +
              std::to_string(limit));
    unsigned result = 0;
    if (limit != 0)
    {
        // Where the current rate has no increment of its own, the one that applies at the limit is
        // used to test for overshoot.
        const unsigned step = increment != 0 ? increment : QoS::getFrameRateIncreaseValue(limit, spec, web);
        // Only half of an overshoot past the limit is kept: current 28, step 5 and limit 30 give
        // 30 + 3 / 2 = 31. Without overshoot, 20 with increment 5 gives 25, and a zero increment
        // jumps straight to the limit.
        if (current + step > limit)
            result = limit + (current + step - limit) / 2;
        else
            result = increment != 0 ? current + increment : limit;
    }
    else
    {
        // No further interval applies, so the rate just grows by the increment. The fallback of 2
        // keeps it moving when none is configured: 30 becomes 32.
        if (increment == 0)
        {
            KivLogger::error("Configuration error: Invalid frame rate increment found");
            increment = 2;
        }
        result = current + increment;
    }
    // A request below the computed step wins, so a decrease takes effect in one call: a step
    // result of 31 with a request of 24 returns 24.
    return std::min(result, requested);
}

void VideoCaptureSession::adjustVideoSource(bool stepped)
{
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    if (source == nullptr)
        return;
    // Changing a shared source would alter the picture of the other sessions too. The values
    // already written to this session's spec stay there.
    if (source->users() >= 2)
    {
        KIV_TRACE(logTag() + "Not changing multiuser VS");
        return;
    }
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    // Without stepping, the requested rate is used in full. With it, the reduced rate is written
    // back to the spec, so the spec then holds the step and not the original request.
    const unsigned rate = stepped ? regulateFrameRateChange(spec.m_frameRate) : spec.m_frameRate;
    if (rate != spec.m_frameRate)
        spec.setFrameRate(rate);
    if (m_VideoSourceInterface->updateVQS(&spec))
    {
        sendVSParameter();
        m_VideoSourceInterface->applyVQS();
    }
}

// The request must be in the spec before adjustVideoSource() runs, since that reads it from there.
// adjustToVideoSource() follows even when a shared source was left unchanged, and the result is
// true in either case.
bool VideoCaptureSession::changeVQS(unsigned frameRate, long long avgBitRate, bool stepped)
{
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    spec.setFrameRate(frameRate);
    spec.setAvgBitRate(avgBitRate);
    adjustVideoSource(stepped);
    adjustToVideoSource();
    return true;
}

// Steps only the rate in the session's spec; nothing is passed to the source here.
void VideoCaptureSession::checkQOSChanges()
{
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    const unsigned rate = regulateFrameRateChange(spec.m_frameRate);
    if (rate != spec.m_frameRate)
        spec.setFrameRate(rate);
}

bool VideoCaptureSession::encodingSupportedbyCurrentVS(KivVideoStreamSpec spec)
{
    VideoSource* source = m_VideoSourceInterface.isNull() ? nullptr : m_VideoSourceInterface->videoSource();
    if (source == nullptr)
        return false;
    if (source->vsSupportsEncoding(spec))
        return true;
    KivLogger::notice(logTag() + "VideoSource does not support requested format '" + spec.toString(false) + "'");
    return false;
}

void VideoCaptureSession::flushVideoFrameQueue()
{
    // sendVideoFrame() numbers its frames under the same mutex, so no frame gets a number during
    // the flush. One that was numbered earlier may still be on its way to the socket.
    KivScopedLock lock(&m_streamMutex);
    if (m_sender != nullptr)
        m_sender->flushQueue();
    KIV_DEBUG(logTag() + "Flushed queue and locked stream @ " + std::to_string(m_frameNumber.load()));
}

bool VideoCaptureSession::shutdownVideoCaptureSessionInternal(bool closeSocket)
{
    // The source is released before the flush, so that it cannot refill the queue just emptied.
    releaseVideoSource(false);
    flushVideoFrameQueue();
    if (closeSocket && m_sender != nullptr)
        m_sender->shutdownSocket();
    return true;
}

bool VideoCaptureSession::shutdownVideoCaptureSession()
{
    KIV_DEBUG(logTag() + "Called VideoCaptureSession shutdown");
    // Goes to the front of the queue so that the shutdown does not wait behind pending events;
    // m_terminated then tells that the session has ended.
    addFrontEvent(new CSShutdownEvent(m_displayIndex, false));
    bool ended = m_terminated;
    // Waits at most about 1.6 seconds, in rounds of 100 ms. Each round logs the session's last
    // checkpoint, which shows where a hanging thread is stuck.
    for (int round = 1; !ended && round <= 16; ++round)
    {
        KIV_DEBUG(logTag() + "VideoCaptureSession" + " (" + threadNumber() + ") at " + std::to_string(cpLine()) +
                  " in " + std::to_string(cpFile()) + ", cp count " + std::to_string(cpCount()));
        Poco::Thread::sleep(100);
        if (round <= 15)
            ended = m_terminated;
    }
    if (!ended)
    {
        KivLogger::warning(logTag() + "CaptureThread shutdown failed");
        // The session's thread has not ended, so at least the source is told to stop serving it.
        // stopThread() is not called on this path.
        if (m_connectedToVS)
            disconnectFromVideoSource();
        return false;
    }
    KIV_DEBUG(logTag() + "VideoCaptureSession clean up completed");
    KIV_DEBUG(logTag() + "CaptureThread completely shutdown");
    KivEventThread::stopThread();
    return true;
}

// There is one slot, so a newer frame replaces the one kept before. Both callers here hold
// m_startFrameMutex.
void VideoCaptureSession::keepStartFrame(Poco::AutoPtr<VideoFrame> frame)
{
    m_pendingStartFrame = frame;
}

// False means the frame was not queued, and then the statistics stay unchanged. Otherwise the
// session merges its values into stats by minimum, maximum or count, so the object can be handed
// from session to session.
bool VideoCaptureSession::addVideoFrame(Poco::AutoPtr<VideoFrame> frame, int, VideoSourceStats* stats, bool flush)
{
    // The published targets are not read while the session starts up; 4096 then leaves any lower
    // frame-rate minimum as it is.
    int64_t targetFrameRate = 4096;
    int64_t targetBitRate = -1;
    int64_t pageFrameRate = VideoCaptureSessionQoSControl::kNoPageLimit;
    if (!m_startingUp)
    {
        targetFrameRate = m_qosControl.publishedFrameRate();
        targetBitRate = m_qosControl.publishedBitRate();
        pageFrameRate = m_qosControl.publishedPageLimit();
    }
    const std::size_t bytes = frame->m_imageDataSize;
    unsigned long length = 0;
    bool queued = false;
    if (frame->isStartFrame())
    {
        // Start frames are rare; the lock orders them against the socket hand-over.
        KivScopedLock lock(&m_startFrameMutex);
        queued = m_sender->addFrame(new VFVideoFrameEvent(frame, m_displayIndex), length, flush, bytes);
        // A start frame is kept only when it was refused and no socket is attached; one refused
        // despite a socket is dropped.
        if (!queued && !m_sender->hasSocket())
            keepStartFrame(frame);
    }
    else
    {
        queued = m_sender->addFrame(new VFVideoFrameEvent(frame, m_displayIndex), length, flush, bytes);
    }
    if (!queued)
        return false;
    // The frame just added is not counted as backlog: a length of 3 gives 2, and a length of 1
    // gives 0.
    const int64_t backlog = static_cast<int64_t>(length) - 1;
    const int64_t onTheWire = m_qosControl.framesOnTheWire();
    const int stableLimit = m_qosControl.publishedStableInterval();
    const int badLimit = QoS::g_qosIgnoreBadState.get();
    stats->m_maxClientBacklog = static_cast<int32_t>(std::max<int64_t>(stats->m_maxClientBacklog, onTheWire));
    stats->m_maxQueueBacklog = static_cast<int32_t>(std::max<int64_t>(stats->m_maxQueueBacklog, backlog));
    stats->m_frameQueueBacklog = static_cast<int32_t>(std::max<int64_t>(stats->m_frameQueueBacklog, backlog));
    // The unsigned minimum is widened to match the signed 64-bit target for the comparison: a
    // minimum of 60 and a target of 30 leave 30.
    stats->m_minSessionFrameRate =
        static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(stats->m_minSessionFrameRate), targetFrameRate));
    stats->m_minSessionBitRate = std::min<int64_t>(stats->m_minSessionBitRate, targetBitRate);
    stats->m_minPageFrameRate =
        static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(stats->m_minPageFrameRate), pageFrameRate));
    // The comparison is strict: with a limit of 5, the sixth good cycle makes the session stable.
    // A steady shared page counts as stable whatever the cycles say.
    if (m_qosGoodCycles > stableLimit || m_qosControl.sharedPageSteady())
        ++stats->m_stableSessions;
    if (m_qosBadCycles > badLimit)
        ++stats->m_badStateSessions;
    ++stats->m_servedSessions;
    return true;
}

// Takes the same lock and uses the same pending slot as start frames, but always passes flush as
// true and updates no statistics.
void VideoCaptureSession::addSPSFrame(Poco::AutoPtr<VideoFrame> frame)
{
    KivScopedLock lock(&m_startFrameMutex);
    unsigned long length = 0;
    const std::size_t bytes = frame->m_imageDataSize;
    if (!m_sender->addFrame(new VFVideoSPSFrameEvent(frame, m_displayIndex), length, true, bytes) &&
        !m_sender->hasSocket())
        keepStartFrame(frame);
}

// The event goes to the session's own queue, not to the proxy, and carries -1 where a display
// index could stand.
void VideoCaptureSession::addCaptureSessionVideoEvent(KivEvent::KivEventType type)
{
    addEvent(new ClientInternalEvent(type, -1));
}

void VideoCaptureSession::addCaptureSessionWarning(int userMessageCode, bool set, int display, const std::string&)
{
    // The session's loop applies the warning's switch before the client sees it.
    addEvent(new CSWarningEvent(userMessageCode, set, display));
}

bool VideoCaptureSession::connectedToClient()
{
    return m_sender != nullptr && m_sender->hasSocket();
}

bool VideoCaptureSession::sendQueueDrained()
{
    // A session without a sender counts as drained, so a caller need not wait for it. An empty
    // queue does not prove that the last frame is written, because the sender takes an event out
    // before it writes it.
    return m_sender == nullptr || m_sender->queueLength() == 0;
}

// Shares its mutex with the generation check in sendVideoFrame(), so frames numbered after this
// call are judged by the new value. Flushing is therefore optional: with generation 7, a queued
// frame of generation 6 is dropped when its turn comes.
void VideoCaptureSession::acceptFramesFrom(uint32_t generation, bool flush)
{
    KivScopedLock lock(&m_streamMutex);
    m_firstValidGeneration = generation;
    if (flush && m_sender != nullptr)
        m_sender->flushQueue();
}

bool VideoCaptureSession::getVideoPaused()
{
    return m_proxy->videoPaused();
}

} // namespace kiv
