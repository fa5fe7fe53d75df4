#include "VideoSourceFactory.h"

#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"

#include <Poco/Util/LayeredConfiguration.h>

namespace kiv {

ConfigIntValue VideoSourceFactory::m_maxAllowedWidth("Server.Video.MaxWidth", 2560, 120, 8192, 2, KIV_COMP_VS);
ConfigIntValue VideoSourceFactory::m_maxAllowedHeight("Server.Video.MaxHeight", 1440, 120, 8192, 2, KIV_COMP_VS);
std::atomic<int> VideoSourceFactory::m_maxSceenSizeExceededAction{2};

namespace {

constexpr int kRecommendedWidth = 2560;
constexpr int kRecommendedHeight = 1440;

} // namespace

void VideoSourceFactory::configureInstance()
{
    m_maxAllowedWidth.registerValue(1, true, false, nullptr);
    m_maxAllowedHeight.registerValue(1, true, false, nullptr);
}

bool VideoSourceFactory::configureScreenSize()
{
    int width = m_maxAllowedWidth.get();
    int height = m_maxAllowedHeight.get();
    // The display entries hold a display's longer side to the width, so the
    // limit's longer side must be its width.
    if (width < height)
    {
        KIV_DEBUG("Swapping max. Width (" + std::to_string(width) + ") and max. Height (" + std::to_string(height) +
                  ")");
        std::swap(width, height);
        m_maxAllowedWidth.m_value.store(width);
        m_maxAllowedHeight.m_value.store(height);
    }

    KivBaseConfig* config = KivBaseConfig::m_baseConfig.load();
    const int action =
        config != nullptr ? config->m_config.getInt("Server.Video.ScreenSizeExceededAction", 2) : 2;
    m_maxSceenSizeExceededAction = action;

    KIV_DEBUG("MaxWidth x MaxHeight = " + std::to_string(width) + "x" + std::to_string(height));
    if (width > kRecommendedWidth)
        KivLogger::warning("Max width (" + std::to_string(width) + ") is higher than the recommended value (" +
                           std::to_string(kRecommendedWidth) + ").");
    if (height > kRecommendedHeight)
        KivLogger::warning("Max height (" + std::to_string(height) + ") is higher than the recommended value (" +
                           std::to_string(kRecommendedHeight) + ").");

    if (action != 2)
    {
        static const char* const kWords[] = {"ignore", "warn", "", "limit access", "terminate"};
        if (action >= 0 && action <= 4)
            KivLogger::warning("Screen size exceeded action is set to \"" + std::string(kWords[action]) + "\" (" +
                               std::to_string(action) + ").");
        return true;
    }
    // Scaling is the encoder's job here: its input must be aligned.
    if (width % 16 != 0)
    {
        width = width / 16 * 16;
        m_maxAllowedWidth.m_value.store(width);
        KivLogger::warning("Max width must be a multiple of " + std::to_string(16) + ".  Setting value to " +
                           std::to_string(width) + ".");
    }
    if (height % 4 != 0)
    {
        height = height / 4 * 4;
        m_maxAllowedHeight.m_value.store(height);
        KivLogger::warning("Max height must be a multiple of " + std::to_string(4) + ".  Setting value to " +
                           std::to_string(height) + ".");
    }
    return true;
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
