#pragma once
// The thread that asks the sound server about its devices: the default
// output's sample rate once a second, the capture devices every fifth
// second. Asking means starting and waiting for a program (or a round trip
// to the sound server), so it never happens on the hub's thread or the
// housekeeping worker's: the results go to them through the duties below.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kiv {

/// One watcher per process, started and stopped by the housekeeping worker.
/// start, stop and tick may be called from any thread; the duties run on the
/// watcher's own thread only (tick runs them on the caller's, for tests).
class AudioDeviceWatcher
{
public:
    /// What the watcher does with what it learns. Both may be empty.
    struct Duties
    {
        /// The default output's sample rate changed while a loopback device
        /// is in use: capture has to follow it (the server posts this to the hub).
        std::function<void()> outputRateChanged;
        /// Every fifth tick, from the first: look at the capture devices
        /// (the server's device status check, which asks the sound server).
        std::function<void()> checkDevices;
    };

    static AudioDeviceWatcher& instance();

    /// Starts the thread with these duties; a running watcher is stopped first.
    void start(Duties duties, int periodMs = 1000);
    /// Ends the thread; waits for a query in progress to finish.
    void stop();
    bool running() const { return m_running.load(); }
    /// Ticks done since the start.
    uint64_t ticks() const { return m_ticks.load(); }

    /// One tick on the calling thread (number n counts from 0).
    static void tick(const Duties& duties, uint64_t n);

private:
    AudioDeviceWatcher() = default;
    void loop(Duties duties, int periodMs);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopRequested = false;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_ticks{0};
};

} // namespace kiv
