#pragma once
// Native capture start-up entry.

namespace kiv {

/// Static start-up entry of the native capture pipeline; main thread.
class NativeVideoSource
{
public:
    /// Loads the native pipeline's libraries; false when they are not there
    /// (always in this build). The start-up ignores the result.
    static bool configureInstance();
};

} // namespace kiv
