/*
 * Paints the mouse pointer into a captured picture. draw fetches pointer position and cursor shape
 * from a lazily created CursorImage and hands both to blend, which depends on its arguments alone.
 * blend maps the cursor's desktop rectangle to picture pixels, then walks those pixels and looks
 * up the nearest cursor pixel for each, so a scaled picture gets a cursor scaled to match.
 */
#include "NativeCursorOverlay.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kiv {

NativeCursorOverlay::NativeCursorOverlay() = default;

NativeCursorOverlay::~NativeCursorOverlay() = default;

bool NativeCursorOverlay::draw(const ScreenRect& area, unsigned char* rgba, unsigned int width, unsigned int height)
{
    // A failed creation leaves the pointer null, so the next draw tries again.
    if (m_cursor == nullptr)
        m_cursor = CursorImage::create();
    if (m_cursor == nullptr || !m_cursor->ok())
        return false;
    int x = 0;
    int y = 0;
    if (!m_cursor->pointerPosition(x, y) || !m_cursor->current(m_shape, MAX_CURSOR_SIDE))
        return false;
    blend(m_shape, x, y, area, rgba, width, height);
    return true;
}

void NativeCursorOverlay::blend(const CursorPicture& shape, int x, int y, const ScreenRect& area, unsigned char* rgba,
                                unsigned int width, unsigned int height)
{
    const std::size_t cursorBytes = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.height) * 4;
    if (shape.width <= 0 || shape.height <= 0 || shape.pixels.size() < cursorBytes || area.width == 0 ||
        area.height == 0 || width == 0 || height == 0)
        return;
    // The cursor's rectangle on the desktop, then on the (scaled) picture.
    const double left = x - std::floor(shape.hotX);
    // Subtracting the hot spot puts that point of the cursor, not its corner, at the pointer
    // position.
    const double top = y - std::floor(shape.hotY);
    const double scaleX = static_cast<double>(width) / area.width;
    const double scaleY = static_cast<double>(height) / area.height;
    // Rounding outwards keeps partly covered pixels, and the limits clip to the picture. With
    // area.x 0, scale 0.5, left 101 and a cursor 16 wide, the columns run from 50 up to but not
    // including 59.
    const long firstColumn = std::max(0L, static_cast<long>(std::floor((left - area.x) * scaleX)));
    const long endColumn =
        std::min(static_cast<long>(width), static_cast<long>(std::ceil((left + shape.width - area.x) * scaleX)));
    const long firstRow = std::max(0L, static_cast<long>(std::floor((top - area.y) * scaleY)));
    const long endRow =
        std::min(static_cast<long>(height), static_cast<long>(std::ceil((top + shape.height - area.y) * scaleY)));
    const std::size_t cursorRowBytes = static_cast<std::size_t>(shape.width) * 4;
    for (long row = firstRow; row < endRow; ++row)
    {
        // The cursor pixel nearest to this picture pixel's centre.
        const long cursorRow = static_cast<long>(std::floor(area.y + (row + 0.5) / scaleY - top));
        if (cursorRow < 0 || cursorRow >= shape.height)
            continue;
        // Cursor rows are stored bottom first: in a cursor 16 high, row 0 from the top is stored
        // row 15.
        const uint8_t* source =
            shape.pixels.data() + static_cast<std::size_t>(shape.height - 1 - cursorRow) * cursorRowBytes;
        unsigned char* out = rgba + static_cast<std::size_t>(row) * width * 4;
        for (long column = firstColumn; column < endColumn; ++column)
        {
            const long cursorColumn = static_cast<long>(std::floor(area.x + (column + 0.5) / scaleX - left));
            // The outward rounding can reach past the cursor: in the example above, column 58 has
            // its centre at desktop 117, which is cursor column 16 of 0 to 15.
            if (cursorColumn < 0 || cursorColumn >= shape.width)
                continue;
            const uint8_t* in = source + static_cast<std::size_t>(cursorColumn) * 4;
            const unsigned int alpha = in[3];
            // Zero alpha alone is not enough to skip: premultiplied colour with zero alpha still
            // adds to the picture.
            if (alpha == 0 && in[0] == 0 && in[1] == 0 && in[2] == 0)
                continue;
            unsigned char* pixel = out + static_cast<std::size_t>(column) * 4;
            // Premultiplied source over the opaque picture; the picture stays opaque.
            const unsigned int keep = 255 - alpha;
            // Red and blue swap places, as the cursor is B, G, R, A and the picture R, G, B, A.
            // Adding 127 rounds to nearest: cursor value 100 with alpha 128 over 200 gives 100 +
            // (200 * 127 + 127) / 255 = 200. The minimum stops wrap-around when a colour exceeds
            // its alpha.
            pixel[0] = static_cast<unsigned char>(std::min(255U, in[2] + (pixel[0] * keep + 127) / 255));
            pixel[1] = static_cast<unsigned char>(std::min(255U, in[1] + (pixel[1] * keep + 127) / 255));
            pixel[2] = static_cast<unsigned char>(std::min(255U, in[0] + (pixel[2] * keep + 127) / 255));
        }
    }
}

} // namespace kiv
