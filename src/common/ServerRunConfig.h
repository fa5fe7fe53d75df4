#pragma once
// The web root from which the web server serves the browser client, and the
// server's run-time set-up that derives it.

#include <atomic>
#include <string>

namespace kiv {

class ConfigShellPathValue;

/// Static-only. setRuntimeConfig runs once on the main thread during
/// start-up; webPath may then be read from any thread.
class ServerRunConfig
{
public:
    /// "Server.Paths.WebPath"; null until setRuntimeConfig has run. Never freed.
    static std::atomic<ConfigShellPathValue*> m_webPath;

    /// Base set-up, the web root (absolute, ending with "/"), then the
    /// working directory becomes the bin folder.
    static void setRuntimeConfig();
    /// The web root is configured, or the bundle's wwwroot folder exists.
    static bool runDirOperational();
    /// The web root; empty before setRuntimeConfig.
    static std::string webPath();
};

} // namespace kiv
