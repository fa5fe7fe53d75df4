#include "PrivacyAccess.h"

namespace kiv {

// Defined out of line so that the interface's vtable lives in this library.
PrivacyAccess::~PrivacyAccess() = default;

} // namespace kiv
