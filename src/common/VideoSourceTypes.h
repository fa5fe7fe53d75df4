#pragma once
// The kinds of video source and their names as settings and logs spell them.

#include <string>

namespace kiv {

/// Names fixed when the library loads; read from any thread.
class VideoSourceTypes
{
public:
    /// Video source kinds: choose automatically, the outside encoder process,
    /// screen capture and encoding in process. The long names are the
    /// display registry's, the short ones the video sources'.
    enum VSType : int
    {
        AutoDetect = 0,
        Stream = 1,
        Quartz = 2,
        StreamVideoSource = Stream,
        OSXQuartzVideoSource = Quartz,
    };

    /// The name of a kind; "Undefined" for any other value.
    static std::string toString(VSType type);

    static const std::string AutoDetectString;           ///< "auto"
    static const std::string StreamVideoSourceString;    ///< "stream"
    static const std::string OSXQuartzVideoSourceString; ///< "quartz"
};

} // namespace kiv
