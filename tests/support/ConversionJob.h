#pragma once
// The conversion job for a captured picture and a frame laid out by
// initPacket, with the frame's planes placed at the same offsets in a buffer
// of the caller's (a copy of the layout with something behind it to watch).

#include "KivLibAv.h"
#include "VideoFrame.h"

namespace tessel_test {

inline kiv::KivConvertParam conversionJob(unsigned char* picture, unsigned long inWidth, unsigned long inHeight,
                                          const kiv::VideoFrame& layout, unsigned char* buffer,
                                          kiv::KivColorFormat format)
{
    auto plane = [&](int i) {
        return layout.m_planes[i] == nullptr ? nullptr : buffer + (layout.m_planes[i] - layout.m_imageData);
    };
    const auto w = static_cast<unsigned long>(layout.m_width);
    kiv::KivConvertParam param;
    param.inWidth = inWidth;
    param.inHeight = inHeight;
    param.inData = picture;
    param.inStride = 4 * inWidth;
    param.outWidth = w;
    param.outHeight = static_cast<unsigned long>(layout.m_height);
    param.outPlane0 = plane(0);
    param.outStride0 = layout.m_strides[0];
    param.outPlane1 = plane(1);
    param.outPlane2 = plane(2);
    param.chromaStep = format == kiv::KIV_COLOR_YUV444P ? w : (format == kiv::KIV_COLOR_RGB24 ? 0 : w / 4);
    return param;
}

} // namespace tessel_test
