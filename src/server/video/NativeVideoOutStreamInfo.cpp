/*
 * Copies the output settings from a quality spec, at construction and on each later configure.
 */
#include "NativeVideoOutStreamInfo.h"

#include "VideoQualitySpec.h"

namespace kiv {

NativeVideoOutStreamInfo::NativeVideoOutStreamInfo(VideoQualitySpec* spec)
{
    takeOutput(spec);
}

void NativeVideoOutStreamInfo::takeOutput(VideoQualitySpec* spec)
{
    m_outColorFormat = spec->m_streamSpec.colorFormat;
    m_outWidth = static_cast<unsigned long>(spec->m_outputWidth);
    m_outHeight = static_cast<unsigned long>(spec->m_outputHeight);
    m_frameRate.store(static_cast<unsigned int>(spec->m_frameRate));
}

bool NativeVideoOutStreamInfo::configure(VideoQualitySpec* spec)
{
    KivScopedLock lock(&m_mutex);
    takeOutput(spec);
    // Counted after the values and under the same lock, so a thread holding the lock finds version
    // and values matching.
    m_configVersion.fetch_add(1);
    return true;
}

} // namespace kiv
