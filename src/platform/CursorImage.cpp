#include "CursorImage.h"

namespace kiv {

CursorImage::~CursorImage() = default;

} // namespace kiv
