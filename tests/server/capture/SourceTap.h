#pragma once
// A tap bound to a video source like a session: it records every frame the
// source hands out, in order, so that what clients receive can be compared
// with it byte for byte.

#include "VideoFrame.h"
#include "VideoSourceClient.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace capture_test {

/// Records what the source hands out, ordinary and reference frames alike,
/// in hand-out order. Called on the source's thread; read on the test's.
class SourceTap : public kiv::VideoSourceClient
{
public:
    struct Handed
    {
        std::string bytes;
        bool start;
    };

    bool addVideoFrame(Poco::AutoPtr<kiv::VideoFrame> frame, int, kiv::VideoSourceStats*, bool) override
    {
        record(frame);
        return true;
    }
    void addSPSFrame(Poco::AutoPtr<kiv::VideoFrame> frame) override { record(frame); }
    void flushVideoFrameQueue() override {}
    void addCaptureSessionVideoEvent(kiv::KivEvent::KivEventType) override {}
    void addCaptureSessionWarning(int, bool, int, const std::string&) override {}
    bool getVideoPaused() override { return false; }
    std::string id() override { return "tap"; }

    std::vector<Handed> frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }

private:
    void record(const Poco::AutoPtr<kiv::VideoFrame>& frame)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The same frame handed out again (as a reference). Held, so that its
        // address stays its own; a restarted encoder may repeat the bytes.
        for (const Poco::AutoPtr<kiv::VideoFrame>& held : m_held)
            if (held.get() == frame.get())
                return;
        m_held.push_back(frame);
        m_frames.push_back({std::string(reinterpret_cast<const char*>(frame->m_imageData), frame->m_imageDataSize),
                            frame->isStartFrame()});
    }

    std::mutex m_mutex;
    std::vector<Handed> m_frames;
    std::vector<Poco::AutoPtr<kiv::VideoFrame>> m_held;
};

/// The client's frames are frames the source handed out, byte for byte and
/// in hand-out order from the frame handed out at index from on; after the
/// first frame every frame is the one the source handed out next, or a start
/// frame. (A restarted encoder repeats the test pattern's bytes.)
inline ::testing::AssertionResult followsTheSource(const std::vector<std::string>& received,
                                                   const std::vector<SourceTap::Handed>& handed, std::size_t from = 0)
{
    if (received.empty())
        return ::testing::AssertionFailure() << "no frame received";
    std::size_t next = from;
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        std::size_t at = next;
        while (at < handed.size() && handed[at].bytes != received[i])
            ++at;
        if (at == handed.size())
            return ::testing::AssertionFailure()
                   << "frame " << i << " of " << received.size() << " (" << received[i].size()
                   << " bytes) is not a frame the source handed out after frame " << next;
        const bool contiguous = at == next && i > 0;
        if (!contiguous && !handed[at].start)
            return ::testing::AssertionFailure() << "frame " << i << " follows a gap (handed-out frame " << at
                                                 << ", expected " << next << ") and is no start frame";
        next = at + 1;
    }
    return ::testing::AssertionSuccess();
}

} // namespace capture_test
