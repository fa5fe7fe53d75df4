#pragma once
// Start-up takes the termination signals while the main thread still works
// through its stages, so that a stop never waits for start-up to finish.

#include <atomic>
#include <csignal>
#include <thread>

namespace kiv {

/// Waits for the blocked termination signals on a thread of its own while
/// start-up runs; the main thread polls requested() between stages. When the
/// main thread reaches no stage boundary within the grace time after a
/// signal, the watch ends the process itself (logger flushed, _exit 0).
/// Created and ended by the main thread only.
class StartupTerminationWatch
{
public:
    /// The signals in `signals` must already be blocked in every thread.
    StartupTerminationWatch(const sigset_t& signals, int graceMS);
    ~StartupTerminationWatch();
    StartupTerminationWatch(const StartupTerminationWatch&) = delete;
    StartupTerminationWatch& operator=(const StartupTerminationWatch&) = delete;

    /// True once a termination signal was taken.
    bool requested() const { return m_requested.load(std::memory_order_acquire); }
    /// Stops watching; a signal that comes later stays pending for the
    /// main thread's own wait. Returns requested().
    bool end();

private:
    void watch();

    sigset_t m_signals;
    int m_graceMS;
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace kiv
