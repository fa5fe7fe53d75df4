#pragma once
// Opening libraries at run time without letting anyone steer which code a
// root process maps: only absolute paths whose file and folder belong to
// root and cannot be written by group or others; functions are bound from a
// table and published only once every required one was found.

#include <string>
#include <vector>

namespace kiv {

/// One function to bind: its exported name and the global pointer that
/// receives it. An optional one may be missing.
struct KivLibrarySymbol
{
    const char* name;
    void** target;
    bool required;
};

/// Static helpers; callers serialise their own searches.
class KivRuntimeLibrary
{
public:
    /// The system's own library folder (the multi-arch folder on Debian).
    static std::string systemLibraryFolder();
    /// Replaces the system library folder for the rest of the process (tests
    /// use a folder of their own); empty restores the built-in one.
    static void setSystemLibraryFolder(const std::string& folder);
    /// True when path is absolute and both the file (after symbolic links)
    /// and its folder are owned by root and not writable by group or others.
    /// Otherwise reason says why.
    static bool isTrustedPath(const std::string& path, std::string& reason);
    enum class OpenResult
    {
        Loaded,
        Missing,
        Untrusted,
        Failed
    };
    /// Opens a trusted path (the library stays loaded for the life of the
    /// process). Otherwise reason holds the trust check's or the loader's text.
    static OpenResult open(const std::string& path, std::string& reason);
    /// Binds the table from the library at path (which must open). On a
    /// missing required function, missing names it and nothing is written;
    /// otherwise every found function is written, in table order.
    static bool bind(const std::string& path, const std::vector<KivLibrarySymbol>& symbols, std::string& missing,
                     std::string& reason);
    /// bind, with the error line for a missing function ("Can't find symbol
    /// '<name>' in <path>") or a refused path. A library that does not load
    /// raises Poco::LibraryLoadException.
    static bool bindOrLog(const std::string& path, const std::vector<KivLibrarySymbol>& symbols);
};

} // namespace kiv
