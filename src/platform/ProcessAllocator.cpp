#include "ProcessAllocator.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
ProcessAllocator::~ProcessAllocator() = default;

} // namespace kiv
