#include "WindowList.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
WindowList::~WindowList() = default;

} // namespace kiv
