#pragma once
// What the audio source needs of a client's audio session, declared here so
// that the source never reaches up into the capture sessions.

#include "AudioFrame.h"
#include "KivEvent.h"

#include <Poco/AutoPtr.h>

#include <string>

namespace kiv {

/// A client's audio session as the audio source thread sees it; the capture
/// session implements it. The source calls these on its own thread while it
/// holds its session list locked: they must not block.
class AudioFrameReceiver
{
public:
    virtual ~AudioFrameReceiver() = default;

    virtual std::string id() = 0;
    /// The client paused audio: it gets no frames meanwhile.
    virtual bool getAudioPaused() = 0;
    /// Queues the frame for the client; false when dropped.
    virtual bool addAudioFrame(Poco::AutoPtr<AudioFrame> frame) = 0;
    /// Tells the client's connection of a source event (AS_ErrorCrashed).
    virtual bool addAudioEvent(KivEvent::KivEventType type) = 0;
};

} // namespace kiv
