#include "AudioDeviceWatcher.h"

#include "AudioSource.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "StreamAudioSource.h"

#include <chrono>
#include <cstdlib>

namespace kiv {

AudioDeviceWatcher& AudioDeviceWatcher::instance()
{
    // Never destroyed: a watcher still running at exit must not see its
    // mutex go away.
    static AudioDeviceWatcher* const watcher = new AudioDeviceWatcher();
    return *watcher;
}

void AudioDeviceWatcher::start(Duties duties, int periodMs)
{
    // A process that ends without stopping its worker (a failed start) must
    // not leave the watcher running into the statics its duties use.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit([] { instance().stop(); }); });
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = false;
    m_ticks = 0;
    m_running = true;
    m_thread = std::thread(&AudioDeviceWatcher::loop, this, std::move(duties), periodMs);
}

void AudioDeviceWatcher::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
        ending = std::move(m_thread);
    }
    m_wake.notify_all();
    if (ending.joinable())
        ending.join();
    m_running = false;
}

void AudioDeviceWatcher::tick(const Duties& duties, uint64_t n)
{
    if (!s_bConfigAudioEnabled.get())
        return;
    if (n % 5 == 0 && duties.checkDevices)
        duties.checkDevices();
    // A new output sample rate needs a new capture program to follow it.
    if (s_bAudioSourceFound.load() && StreamAudioSource::audioSourceAccessible() &&
        AudioSource::checkForChangedOutputSampleRate() && duties.outputRateChanged)
        duties.outputRateChanged();
}

void AudioDeviceWatcher::loop(Duties duties, int periodMs)
{
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Audio device watcher started");
    auto next = std::chrono::steady_clock::now();
    for (uint64_t n = 0;; ++n)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_until(lock, next, [this] { return m_stopRequested; }))
                break;
        }
        try
        {
            tick(duties, n);
        }
        catch (const std::exception& e)
        {
            KivLogger::error(std::string("Audio device watcher: ") + e.what());
        }
        m_ticks = n + 1;
        next += std::chrono::milliseconds(periodMs);
        const auto now = std::chrono::steady_clock::now();
        // A slow sound server delays the next tick; ticks are not made up.
        if (next < now)
            next = now;
    }
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, "Audio device watcher stopped");
}

} // namespace kiv
