#pragma once
// The clock of the quality control: millisecond ticks for round trips and
// outstanding requests, and the global one-second interval count.

#include <atomic>
#include <cstdint>

namespace kiv {

/// Reads getTickCount and getGlobalIntervalCount, unless a manual time was
/// set: then both come from that one time (one interval per 1000 ms), so
/// that time-driven rules can be exercised without waiting. Any thread.
class QoSClock
{
public:
    QoSClock() = delete;

    static uint64_t tickCount();
    static uint64_t globalIntervalCount();

    /// From now on both readings follow this time in milliseconds.
    static void setManual(uint64_t milliseconds);
    /// Moves the manual time on; no effect on the system clock.
    static void advance(uint64_t milliseconds);
    /// Back to the system tick and the server's global timer.
    static void useSystem();

private:
    static std::atomic<bool> s_manual;
    static std::atomic<uint64_t> s_manualMs;
};

} // namespace kiv
