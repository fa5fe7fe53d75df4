#pragma once
// The video source factory's start-up settings: the maximum stream size, the
// action when a display exceeds it, and the start-up checks.
#include "ConfigIntValue.h"
#include <atomic>

namespace kiv {

/// Static start-up operations of the video source factory; run on the main
/// thread (and the "logVideoDrivers" job) before any video source exists.
class VideoSourceFactory
{
public:
    static ConfigIntValue m_maxAllowedWidth;  ///< "Server.Video.MaxWidth"
    static ConfigIntValue m_maxAllowedHeight; ///< "Server.Video.MaxHeight"
    /// 0 ignore, 1 warn, 2 warn and scale, 3 limit access, 4 terminate.
    static std::atomic<int> m_maxSceenSizeExceededAction;

    /// Registers the video source settings.
    static void configureInstance();
    /// Puts the limit's longer side in the width, reads the action from
    /// "Server.Video.ScreenSizeExceededAction" (default 2) and, for action 2,
    /// aligns the limit to the encoder (width 16, height 4); always true.
    static bool configureScreenSize();
    /// False when a display exceeds the size limit; no display is known here.
    static bool configureVideoSourceFactory();
    /// False only when the stream source is configured without an encoder.
    static bool logVideoDrivers();
};

} // namespace kiv
