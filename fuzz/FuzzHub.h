#pragma once
// Waiting for a running hub: an event queued behind everything the input
// caused, which the hub releases (it has no type) once all before it was
// dispatched. Its release runs on the hub's thread, so it may also carry a
// task that touches what only the hub's thread touches.

#include "KivEvent.h"
#include "Server.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace fuzz {

class HubSentinel : public kiv::BaseEvent
{
public:
    HubSentinel(std::mutex& mutex, std::condition_variable& cv, bool& done, std::function<void()> task)
        : m_mutex(mutex), m_cv(cv), m_done(done), m_task(std::move(task))
    {
    }
    ~HubSentinel() override
    {
        if (m_task)
            m_task();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_cv;
    bool& m_done;
    std::function<void()> m_task;
};

/// Returns once the hub dispatched every event queued before the call (and
/// ran task, if any, on its thread).
inline void waitForHub(kiv::Server& hub, std::function<void()> task = nullptr)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    if (!hub.addEvent(new HubSentinel(mutex, cv, done, std::move(task))))
        return;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
}

} // namespace fuzz
