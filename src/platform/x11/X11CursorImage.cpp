/*
 * Fetches the current cursor picture and pointer position over an X connection of its own. The
 * constructor keeps the connection only if the XFixes extension is there; otherwise the display
 * pointer stays null and both queries return false. Each query also checks that the connection is
 * still alive before using it.
 */
#include "X11CursorImage.h"
#include "X11Open.h"

#include "X11Pointer.h"

#include <X11/extensions/Xfixes.h>

#include <cstddef>

namespace kiv {

X11CursorImage::X11CursorImage()
{
    Display* display = openX11Display();
    if (display == nullptr)
        return;
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase))
    {
        closeX11Display(display);
        return;
    }
    // Stored only after the check above, so the destructor doesn't close a connection that was
    // already closed.
    m_display = display;
}

X11CursorImage::~X11CursorImage()
{
    if (m_display != nullptr)
        closeX11Display(m_display);
}

void X11CursorImage::convertPixels(const unsigned long* source, int width, int height, std::vector<uint8_t>& pixels)
{
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    pixels.resize(rowBytes * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row)
    {
        const unsigned long* in = source + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
        // Turns the rows over: with a height of 3, source row 0 lands in output row 2.
        uint8_t* out = pixels.data() + static_cast<std::size_t>(height - 1 - row) * rowBytes;
        for (int column = 0; column < width; ++column)
        {
            // Only the low 32 bits carry the pixel, whatever the width of long.
            const uint32_t argb = static_cast<uint32_t>(in[column]);
            // The shifts fix the byte order: 0x80402010 is stored as 10, 20, 40, 80 in
            // hexadecimal.
            out[0] = static_cast<uint8_t>(argb);
            out[1] = static_cast<uint8_t>(argb >> 8);
            out[2] = static_cast<uint8_t>(argb >> 16);
            out[3] = static_cast<uint8_t>(argb >> 24);
            out += 4;
        }
    }
}

bool X11CursorImage::current(CursorPicture& shape, int maxSide)
{
    if (m_display == nullptr || x11ConnectionLost(m_display))
        return false;
    XFixesCursorImage* image = XFixesGetCursorImage(m_display);
    if (image == nullptr)
        return false;
    shape.width = image->width;
    shape.height = image->height;
    shape.hotX = image->xhot;
    shape.hotY = image->yhot;
    // An oversized cursor still succeeds with its size and hot spot, but with no pixels, so
    // callers must check for an empty buffer.
    if (shape.width > maxSide || shape.height > maxSide)
        shape.pixels.clear();
    else
        convertPixels(image->pixels, shape.width, shape.height, shape.pixels);
    // The pixels belong to this block too, so it's freed only after the conversion.
    XFree(image);
    return true;
}

bool X11CursorImage::pointerPosition(int& x, int& y)
{
    if (m_display == nullptr || x11ConnectionLost(m_display))
        return false;
    return queryRootPointer(m_display, x, y);
}

std::unique_ptr<CursorImage> CursorImage::create()
{
    return std::make_unique<X11CursorImage>();
}

} // namespace kiv
