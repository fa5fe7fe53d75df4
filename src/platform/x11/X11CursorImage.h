#pragma once
// The cursor image of an X display through the XFixes extension.

#include "CursorImage.h"

#include <X11/Xlib.h>

namespace kiv {

/// Reads the cursor with XFixesGetCursorImage on its own connection to
/// $DISPLAY: each pixel (an unsigned long holding premultiplied ARGB) is
/// narrowed to 32 bits, which on a little-endian machine lays it out as
/// B, G, R, A, and the rows are turned bottom first. One thread at a time.
class X11CursorImage : public CursorImage
{
public:
    X11CursorImage();
    ~X11CursorImage() override;
    X11CursorImage(const X11CursorImage&) = delete;
    X11CursorImage& operator=(const X11CursorImage&) = delete;

    bool ok() const override { return m_display != nullptr; }
    bool current(CursorPicture& shape, int maxSide) override;
    bool pointerPosition(int& x, int& y) override;

    /// Converts XFixes pixels (top row first, one unsigned long each) into
    /// the shape's bottom-first B, G, R, A bytes.
    static void convertPixels(const unsigned long* source, int width, int height, std::vector<uint8_t>& pixels);

private:
    Display* m_display = nullptr;
};

} // namespace kiv
