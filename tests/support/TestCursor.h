#pragma once

// No Xlib header here: its macros (None, Bool) break headers included after
// this one, gtest's among them. Display is Xlib's struct _XDisplay; windows
// and cursors are XIDs.
struct _XDisplay;

namespace tessel_test {

/// Side of the cursor defineTestCursor makes.
constexpr unsigned kTestCursorSide = 16;

/// Gives window a cursor built from bitmaps (16 x 16: the top half red, the
/// bottom half blue, the two right columns transparent; hot spot (3, 5)) and
/// warps the pointer to (pointerX, pointerY) on the root window. The caller
/// frees the returned cursor, or lets the display's closing free it.
unsigned long defineTestCursor(_XDisplay* display, unsigned long window, int pointerX, int pointerY);

} // namespace tessel_test
