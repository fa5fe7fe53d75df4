/*
 * Gives freed memory back to the system once the allocator holds too much of it. A thread sleeps
 * one period, reads the resident and in-use byte counts and passes them to the watch; on a true
 * answer it releases and makes the counts taken afterwards the new base. Only that thread touches
 * the watch, while the mutex guards the stop flag.
 */
#include "MemoryRelease.h"

#include "KivLogger.h"

#include <string>

namespace kiv {

bool HeldMemoryWatch::sample(std::size_t resident, std::size_t inUse)
{
    const std::size_t now = held(resident, inUse);
    if (!m_started || now < m_base)
    {
        // Less than before: the system took pages back, or the program now
        // uses what was free. Either way, growth counts from here.
        m_started = true;
        m_base = now;
        return false;
    }
    // Growth smaller than this after a release is the allocator's own noise.
    constexpr std::size_t kStraggler = 1024 * 1024;
    const bool again = m_afterRelease && now - m_base >= kStraggler;
    m_afterRelease = false;
    // With a base of 10 MiB and a threshold of 16 MiB, 26 MiB held triggers a release; at the
    // first sample after one, 11 MiB is enough.
    return again || now - m_base >= m_threshold;
}

void HeldMemoryWatch::released(std::size_t resident, std::size_t inUse)
{
    m_started = true;
    m_afterRelease = true;
    m_base = held(resident, inUse);
}

MemoryRelease::MemoryRelease(std::unique_ptr<ProcessAllocator> allocator, std::chrono::milliseconds period,
                             std::size_t threshold)
    : m_allocator(std::move(allocator)), m_period(period), m_watch(threshold)
{
    m_thread = std::thread(&MemoryRelease::run, this);
}

MemoryRelease::~MemoryRelease()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so the thread cannot miss it between testing the flag and going to
        // sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void MemoryRelease::limitAllocatorPools()
{
    if (!ProcessAllocator::create()->limitPools(kAllocatorPools))
        KIV_DEBUG("The allocator's arenas could not be limited");
}

void MemoryRelease::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_wake.wait_for(lock, m_period, [this] { return m_stopping; }))
            return;
        const std::size_t resident = m_allocator->residentBytes();
        const std::size_t inUse = m_allocator->bytesInUse();
        if (!m_watch.sample(resident, inUse))
            continue;
        m_allocator->releaseFree();
        const std::size_t after = m_allocator->residentBytes();
        m_watch.released(after, m_allocator->bytesInUse());
        KIV_DEBUG("Freed memory given back: resident " + std::to_string(resident >> 20) + " MiB before, " +
                  std::to_string(after >> 20) + " MiB after");
    }
}

} // namespace kiv
