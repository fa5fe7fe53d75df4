#pragma once
// The pointer position on an X display, for the backends that report it.

#include <X11/Xlib.h>

namespace kiv {

/// The pointer position relative to the root window of the display's default
/// screen; false when the query fails. The caller serialises use of display.
bool queryRootPointer(Display* display, int& x, int& y);

} // namespace kiv
