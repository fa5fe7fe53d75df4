#pragma once
// What a video source needs of a capture session it serves. The capture
// session lives in a higher folder and implements this.

#include "KivEvent.h"
#include "VideoFrame.h"

#include <Poco/AutoPtr.h>

#include <cstdint>
#include <string>

namespace kiv {

class VideoSourceStats;

/// A session bound to a video source. The source calls these on its own
/// thread (distribution, flushes, events) and, for a joining session, on the
/// session's thread; implementations queue and never block for long.
class VideoSourceClient
{
public:
    virtual ~VideoSourceClient() = default;

    /// Queues a frame event (flush empties the send queue first) and, when it
    /// was queued, updates stats; true when queued.
    virtual bool addVideoFrame(Poco::AutoPtr<VideoFrame> frame, int unused, VideoSourceStats* stats, bool flush) = 0;
    /// Queues a start frame the sender keeps as its reference frame.
    virtual void addSPSFrame(Poco::AutoPtr<VideoFrame> frame) = 0;
    virtual void flushVideoFrameQueue() = 0;
    /// Queues an internal event of that type for display -1.
    virtual void addCaptureSessionVideoEvent(KivEvent::KivEventType type) = 0;
    /// Queues a client warning event (user-message code, set mark, display, text).
    virtual void addCaptureSessionWarning(int userMessageCode, bool set, int display, const std::string& text) = 0;
    virtual bool getVideoPaused() = 0;
    /// False while the session has no client connection: a frame it refuses
    /// then says nothing about a backlog.
    virtual bool connectedToClient() { return true; }
    /// True when no frame waits at the session's sender: a session whose
    /// queue refused a frame asks for a key frame only then, so that a
    /// client that stopped reading costs the others nothing.
    virtual bool sendQueueDrained() { return true; }
    /// From now on frames of encoders started before generation are not
    /// sent (a frame of generation 0 always is); with flush the queue is
    /// emptied too.
    virtual void acceptFramesFrom(uint32_t generation, bool flush)
    {
        (void)generation;
        (void)flush;
    }
    /// The frame rate the session's client asked for, 0 for none: a shared
    /// stream is never raised above the lowest of its sessions'. Any thread.
    virtual unsigned int frameRateCeiling() { return 0; }
    /// The session's name for the source's log lines.
    virtual std::string id() = 0;
};

} // namespace kiv
