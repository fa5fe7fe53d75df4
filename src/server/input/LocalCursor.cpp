#include "LocalCursor.h"

#include "EventPoster.h"

#include <exception>
#include <memory>

namespace kiv {

EventPoster& LocalCursor::osPoster()
{
    // Never destroyed: threads may still post while the process exits.
    static EventPoster* const poster = EventPoster::create().release();
    return *poster;
}

bool LocalCursor::getCurrentCursorPosition(int& x, int& y)
{
    try
    {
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
