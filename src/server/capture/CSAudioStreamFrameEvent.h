#pragma once
// The queue event that carries one audio frame from a session to its sender.

#include "AudioFrame.h"
#include "KivEvent.h"

#include <Poco/AutoPtr.h>

namespace kiv {

/// AudioStreamFrame event holding one reference to its frame; made on the
/// audio source thread, consumed and released on the sender thread.
class CSAudioStreamFrameEvent : public BaseInternalEvent
{
public:
    explicit CSAudioStreamFrameEvent(const Poco::AutoPtr<AudioFrame>& frame)
        : BaseInternalEvent(KivEvent::AudioStreamFrame), m_frame(frame)
    {
    }

    Poco::AutoPtr<AudioFrame> m_frame;
};

} // namespace kiv
