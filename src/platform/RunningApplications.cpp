#include "RunningApplications.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
RunningApplications::~RunningApplications() = default;

} // namespace kiv
