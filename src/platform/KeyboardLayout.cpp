#include "KeyboardLayout.h"

namespace kiv {

KeyboardLayout::~KeyboardLayout() = default;

} // namespace kiv
