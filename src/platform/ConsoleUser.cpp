#include "ConsoleUser.h"

namespace kiv {

ConsoleUser::~ConsoleUser() = default;

} // namespace kiv
