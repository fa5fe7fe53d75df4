/*
 * Gives encoders a common base that labels them in the log after their source and leaves the real
 * shutdown work to the subclass's doShutdown.
 */
#include "NativeVideoEncoder.h"

#include "KivLogger.h"
#include "NativeVideoSource.h"

namespace kiv {

NativeVideoEncoder::NativeVideoEncoder(NativeVideoSource* source, std::string, VideoQualitySpec*)
    : m_source(source),
      m_name(source != nullptr ? "VS:" + source->vsNumber() + " (Encoder)" : std::string("NativeVideoEncoder"))
{
    KIV_DEBUG("Created " + m_name);
}

NativeVideoEncoder::~NativeVideoEncoder() = default;

bool NativeVideoEncoder::shutdown()
{
    KIV_DEBUG(m_name + ": shutdown");
    doShutdown();
    return true;
}

} // namespace kiv
