#include "ProcessTable.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
ProcessTable::~ProcessTable() = default;

} // namespace kiv
