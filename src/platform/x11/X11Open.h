#pragma once
// Opening a connection to an X server from any thread.

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace kiv {

/// XOpenDisplay for every thread of the process: Xlib's thread support is set
/// up once first, and opens are serialised with xcb connects, because both
/// read the authority file's name through libXau's one static buffer (two
/// threads opening at once write and may free it under each other).
/// Null name: $DISPLAY.
Display* openX11Display(const char* name = nullptr);

/// xcb_connect to $DISPLAY, serialised with openX11Display for the same reason.
xcb_connection_t* connectX11Xcb();

} // namespace kiv
