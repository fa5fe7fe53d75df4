#pragma once
// The sender thread of a video capture session: writes each encoded frame
// as one binary WebSocket frame and resends the kept reference frame before
// the first frame that needs it.

#include "CaptureSessionSender.h"
#include "VideoFrame.h"

#include <Poco/AutoPtr.h>

namespace kiv {

class VideoCaptureSession;

/// Runs at the highest OS priority and is the only writer of the session's
/// video socket. m_referenceFrame is touched only by this thread and the destructor.
class VideoCaptureSessionSenderThread : public CaptureSessionSender
{
public:
    explicit VideoCaptureSessionSenderThread(VideoCaptureSession* session);
    ~VideoCaptureSessionSenderThread() override;

    /// Video frames queued behind a slow client only add latency: the bound
    /// is a couple of seconds of a full-size stream, and a session past it
    /// skips to the next key frame.
    static constexpr std::size_t VIDEO_MAX_QUEUED_BYTES = 2u * 1024u * 1024u;
    std::size_t maxQueuedBytes() const override { return VIDEO_MAX_QUEUED_BYTES; }

    void work() override;
    enum class SendResult
    {
        SENT,
        FAILED,
        /// Made by an encoder whose output was announced gone: not written.
        OUTDATED
    };
    /// Writes one frame, numbered, unless it is outdated.
    SendResult sendVideoFrame(Poco::AutoPtr<VideoFrame> frame);

protected:
    std::size_t eventBytes(BaseEvent* event) override;

private:
    void sendFrameStep(BaseEvent* event);
    void reportSocketError();

    VideoCaptureSession* m_session;
    Poco::AutoPtr<VideoFrame> m_referenceFrame;
};

} // namespace kiv
