#include "ClipboardHost.h"

namespace kiv {

ClipboardHost::~ClipboardHost() = default;

} // namespace kiv
