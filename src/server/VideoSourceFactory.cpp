/*
 * Holds the video size limits and the action for screens that exceed them. Start-up registers the
 * limits with configureInstance and reads the action with configureScreenSize; runServer then uses
 * them when configureVideoSourceFactory answers false.
 */
#include "VideoSourceFactory.h"

#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

ConfigIntValue VideoSourceFactory::m_maxAllowedWidth("Server.Video.MaxWidth", 2560, 120, 8192, 2, KIV_COMP_VS);
ConfigIntValue VideoSourceFactory::m_maxAllowedHeight("Server.Video.MaxHeight", 1440, 120, 8192, 2, KIV_COMP_VS);
std::atomic<int> VideoSourceFactory::m_maxSceenSizeExceededAction{2};

void VideoSourceFactory::configureInstance()
{
    m_maxAllowedWidth.registerValue(1, true, false, nullptr);
    m_maxAllowedHeight.registerValue(1, true, false, nullptr);
}

void VideoSourceFactory::configureScreenSize()
{
    // Without a configuration object the action keeps its initial 2, the same value a missing key
    // gives. Text that is no number makes getInt throw, which readScreenSizeExceededAction in the
    // server turns into a failed start.
    KivBaseConfig* config = KivBaseConfig::m_baseConfig.load();
    if (config != nullptr)
        m_maxSceenSizeExceededAction = config->m_config.getInt("Server.Video.ScreenSizeExceededAction", 2);
}

bool VideoSourceFactory::configureVideoSourceFactory()
{
    KIV_COMP_DEBUG(KIV_COMP_VS, "Video source factory: no displays to check in this build");
    return true;
}

bool VideoSourceFactory::logVideoDrivers()
{
    KIV_COMP_DEBUG(KIV_COMP_VS, "Video drivers: no video adapters in this build");
    return true;
}

} // namespace kiv
