#include "LaunchDaemons.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
LaunchDaemons::~LaunchDaemons() = default;

} // namespace kiv
