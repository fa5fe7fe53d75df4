#pragma once
// Quality-of-service start-up entry.

namespace kiv {

/// Static start-up entry of video quality control; main thread.
class QoS
{
public:
    /// Registers and validates the quality settings (none in this build).
    static void configureInstance();
};

} // namespace kiv
