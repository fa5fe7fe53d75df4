#pragma once
// A recording stand-in for a capture session bound to a video source: keeps
// every frame, reference frame, event and warning the source hands it.
// Header only, as it needs the video folder's headers of the test that uses it.

#include "VideoFrame.h"
#include "VideoSourceClient.h"
#include "VideoSourceStats.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessel_test {

/// Thread-safe: the source calls it on its own thread, the test reads and
/// waits on the test thread.
class RecordingVideoSourceClient : public kiv::VideoSourceClient
{
public:
    struct Handed
    {
        Poco::AutoPtr<kiv::VideoFrame> frame;
        bool flush;
    };

    explicit RecordingVideoSourceClient(std::string name) : m_name(std::move(name)) {}

    bool addVideoFrame(Poco::AutoPtr<kiv::VideoFrame> frame, int, kiv::VideoSourceStats* stats, bool flush) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back({frame, flush});
        if (stats != nullptr)
            ++stats->m_servedSessions;
        m_changed.notify_all();
        return true;
    }
    void addSPSFrame(Poco::AutoPtr<kiv::VideoFrame> frame) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spsFrames.push_back(frame);
        m_changed.notify_all();
    }
    void flushVideoFrameQueue() override { ++m_flushes; }
    void addCaptureSessionVideoEvent(kiv::KivEvent::KivEventType type) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(type);
        m_changed.notify_all();
    }
    void addCaptureSessionWarning(int code, bool set, int, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (set)
            m_warnings.push_back(code);
        m_warningMarks.emplace_back(code, set);
        m_changed.notify_all();
    }
    bool getVideoPaused() override { return m_paused.load(); }
    std::string id() override { return m_name; }
    bool sendQueueDrained() override { return m_drained.load(); }
    void acceptFramesFrom(uint32_t generation, bool flush) override
    {
        m_firstValidGeneration = generation;
        if (flush)
            ++m_generationFlushes;
    }

    /// Waits until at least count frames arrived.
    bool waitForFrames(size_t count, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_frames.size() >= count; });
    }
    bool waitForEvent(kiv::KivEvent::KivEventType type, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] {
            for (auto event : m_events)
                if (event == type)
                    return true;
            return false;
        });
    }
    std::vector<Handed> frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<Poco::AutoPtr<kiv::VideoFrame>> spsFrames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spsFrames;
    }
    std::vector<kiv::KivEvent::KivEventType> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    /// The codes of the warnings set.
    std::vector<int> warnings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warnings;
    }
    /// Every warning set (true) or cleared (false), in order.
    std::vector<std::pair<int, bool>> warningMarks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_warningMarks;
    }
    bool waitForWarningMarks(size_t count, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_warningMarks.size() >= count; });
    }
    size_t frameCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.clear();
        m_spsFrames.clear();
        m_events.clear();
    }

    std::atomic<bool> m_paused{false};
    std::atomic<int> m_flushes{0};
    /// What sendQueueDrained answers.
    std::atomic<bool> m_drained{true};
    /// The last generation acceptFramesFrom set, and how often it emptied the queue.
    std::atomic<uint32_t> m_firstValidGeneration{0};
    std::atomic<int> m_generationFlushes{0};

private:
    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Handed> m_frames;
    std::vector<Poco::AutoPtr<kiv::VideoFrame>> m_spsFrames;
    std::vector<kiv::KivEvent::KivEventType> m_events;
    std::vector<int> m_warnings;
    std::vector<std::pair<int, bool>> m_warningMarks;
};

} // namespace tessel_test
