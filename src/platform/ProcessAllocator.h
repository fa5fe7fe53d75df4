#pragma once
// The process's memory allocator, as far as giving memory back to the system
// goes: what the program holds, and the free memory the allocator keeps.

#include <cstddef>
#include <memory>

namespace kiv {

/// The allocator of this process. Every call may come from any thread.
class ProcessAllocator
{
public:
    virtual ~ProcessAllocator();

    /// Bytes the program has allocated and not freed; 0 when the allocator
    /// does not tell.
    virtual std::size_t bytesInUse() const = 0;
    /// The process's resident memory in bytes; 0 when it cannot be read.
    virtual std::size_t residentBytes() const = 0;
    /// Gives back to the system the free memory the allocator keeps (whole
    /// pages of it); true when any was given back.
    virtual bool releaseFree() = 0;
    /// Caps how many separate pools the allocator keeps for its threads (each
    /// keeps the free memory of the threads that used it); to be called
    /// before the process's threads start. False when it cannot.
    virtual bool limitPools(int pools) = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<ProcessAllocator> create();
};

} // namespace kiv
