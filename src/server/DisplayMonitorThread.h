#pragma once
// The display monitor's start-up entry: loading the display configuration.

namespace kiv {

/// Static start-up entry of the display monitor. This build has no display
/// subsystem yet: the configuration load only reports itself.
class DisplayMonitorThread
{
public:
    /// Loads the display configuration; false when that fails. Runs as the
    /// start-up job "Initialize Display Config".
    static bool initializeDisplayConfig();
};

} // namespace kiv
