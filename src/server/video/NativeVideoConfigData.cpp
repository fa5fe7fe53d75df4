/*
 * Adds the server size and the display to the output settings and refreshes both sizes from a
 * quality spec.
 */
#include "NativeVideoConfigData.h"

#include "VideoQualitySpec.h"

namespace kiv {

NativeVideoConfigData::NativeVideoConfigData(VideoQualitySpec* spec, MacOSDisplayEntry* display)
    : NativeVideoOutStreamInfo(spec), m_displayEntry(display),
      m_serverWidth(static_cast<unsigned long>(spec->m_serverWidth)),
      m_serverHeight(static_cast<unsigned long>(spec->m_serverHeight))
{
}

bool NativeVideoConfigData::configure(VideoQualitySpec* spec)
{
    // The base configure locks m_mutex again, so it must be recursive. Holding it across both
    // steps lets a lock holder see server and output size change together.
    KivScopedLock lock(&m_mutex);
    m_serverWidth = static_cast<unsigned long>(spec->m_serverWidth);
    m_serverHeight = static_cast<unsigned long>(spec->m_serverHeight);
    return NativeVideoOutStreamInfo::configure(spec);
}

} // namespace kiv
