/*
 * Works out a small pointer move from the position LocalCursor reports and logs it.
 */
#include "MouseEventHandler.h"

#include "KivLogger.h"
#include "LocalCursor.h"

#include <string>

namespace kiv {

void MouseEventHandler::microMoveTarget(int fromX, int fromY, int& toX, int& toY)
{
    // Switching direction at 4 keeps a non-negative start from giving a negative target: 3 goes to
    // 6, 4 goes to 1.
    toX = fromX < 4 ? fromX + 3 : fromX - 3;
    toY = fromY < 4 ? fromY + 3 : fromY - 3;
}

void MouseEventHandler::doMouseMicroMove(int& x, int& y)
{
    int fromX = 0;
    int fromY = 0;
    LocalCursor::getCurrentCursorPosition(fromX, fromY);
    microMoveTarget(fromX, fromY, x, y);
    KIV_DEBUG("Moving cursor " + std::to_string(fromX) + "," + std::to_string(fromY) + " => " +
              std::to_string(x) + "," + std::to_string(y));
}

} // namespace kiv
