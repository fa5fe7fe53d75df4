#pragma once
// The native video source's start-up entry: the libraries of the in-process
// pipeline (the FFmpeg libraries for colour conversion, libx264 for
// encoding) are loaded once, when the server starts.

namespace kiv {

/// Static start-up entry of the native capture pipeline; main thread.
class NativeVideoSource
{
public:
    /// Registers the pipeline's settings and loads the FFmpeg libraries, then
    /// libx264; false when either cannot be loaded (libx264 is not tried
    /// without the FFmpeg libraries). The start-up ignores the result.
    static bool configureInstance();
};

} // namespace kiv
