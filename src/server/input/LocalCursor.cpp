/*
 * Answers pointer queries from the shared EventPoster and turns standard exceptions into a false
 * result.
 */
#include "LocalCursor.h"

#include "EventPoster.h"

#include <exception>

namespace kiv {

EventPoster& LocalCursor::osPoster()
{
    return EventPoster::shared();
}

bool LocalCursor::getCurrentCursorPosition(int& x, int& y)
{
    try
    {
        // Locals take the reading, so a failed query cannot leave the caller with half a position.
        int nowX = 0;
        int nowY = 0;
        if (!osPoster().pointerPosition(nowX, nowY))
            return false;
        x = nowX;
        y = nowY;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace kiv
