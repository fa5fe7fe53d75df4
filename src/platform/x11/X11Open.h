#pragma once
// Opening and closing connections to an X server from any thread, and what
// happens when the server goes away under them.

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace kiv {

/// XOpenDisplay for every thread of the process: Xlib's thread support is set
/// up once first, and opens are serialised with xcb connects, because both
/// read the authority file's name through libXau's one static buffer (two
/// threads opening at once write and may free it under each other). The first
/// successful open also opens one hidden connection that stays for the life of
/// the process: libXext frees its shared extension records, unlocked, when its
/// last connection closes, and threads that open, use and close connections of
/// their own would otherwise write into the freed records.
/// A connection that breaks later (the X server ended) never ends the
/// process: Xlib's calls on it fail from then on, x11ConnectionLost tells,
/// and the loss is reported once through DisplayList::reportConnectionLost.
/// Null name: $DISPLAY. Null when the server cannot be reached; errno then
/// tells EMFILE or ENFILE apart (no descriptor left for the socket).
Display* openX11Display(const char* name = nullptr);

/// True once the connection to the X server broke.
bool x11ConnectionLost(Display* display);

/// Closes a connection of openX11Display. A lost one is kept (XCloseDisplay
/// can wait for ever on a connection whose server went away).
void closeX11Display(Display* display);

/// xcb_connect to $DISPLAY, serialised with openX11Display for the same reason.
xcb_connection_t* connectX11Xcb();

} // namespace kiv
