#pragma once
// Where the macOS bundle and log paths of the server lie on this machine: the
// one place that maps "/Applications/tessel-desk.app/..." to the running
// bundle, "/var/log/com.quillworks.tessel-desk/..." to the log folder and
// ".dylib" to ".so".

#include <string>

namespace kiv {

/// Static-only path mapping. The app root is the bundle folder two levels
/// above the running executable's MacOS folder (TESSEL_APP_ROOT overrides);
/// the log folder is TESSEL_LOG_DIR or the system log folder. Reads the
/// environment on every call; callable from any thread.
class KivAppPaths
{
public:
    /// The bundle root that fixed paths are written against.
    static constexpr const char* kBundleRoot = "/Applications/tessel-desk.app";
    /// The fixed log folder, with its trailing "/".
    static constexpr const char* kLogFolder = "/var/log/com.quillworks.tessel-desk/";

    /// The running bundle's root folder, without a trailing "/".
    static std::string appRoot();
    /// A fixed bundle path moved to the running bundle, with ".dylib" mapped;
    /// any other path comes back unchanged.
    static std::string bundlePath(const std::string& fixedPath);
    /// A library name with its ".dylib" ending replaced by ".so".
    static std::string libraryName(const std::string& name);
    /// The log folder, ending with "/".
    static std::string logDir();
    /// A fixed log path moved into the log folder; any other path unchanged.
    static std::string logPath(const std::string& fixedPath);

    /// Creates the folder (mode 0755; its parent must exist) when missing; refuses
    /// a path that is no folder, a symbolic link, or a folder that others can
    /// write. On refusal error says why.
    static bool prepareLogFolder(const std::string& folder, std::string& error);
    /// Creates the log file when missing (mode 0640) without following a
    /// symbolic link; refuses a link or anything but a regular file.
    static bool prepareLogFile(const std::string& path, std::string& error);
};

} // namespace kiv
