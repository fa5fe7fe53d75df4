#pragma once
// Freed memory goes back to the system after a burst. The allocator keeps
// what its threads freed for their next allocations; after a flood of
// connections (each with its buffers, its TLS state and its handler thread's
// pieces of body) that is tens of MiB that nothing needs until the next one.

#include "ProcessAllocator.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace kiv {

/// Tells from samples of the resident memory and the bytes in use when the
/// allocator holds enough freed memory to give back: when the resident memory
/// beyond the bytes in use has grown by at least `threshold` since it was
/// last given back (or since the first sample), and once more at the sample
/// after a release when it grew at all meanwhile (what the last of a burst
/// freed while the release ran). Not thread-safe: one owner.
class HeldMemoryWatch
{
public:
    explicit HeldMemoryWatch(std::size_t threshold) : m_threshold(threshold) {}

    /// One sample; true when the freed memory should be given back now.
    bool sample(std::size_t resident, std::size_t inUse);
    /// After giving it back: the sample taken then is the new starting point.
    void released(std::size_t resident, std::size_t inUse);

private:
    static std::size_t held(std::size_t resident, std::size_t inUse) { return resident > inUse ? resident - inUse : 0; }

    std::size_t m_threshold;
    bool m_started = false;
    bool m_afterRelease = false;
    std::size_t m_base = 0;
};

/// A thread of its own that samples the allocator every `period` and gives
/// freed memory back after a burst (HeldMemoryWatch). Created and ended by one
/// owner thread; the destructor stops and joins it.
class MemoryRelease
{
public:
    /// Freed memory the allocator may keep beyond what it kept after the last release.
    static constexpr std::size_t kThresholdBytes = 16u * 1024 * 1024;
    /// Arenas of the allocator at most: enough that threads seldom wait on
    /// each other's allocations, few enough that freed memory gathers.
    static constexpr int kAllocatorPools = 8;

    MemoryRelease(std::unique_ptr<ProcessAllocator> allocator, std::chrono::milliseconds period,
                  std::size_t threshold = kThresholdBytes);
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    /// Caps the allocator's arenas (kAllocatorPools); called once, before the
    /// server's threads start.
    static void limitAllocatorPools();

private:
    void run();

    std::unique_ptr<ProcessAllocator> m_allocator;
    std::chrono::milliseconds m_period;
    HeldMemoryWatch m_watch;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kiv
