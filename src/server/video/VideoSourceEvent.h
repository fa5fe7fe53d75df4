#pragma once
// The events a capture session passes to its video source: what changed on
// the screen or what the stream needs.

#include <string>

namespace kiv {

/// Video source events as capture sessions report them; a plain value read on
/// any thread.
enum VideoSourceEvent : int
{
    VSE_CAPTURE_CURSOR_CHANGE = 0,
    VSE_SCREEN_SIZE_CHANGE = 1,
    VSE_SCREEN_POSITION_CHANGE = 2,
    VSE_GENERATE_IDFRAME = 3,
    VSE_RESET_STREAM = 4
};

/// "VSE::CAPTURE_CURSOR_CHANGE", ...; "VSE UNKNOWN" for any other value.
std::string vseToString(VideoSourceEvent event);

} // namespace kiv
