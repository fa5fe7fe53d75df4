/*
 * Logs that the libraries are missing and returns false without trying to load them.
 */
#include "NativeVideoSource.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

bool NativeVideoSource::configureInstance()
{
    KIV_COMP_DEBUG(KIV_COMP_VS, "Native video source: libraries not available in this build");
    return false;
}

} // namespace kiv
