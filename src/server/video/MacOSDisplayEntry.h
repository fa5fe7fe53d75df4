#pragma once
// A display of the system with its bounds. Interim declaration until the
// display registry lands.

#include "DisplayEntry.h"

#include <cstdint>

namespace kiv {

/// The platform's display entry: bounds in global coordinates.
class MacOSDisplayEntry : public DisplayEntry
{
public:
    int width() override { return m_screenWidth; }
    int height() override { return m_screenHeight; }
    int xoffset() override { return m_screenX; }
    int yoffset() override { return m_screenY; }

    uint32_t m_displayID = 0;
    int m_screenX = 0;
    int m_screenY = 0;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    bool m_asleep = false;
};

} // namespace kiv
