#pragma once
// The sender thread of a client's audio session: one binary WebSocket
// message per PCM frame, exactly the frame's bytes.

#include "AudioFrame.h"
#include "CaptureSessionSender.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv {

class AudioCaptureSession;
class CSAudioStreamFrameEvent;

/// Runs at the highest OS priority and is the only writer of the client's
/// audio socket. The audio source thread queues through queueAudioFrame;
/// the queue holds a bounded span of sound, the oldest dropped first.
class AudioCaptureSessionSenderThread : public CaptureSessionSender
{
public:
    explicit AudioCaptureSessionSenderThread(AudioCaptureSession* session);
    ~AudioCaptureSessionSenderThread() override;

    void work() override;
    /// Writes one frame; true when all of it was written.
    bool sendAudioFrame(Poco::AutoPtr<AudioFrame> frame);
    /// Queues a frame event, first dropping the oldest queued frames while
    /// the queue would hold more than limitBytes. False when refused (no
    /// socket yet, full queue); the event is released then.
    bool queueAudioFrame(CSAudioStreamFrameEvent* event, std::size_t limitBytes);

    int64_t audioQueuedBytes() const { return m_audioQueuedBytes.load(); }
    int64_t droppedFrames() const { return m_droppedFrames.load(); }

    /// Send durations in ms, newest first (at most 12).
    static constexpr int SEND_TIME_RING = 12;
    int sendTimes(int* out);

protected:
    std::size_t eventBytes(BaseEvent* event) override;

private:
    static std::size_t frameBytes(BaseEvent* event);

    AudioCaptureSession* m_session;
    std::atomic<int64_t> m_audioQueuedBytes{0};
    std::atomic<int64_t> m_droppedFrames{0};
    std::atomic<int64_t> m_frameAgeSum{0};
    std::atomic<int> m_sendTimes[SEND_TIME_RING];
    std::atomic<int> m_sendTimeIndex{0};
    std::atomic<int> m_sendTimeCount{0};
};

} // namespace kiv
