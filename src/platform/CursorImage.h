#pragma once
// The shape of the pointer the console session shows, and where the pointer
// is, as the local cursor capture reads them.

#include <cstdint>
#include <memory>
#include <vector>

namespace kiv {

/// One cursor picture: 32-bit pixels in memory order blue, green, red, alpha
/// with premultiplied alpha, rows of width × 4 bytes without gaps, the bottom
/// row of the picture first (the row order of a .cur file).
struct CursorPicture
{
    int width = 0;
    int height = 0;
    /// Hot spot from the top-left corner of the picture.
    double hotX = 0;
    double hotY = 0;
    std::vector<uint8_t> pixels;
};

/// Reads the current cursor of the display named by $DISPLAY. One thread at
/// a time per instance.
class CursorImage
{
public:
    virtual ~CursorImage();

    /// False when the display could not be opened; every read then fails.
    virtual bool ok() const = 0;
    /// Fills shape with the cursor shown now; false when there is none. A
    /// shape wider or taller than maxSide keeps its size and hot spot but no
    /// pixels (its caller refuses it anyway).
    virtual bool current(CursorPicture& shape, int maxSide) = 0;
    /// The pointer position in global display coordinates; false when it
    /// cannot be read.
    virtual bool pointerPosition(int& x, int& y) = 0;

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<CursorImage> create();
};

} // namespace kiv
