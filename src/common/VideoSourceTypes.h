#pragma once
// The kinds of video source and their names as settings and logs spell them.

#include <string>

namespace kiv {

/// Names fixed when the library loads; read from any thread.
class VideoSourceTypes
{
public:
    enum VSType
    {
        AutoDetect = 0,           ///< choose automatically
        StreamVideoSource = 1,    ///< outside encoder process
        OSXQuartzVideoSource = 2, ///< screen capture and encoding in process
    };

    static const std::string AutoDetectString;           ///< "auto"
    static const std::string StreamVideoSourceString;    ///< "stream"
    static const std::string OSXQuartzVideoSourceString; ///< "quartz"

    /// The kind's name; "Undefined" for any other value.
    static std::string toString(VSType type);
};

} // namespace kiv
