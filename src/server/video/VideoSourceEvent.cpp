/*
 * Maps a video source event to a fixed text. The switch works on the plain integer, so a value
 * outside the enumeration gets the fallback text.
 */
#include "VideoSourceEvent.h"

namespace kiv {

std::string vseToString(VideoSourceEvent event)
{
    switch (static_cast<int>(event))
    {
    case VSE_CAPTURE_CURSOR_CHANGE:
        return "VSE::CAPTURE_CURSOR_CHANGE";
    case VSE_SCREEN_SIZE_CHANGE:
        return "VSE::SCREEN_SIZE_CHANGE";
    case VSE_SCREEN_POSITION_CHANGE:
        return "VSE::SCREEN_POSITION_CHANGE";
    case VSE_GENERATE_IDFRAME:
        return "VSE::GENERATE_IDFRAME";
    case VSE_RESET_STREAM:
        return "VSE::RESET_STREAM";
    default:
        return "VSE UNKNOWN";
    }
}

} // namespace kiv
