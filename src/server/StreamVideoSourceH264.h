#pragma once
// The stream video source's start-up operations used by the permission dry
// run: its settings and the one-frame test capture of the outside encoder.

#include <string>

namespace kiv {

/// Static start-up operations of the stream video source; main thread or a
/// start-up job.
class StreamVideoSourceH264
{
public:
    static void configureInstance();
    static void configureEncoderParameter();
    /// Captures one frame of screen 0 through the outside encoder; true when
    /// it wrote output with at least one non-zero byte. The flag changes nothing.
    static bool testStreamEncoder(bool verbose);
    /// The outside encoder: the application folder followed by "ffmpeg".
    static std::string encoderPath();
};

} // namespace kiv
