/*
 * Builds a cursor whose halves and transparent edge can be told apart in a captured image, then
 * shows it in the window and moves the pointer.
 */
#include "TestCursor.h"

#include <X11/Xlib.h>

namespace tessel_test {

Cursor defineTestCursor(Display* display, Window window, int pointerX, int pointerY)
{
    // Rows of 16 bits, lowest bit leftmost (XBM order).
    unsigned char source[kTestCursorSide * 2] = {};
    unsigned char mask[kTestCursorSide * 2] = {};
    for (unsigned row = 0; row < kTestCursorSide; ++row)
    {
        // Split into bytes, 0x3FFF gives 0xFF for columns 0 to 7 and 0x3F for columns 8 to 13.
        const unsigned shown = 0x3FFF; // 14 columns; the last two transparent
        mask[row * 2] = shown & 0xFF;
        mask[row * 2 + 1] = shown >> 8;
        if (row < kTestCursorSide / 2)
        {
            // A set source bit takes the first colour, red. Rows 8 to 15 keep source 0 under a set
            // mask and so turn blue.
            source[row * 2] = shown & 0xFF;
            source[row * 2 + 1] = shown >> 8;
        }
    }
    Pixmap sourceMap =
        XCreateBitmapFromData(display, window, reinterpret_cast<char*>(source), kTestCursorSide, kTestCursorSide);
    Pixmap maskMap =
        XCreateBitmapFromData(display, window, reinterpret_cast<char*>(mask), kTestCursorSide, kTestCursorSide);
    XColor red{};
    red.red = 0xFFFF;
    red.flags = DoRed | DoGreen | DoBlue;
    XColor blue{};
    blue.blue = 0xFFFF;
    blue.flags = DoRed | DoGreen | DoBlue;
    const Cursor cursor = XCreatePixmapCursor(display, sourceMap, maskMap, &red, &blue, 3, 5);
    XFreePixmap(display, sourceMap);
    XFreePixmap(display, maskMap);
    XDefineCursor(display, window, cursor);
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, pointerX, pointerY);
    // Waits until the server has handled the requests, so cursor and pointer are in place on
    // return.
    XSync(display, False);
    return cursor;
}

} // namespace tessel_test
