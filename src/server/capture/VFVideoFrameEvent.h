#pragma once
// The frame events that a video session's intake queues at its sender.

#include "KivEvent.h"
#include "VideoFrame.h"

#include <Poco/AutoPtr.h>

#include <string>

namespace kiv {

/// An encoded frame to send (VideoStreamFrame); holds one reference on the frame.
class VFVideoFrameEvent : public BaseInternalEvent
{
public:
    VFVideoFrameEvent(Poco::AutoPtr<VideoFrame> frame, int sessionNumber,
                      KivEvent::KivEventType type = KivEvent::VideoStreamFrame)
        : BaseInternalEvent(type), m_frame(std::move(frame)), m_sessionNumber(sessionNumber)
    {
    }

    std::string toString() override
    {
        return KivEvent::toString(m_type) + ", display " + std::to_string(m_sessionNumber);
    }

    Poco::AutoPtr<VideoFrame> m_frame;
    int m_sessionNumber;
};

/// A start frame kept as the sender's reference frame (VideoSPSFrame); not sent on arrival.
class VFVideoSPSFrameEvent : public VFVideoFrameEvent
{
public:
    VFVideoSPSFrameEvent(Poco::AutoPtr<VideoFrame> frame, int sessionNumber)
        : VFVideoFrameEvent(std::move(frame), sessionNumber, KivEvent::VideoSPSFrame)
    {
    }

    std::string toString() override { return KivEvent::toString(m_type); }
};

} // namespace kiv
