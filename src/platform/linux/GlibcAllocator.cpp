#include "GlibcAllocator.h"

#include <fstream>
#include <malloc.h>
#include <unistd.h>

namespace kiv {

std::unique_ptr<ProcessAllocator> ProcessAllocator::create()
{
    return std::make_unique<GlibcAllocator>();
}

std::size_t GlibcAllocator::bytesInUse() const
{
    const struct mallinfo2 info = mallinfo2();
    // Blocks of their own mapping (hblkhd) are unmapped when freed; only the
    // arenas' blocks (uordblks) can leave free memory behind.
    return info.uordblks + info.hblkhd;
}

std::size_t GlibcAllocator::residentBytes() const
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident))
        return 0;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool GlibcAllocator::releaseFree()
{
    return malloc_trim(0) != 0;
}

bool GlibcAllocator::limitPools(int pools)
{
    return pools > 0 && mallopt(M_ARENA_MAX, pools) == 1;
}

} // namespace kiv
