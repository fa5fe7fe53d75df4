#include "ScreenCapture.h"

namespace kiv {

ScreenCapture::~ScreenCapture() = default;

} // namespace kiv
