#include "LocalCursorHost.h"

namespace kiv {

LocalCursorHost::~LocalCursorHost() = default;

} // namespace kiv
