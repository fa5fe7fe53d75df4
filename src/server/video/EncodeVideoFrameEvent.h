#pragma once
// A captured picture on its way from the screen capture thread to the
// colour-conversion thread.

#include "KivEvent.h"

#include <cstdint>

namespace kiv {

class VideoFrame;

/// Carries the frame and the capture thread's configuration version. The
/// event does not own the frame: whoever disposes of the event releases the
/// frame first. Made on the capture thread, consumed on the colour-conversion
/// thread.
class EncodeVideoFrameEvent : public BaseInternalEvent
{
public:
    EncodeVideoFrameEvent(VideoFrame* frame, uint64_t configVersion)
        : BaseInternalEvent(KivEvent::ENC_Packet), m_frame(frame), m_configVersion(configVersion)
    {
    }

    VideoFrame* m_frame;
    uint64_t m_configVersion;
};

} // namespace kiv
