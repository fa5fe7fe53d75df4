#pragma once
// The names of the video source types as settings and logs spell them.

#include <string>

namespace kiv {

/// Names fixed when the library loads; read from any thread.
class VideoSourceTypes
{
public:
    static const std::string AutoDetectString;           ///< "auto"
    static const std::string StreamVideoSourceString;    ///< "stream"
    static const std::string OSXQuartzVideoSourceString; ///< "quartz"
};

} // namespace kiv
