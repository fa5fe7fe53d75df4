/*
 * Derives the encoder's output size from a display's screen size and formats the display for the
 * logs. Subclasses supply the rectangle and the names through virtual getters.
 * adjustStreamParameter() combines the size with the configured maximum and stores the stream
 * size, which isH264ScaledOutput() and toString() later compare with the screen. It has to run
 * again after the bounds or the maximum change, or both compare against a stale size.
 */
#include "DisplayEntry.h"

#include "KivLogger.h"
#include "VideoSourceFactory.h"

#include <algorithm>

namespace kiv {

DisplayEntry::DisplayEntry()
    : m_displayIdx(-1), m_pendingDisplayIdx(-1), m_label("Display ?"), m_adapter(nullptr), m_state(1), m_userCount(0),
      m_streamWidth(0), m_streamHeight(0)
{
}

DisplayEntry::~DisplayEntry() = default;

int DisplayEntry::width()
{
    return 0;
}

int DisplayEntry::height()
{
    return 0;
}

int DisplayEntry::xoffset()
{
    return 0;
}

int DisplayEntry::yoffset()
{
    return 0;
}

bool DisplayEntry::isLoginDisplay()
{
    return false;
}

void DisplayEntry::setDisplayIdx(int index)
{
    m_displayIdx = index;
    m_label = "Display " + std::to_string(index);
}

namespace {

/// A side aligned for the encoder; a display too small for the alignment
/// keeps its even size (at least 2), never 0.
int alignedSide(int side, int aligned)
{
    if (aligned >= 2)
        return aligned;
    // A side of 10 aligned to 16 would give 0, so 10 is kept; 7 becomes 6 and 1 becomes 2.
    return side < 2 ? 2 : side & ~1;
}

} // namespace

void DisplayEntry::adjustStreamParameter(bool quiet)
{
    const int w = width();
    const int h = height();
    const int maxW = VideoSourceFactory::m_maxAllowedWidth.get();
    const int maxH = VideoSourceFactory::m_maxAllowedHeight.get();
    // One maximum of 0 or less lifts the limit for both sides; a 1366x768 screen then streams as
    // 1360x768.
    if (maxW <= 0 || maxH <= 0)
    {
        // No limit: only the encoder's alignment applies.
        if (w % 16 == 0 && h % 4 == 0)
        {
            m_streamWidth = w;
            m_streamHeight = h;
            return;
        }
        m_streamWidth = alignedSide(w, w - w % 16);
        m_streamHeight = alignedSide(h, h - h % 4);
        KIV_DEBUG("Adjusted display " + std::to_string(m_displayIdx) + " output stream to " +
                  std::to_string(m_streamWidth) + "x" + std::to_string(m_streamHeight));
        return;
    }

    // The longer screen side is held to the limit's width, the shorter to its
    // height, so portrait displays are limited like landscape ones.
    const int longer = std::max(w, h);
    const int shorter = std::min(w, h);
    int longerOut = longer;
    int shorterOut = shorter;
    bool scaled = false;
    if (longer > maxW || shorter > maxH)
    {
        // The larger ratio divides both sides, so both fit and the proportions stay. A 1200x1920
        // screen under a 1920x1080 maximum gives max(1920/1920, 1200/1080) = 1.11, hence 1728 for
        // the longer side and 1080 for the shorter.
        const float factor = std::max(static_cast<float>(longer) / static_cast<float>(maxW),
                                      static_cast<float>(shorter) / static_cast<float>(maxH));
        longerOut = static_cast<int>(static_cast<double>(longer) / factor + 0.5);
        shorterOut = static_cast<int>(static_cast<double>(shorter) / factor + 0.5);
        scaled = true;
    }
    // Returns the sides to the screen's orientation, here 1080x1728. For a square screen both
    // values are equal, so either branch fits.
    const int outW = w > h ? longerOut : shorterOut;
    const int outH = w > h ? shorterOut : longerOut;
    // Aligned downwards so the limit is not exceeded again: 1080 becomes 1072, while 1728 is
    // already a multiple of 4. Unscaled sizes pass through here too.
    m_streamWidth = alignedSide(outW, outW & ~0xF);
    m_streamHeight = alignedSide(outH, outH - outH % 4);
    const bool aligned = m_streamWidth != outW || m_streamHeight != outH;
    if ((scaled || aligned) && !quiet)
        KIV_DEBUG("Scaled display " + std::to_string(m_displayIdx) + " output stream from " + std::to_string(w) + "x" +
                  std::to_string(h) + " to " + std::to_string(m_streamWidth) + "x" + std::to_string(m_streamHeight));
}

bool DisplayEntry::isH264ScaledOutput()
{
    const int w = width();
    const int h = height();
    const int sw = m_streamWidth;
    const int sh = m_streamHeight;
    if (sw == w && sh == h)
        return false;
    // 1360x768 on a 1366x768 screen gives true; 1920x1080 on a 3840x2160 screen was scaled and
    // gives false.
    return sw == w - w % 16 && sh == h - h % 4;
}

bool DisplayEntry::supportsEncoding(KivVideoStreamSpec spec)
{
    return spec.bits == 8;
}

std::string DisplayEntry::toStringShort()
{
    std::string text = "Display";
    // Read once, since another thread may change the index between the test and the output.
    const int index = m_displayIdx;
    text += index == -1 ? std::string(" ") : " [" + std::to_string(index) + "]";
    text += " '" + outputName() + "'";
    const std::string gpu = gpuName();
    if (gpu != "unknown")
        text += " @ '" + gpu + "'";
    return text;
}

std::string DisplayEntry::toString(bool /*verbose*/)
{
    std::string text = toStringShort();
    const int w = width();
    const int h = height();
    if (w != 0 || h != 0)
    {
        text += ", " + std::to_string(w) + "x" + std::to_string(h);
        if (m_streamWidth != w || m_streamHeight != h)
            text += " => " + std::to_string(m_streamWidth) + "x" + std::to_string(m_streamHeight);
        if (xoffset() != 0 || yoffset() != 0)
            text += ", (offset: " + std::to_string(xoffset()) + "," + std::to_string(yoffset()) + ")";
    }
    return text;
}

} // namespace kiv
