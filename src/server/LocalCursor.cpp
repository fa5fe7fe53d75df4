/*
 * Clears both outputs before returning false, so a caller that ignores the result still reads 0,
 * 0.
 */
#include "LocalCursor.h"

namespace kiv {

bool LocalCursor::getCurrentCursorPosition(int& x, int& y)
{
    x = 0;
    y = 0;
    return false;
}

} // namespace kiv
