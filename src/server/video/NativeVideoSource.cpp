#include "NativeVideoSource.h"

#include "KivLibAv.h"
#include "KivLogger.h"
#include "Libx264VideoEncoder.h"

namespace kiv {

bool NativeVideoSource::configureInstance()
{
    if (!initLibAv())
    {
        KivLogger::error("Can't load one or more libav libraries");
        return false;
    }
    KIV_DEBUG("Successfully initialized libav libraries");
    return Libx264VideoEncoder::configureInstance();
}

} // namespace kiv
