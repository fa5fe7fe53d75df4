// Freed memory given back after a burst: when the watch asks for it (a table
// of samples), and, with the real allocator, the resident memory of this
// process back near where it was before a burst of allocations on threads of
// their own.
#include "MemoryRelease.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(HeldMemoryWatch, AsksForARelease_WhenFreedMemoryGrewByTheThresholdOrWhileTheLastReleaseRan)
{
    // One step: a sample (and whether it asks for a release), or the figures
    // just after a release.
    struct Step
    {
        bool released;
        std::size_t residentMiB;
        std::size_t inUseMiB;
        bool asks;
    };
    constexpr bool S = false; // a sample
    constexpr bool R = true;  // after a release
    // Resident memory beyond the bytes in use: 30 MiB at the start of most.
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"quiet", {{S, 50, 20, false}, {S, 52, 22, false}, {S, 51, 21, false}}},
        {"a burst in use, then freed", {{S, 50, 20, false}, {S, 150, 120, false}, {S, 150, 21, true}}},
        {"growth in use only", {{S, 50, 20, false}, {S, 90, 60, false}}},
        {"just under the threshold", {{S, 50, 20, false}, {S, 65, 20, false}}},
        {"at the threshold", {{S, 50, 20, false}, {S, 66, 20, true}}},
        // Freed memory that came back by itself lowers the start for what follows.
        {"fell, then grew from there", {{S, 50, 20, false}, {S, 40, 20, false}, {S, 56, 20, true}}},
        {"more in use than resident (swapped out)", {{S, 10, 20, false}, {S, 27, 10, true}}},
        // The allocator kept 40 MiB of a release: no release again for that.
        {"counts from what was kept after a release",
         {{S, 50, 20, false},
          {S, 100, 20, true},
          {R, 90, 20, false},
          {S, 90, 20, false},
          {S, 105, 20, false},
          {S, 106, 20, true}}},
        // 4 MiB freed after a release, far under the threshold, is the
        // burst's own: asked for once, and only right after the release.
        {"once more for what was freed while the release ran",
         {{S, 50, 20, false},
          {S, 100, 20, true},
          {R, 60, 20, false},
          {S, 60, 16, true},
          {R, 56, 16, false},
          {S, 56, 16, false},
          {S, 60, 16, false}}},
        {"not again when nothing grew after a release",
         {{S, 50, 20, false}, {S, 80, 16, true}, {R, 60, 16, false}, {S, 60, 16, false}}},
    };
    for (const auto& [what, steps] : cases)
    {
        kiv::HeldMemoryWatch watch(16 * kMiB);
        for (std::size_t i = 0; i < steps.size(); ++i)
        {
            const Step& step = steps[i];
            if (step.released)
                watch.released(step.residentMiB * kMiB, step.inUseMiB * kMiB);
            else
                EXPECT_EQ(watch.sample(step.residentMiB * kMiB, step.inUseMiB * kMiB), step.asks)
                    << what << ", step " << i;
        }
    }
}

// A sanitizer's allocator stands in for the C library's and gives memory back
// on its own terms; the real allocator's figures exist only without one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

/// The process's allocator, counting the samples taken of it: a sample reads
/// the resident memory, then the bytes in use.
class CountedAllocator : public kiv::ProcessAllocator
{
public:
    explicit CountedAllocator(std::atomic<int>& samples) : m_samples(samples) {}
    std::size_t bytesInUse() const override
    {
        const std::size_t bytes = m_real->bytesInUse();
        ++m_samples;
        return bytes;
    }
    std::size_t residentBytes() const override { return m_real->residentBytes(); }
    bool releaseFree() override { return m_real->releaseFree(); }
    bool limitPools(int pools) override { return m_real->limitPools(pools); }

private:
    const std::unique_ptr<kiv::ProcessAllocator> m_real = kiv::ProcessAllocator::create();
    std::atomic<int>& m_samples;
};

TEST(MemoryReleaseIntegration, GivesBackWhatThreadsFreed_WhenTheBurstIsOver)
{
    const std::unique_ptr<kiv::ProcessAllocator> allocator = kiv::ProcessAllocator::create();
    ASSERT_GT(allocator->residentBytes(), 0u);
    ASSERT_GT(allocator->bytesInUse(), 0u);
    std::atomic<int> samples{0};
    const kiv::MemoryRelease release(std::make_unique<CountedAllocator>(samples), std::chrono::milliseconds(50),
                                     16 * kMiB);
    // The watch's first sample is taken before the burst: growth counts from it.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return samples.load() > 0; }, std::chrono::seconds(20)));
    const std::size_t before = allocator->residentBytes();

    // Four threads each fill 24 MiB in small blocks, keep one block above
    // them (so that nothing is given back by freeing at the top of a heap),
    // free the rest and end.
    constexpr std::size_t kBlock = 8 * 1024;
    constexpr std::size_t kBlocks = 24 * kMiB / kBlock;
    std::vector<void*> pins(4, nullptr);
    std::vector<std::thread> threads;
    for (void*& pin : pins)
    {
        threads.emplace_back([&pin] {
            std::vector<void*> blocks;
            blocks.reserve(kBlocks);
            for (std::size_t i = 0; i < kBlocks; ++i)
            {
                blocks.push_back(std::malloc(kBlock));
                std::memset(blocks.back(), 0x5a, kBlock);
            }
            pin = std::malloc(64);
            for (void* block : blocks)
                std::free(block);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const bool back = tessel_test::waitUntil([&] { return allocator->residentBytes() < before + 16 * kMiB; },
                                             std::chrono::seconds(20));
    const std::size_t after = allocator->residentBytes();
    for (void* pin : pins)
        std::free(pin);
    EXPECT_TRUE(back) << "resident " << (before / kMiB) << " MiB before the burst, " << (after / kMiB) << " MiB after";
}
#endif

} // namespace
