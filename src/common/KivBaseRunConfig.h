#pragma once
// Where the server runs: the bin, configuration, run and log folders, the
// program name, the service mode and the working directory, and the text
// operations that expand environment references in settings and write
// absolute paths relative to the working folder.

#include <string>

namespace kiv {

/// Static-only. The folders are fixed texts of the macOS bundle layout; the
/// accessors move them to the running bundle and log folder (KivAppPaths).
/// Everything may be read from any thread; setRuntimeConfig and finalizeSetup
/// run on the main thread during start-up.
class KivBaseRunConfig
{
public:
    static constexpr const char* m_binPath = "/Applications/tessel-desk.app/Contents/MacOS/";
    static constexpr const char* m_confPath = "/Applications/tessel-desk.app/Contents/Resources/";
    static constexpr const char* m_runPath = "/Applications/tessel-desk.app/Contents/MacOS/";
    static constexpr const char* m_logPath = "/var/log/com.quillworks.tessel-desk/";

    /// Depth at which expansion of references inside expanded values stops.
    static constexpr int kMaxExpansionDepth = 16;

    static bool startedByService() { return true; }
    /// "application.runAsDaemon", false when absent.
    static bool runInServiceMode();
    static std::string getProcessOwner() { return std::string(); }
    /// A daemon run changes to "application.dir".
    static void setRuntimeConfig();
    /// Changes the working directory to the bin folder.
    static void finalizeSetup();
    static std::string binPath();
    static std::string configPath();
    static std::string runPath();
    static std::string logPath();
    static std::string progName();
    static std::string baseName();
    static bool runDirOperational() { return true; }
    /// The path summary of the log.
    static void logSettings();
    /// "." segments drop out, ".." removes the folder before it.
    static std::string cleanPath(const std::string& text);
    /// Expands the first "${NAME}" reference (any one character before "{").
    static std::string expandEnvironmentString(const std::string& text);
    /// Writes a path below the working folder with "./", below its parent
    /// with "..".
    static std::string contractByEnvironmentSetting(const std::string& path);
};

} // namespace kiv
