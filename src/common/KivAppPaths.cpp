/*
 * Maps the fixed macOS paths to this machine and prepares the place for the log. bundlePath() and
 * logPath() swap a fixed prefix for appRoot() or logDir(), which consult the environment first,
 * and return foreign paths unchanged. The two prepare methods create what is missing and then
 * examine what is really there; they do no mapping, so they work on the path exactly as the caller
 * names it.
 */
#include "KivAppPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

// An unset variable and an empty one look alike here, so either leaves the default in force.
std::string envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string stripTrailingSlashes(std::string path)
{
    // A lone "/" is kept: "/logs//" becomes "/logs", while "/" stays as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string parentFolder(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Only the log folder itself is made: a server running as root must not
// build a tree of folders wherever a mistyped path points.
bool makeFolder(const std::string& folder, std::string& error)
{
    struct stat st;
    // Whatever already has this name counts as success and keeps its mode; prepareLogFolder()
    // judges its kind afterwards.
    if (lstat(folder.c_str(), &st) == 0)
        return true;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    {
        error = "Can't create log folder '" + folder + "': " + std::strerror(errno);
        return false;
    }
    // The umask may have taken bits away; the folder must be readable by all.
    if (chmod(folder.c_str(), 0755) != 0)
    {
        error = "Can't set mode of log folder '" + folder + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string KivAppPaths::appRoot()
{
    const std::string overridden = envValue("TESSEL_APP_ROOT");
    if (!overridden.empty())
        return stripTrailingSlashes(overridden);
    char buffer[PATH_MAX];
    // readlink() writes no terminator; the byte held back leaves room for the one added below.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return kBundleRoot;
    buffer[length] = '\0';
    char resolved[PATH_MAX];
    const std::string exe = realpath(buffer, resolved) != nullptr ? std::string(resolved) : std::string(buffer);
    // .../tessel-desk.app/Contents/MacOS/<program>: the root is three folders
    // above the program, two above its MacOS folder.
    return parentFolder(parentFolder(parentFolder(exe)));
}

std::string KivAppPaths::libraryName(const std::string& name)
{
    static const std::string dylib = ".dylib";
    // The length test keeps the subtraction from wrapping for names shorter than the ending.
    // "libfoo.dylib" becomes "libfoo.so".
    if (name.size() >= dylib.size() && name.compare(name.size() - dylib.size(), dylib.size(), dylib) == 0)
        return name.substr(0, name.size() - dylib.size()) + ".so";
    return name;
}

std::string KivAppPaths::bundlePath(const std::string& fixedPath)
{
    const std::string root = kBundleRoot;
    // Comparing with the "/" attached keeps out a sibling folder whose name only begins like the
    // bundle's.
    if (fixedPath != root && !startsWith(fixedPath, root + "/"))
        return fixedPath;
    return libraryName(appRoot() + fixedPath.substr(root.size()));
}

std::string KivAppPaths::logDir()
{
    std::string folder = envValue("TESSEL_LOG_DIR");
    if (folder.empty())
        return kLogFolder;
    if (folder.back() != '/')
        folder += "/";
    return folder;
}

std::string KivAppPaths::logPath(const std::string& fixedPath)
{
    const std::string fixed = kLogFolder;
    const std::string fixedNoSlash = fixed.substr(0, fixed.size() - 1);
    if (fixedPath == fixedNoSlash || fixedPath == fixed)
        return logDir();
    if (!startsWith(fixedPath, fixed))
        return fixedPath;
    // The prefix and logDir() both end in "/", so the rest joins without a doubled or lost one.
    return logDir() + fixedPath.substr(fixed.size());
}

bool KivAppPaths::prepareLogFolder(const std::string& folder, std::string& error)
{
    // lstat() on a path ending in "/" would follow a link, and the link test below would miss it.
    const std::string path = stripTrailingSlashes(folder);
    if (path.empty())
    {
        error = "Empty log folder";
        return false;
    }
    if (!makeFolder(path, error))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
    {
        error = "Can't examine log folder '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode))
    {
        error = "Log folder '" + path + "' is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        error = "Log folder '" + path + "' is not a folder";
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0)
    {
        error = "Log folder '" + path + "' is writable by others";
        return false;
    }
    return true;
}

bool KivAppPaths::prepareLogFile(const std::string& path, std::string& error)
{
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, and O_NONBLOCK keeps a pipe
    // without a reader from hanging the open.
    const int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0)
    {
        error = errno == ELOOP ? "Log file '" + path + "' is a symbolic link"
                               : "Can't open log file '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asking the open descriptor examines the very file that was opened, even if the name has
    // since been given to another.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
    {
        error = "Log file '" + path + "' is not a regular file";
        return false;
    }
    return true;
}

} // namespace kiv
