#include "StreamVideoSourceH264.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

void StreamVideoSourceH264::configureInstance()
{
}

void StreamVideoSourceH264::configureEncoderParameter()
{
}

bool StreamVideoSourceH264::testStreamEncoder(bool /*verbose*/)
{
    KIV_COMP_DEBUG(KIV_COMP_VS, "Stream encoder: no screen encoder in this build");
    return false;
}

} // namespace kiv
