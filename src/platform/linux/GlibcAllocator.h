#pragma once
// The GNU C library's malloc as the process's allocator.

#include "ProcessAllocator.h"

namespace kiv {

/// ProcessAllocator over glibc's malloc: mallinfo2 for the bytes in use,
/// malloc_trim for the free pages of every arena (not only the top of the
/// main heap), M_ARENA_MAX for the number of arenas; /proc/self/statm for the resident memory. Stateless; any thread.
class GlibcAllocator : public ProcessAllocator
{
public:
    std::size_t bytesInUse() const override;
    std::size_t residentBytes() const override;
    bool releaseFree() override;
    bool limitPools(int pools) override;
};

} // namespace kiv
