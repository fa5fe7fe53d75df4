#pragma once
// The pointer drawn into the native capture's pictures: the screen picture
// the capture backend takes holds no cursor, so the capture thread blends
// the cursor's own picture in at the pointer position when the hub says the
// cursor is to be captured.

#include "CursorImage.h"
#include "ScreenCapture.h"

#include <memory>

namespace kiv {

/// Reads the current cursor and pointer position through the platform's
/// `CursorImage` (its window-system connection is made on first use) and
/// blends the cursor into a captured R, G, B, A picture. One thread at a time.
class NativeCursorOverlay
{
public:
    NativeCursorOverlay();
    ~NativeCursorOverlay();
    NativeCursorOverlay(const NativeCursorOverlay&) = delete;
    NativeCursorOverlay& operator=(const NativeCursorOverlay&) = delete;

    /// Draws the cursor shown now into rgba, a picture of area scaled to
    /// width x height. False when no cursor could be read; the picture is
    /// then left as it was.
    bool draw(const ScreenRect& area, unsigned char* rgba, unsigned int width, unsigned int height);

    /// Blends shape (bottom-first premultiplied B, G, R, A rows) with its hot
    /// spot at the desktop point (x, y) into rgba, a picture of area scaled to
    /// width x height; whatever falls outside the picture is clipped.
    static void blend(const CursorPicture& shape, int x, int y, const ScreenRect& area, unsigned char* rgba,
                      unsigned int width, unsigned int height);

    /// Cursors wider or taller than this are not drawn.
    static constexpr int MAX_CURSOR_SIDE = 256;

private:
    std::unique_ptr<CursorImage> m_cursor;
    /// Kept between frames so its pixel buffer is reused.
    CursorPicture m_shape;
};

} // namespace kiv
