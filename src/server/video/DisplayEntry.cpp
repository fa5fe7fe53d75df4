#include "DisplayEntry.h"

#include "VideoSourceFactory.h"

namespace kiv {

void DisplayEntry::setDisplayIdx(int index)
{
    m_displayIdx = index;
    m_label = "Display " + std::to_string(index);
}

void DisplayEntry::adjustStreamParameter(bool)
{
    const int w = width();
    const int h = height();
    const int maxWidth = VideoSourceFactory::m_maxAllowedWidth.get();
    const int maxHeight = VideoSourceFactory::m_maxAllowedHeight.get();
    int streamW = w;
    int streamH = h;
    if (maxWidth > 0 && maxHeight > 0) {
        const int longer = w > h ? w : h;
        const int shorter = w > h ? h : w;
        if (longer > maxWidth || shorter > maxHeight) {
            const float fl = static_cast<float>(longer) / static_cast<float>(maxWidth);
            const float fs = static_cast<float>(shorter) / static_cast<float>(maxHeight);
            const float f = fl > fs ? fl : fs;
            const int l2 = static_cast<int>(longer / static_cast<double>(f) + 0.5);
            const int s2 = static_cast<int>(shorter / static_cast<double>(f) + 0.5);
            streamW = w > h ? l2 : s2;
            streamH = w > h ? s2 : l2;
        }
    }
    m_streamWidth = streamW & ~15;
    m_streamHeight = streamH - streamH % 4;
}

bool DisplayEntry::isH264ScaledOutput()
{
    return (m_streamWidth != width() || m_streamHeight != height()) && m_streamWidth == (width() & ~15) &&
           m_streamHeight == height() - height() % 4;
}

} // namespace kiv
