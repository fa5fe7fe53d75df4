/*
 * Finds the full path of a helper program and decides whether a given path lies in a folder
 * programs may be started from. A lookup takes the name from a table, tries the folders in order
 * and caches the first executable hit. The check resolves links in both the path and the folder
 * before comparing them, so that it judges the real location. The path cache and the test folder
 * have separate locks; where both are needed, the cache lock is taken first.
 */
#include "KivOSCmd.h"

#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivMutex.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kiv {

std::string gAppPath;

// The loops over this list stop at the empty string, so it must stay last.
const char* const osPathList[7] = {"/bin/",           "/sbin/",           "/usr/bin/", "/usr/sbin/",
                                   "/usr/local/bin/", "/usr/local/sbin/", ""};

namespace {

// Indexed by KivOSCmd, so the order must match the enum: entry 0 is "pidof", entry 27 "defaults".
// A program added to one must be added at the same place in the other.
const char* const s_commandNames[OSCMD_COUNT] = {
    "pidof", "tail",  "sed",      "last",       "tr",     "awk",    "grep",       "egrep",   "cat",    "lspci",
    "ls",    "who",   "cut",      "pulseaudio", "pbcopy", "plutil", "caffeinate", "sw_vers", "finger", "loginctl",
    "ps",    "pactl", "xdg-open", "modprobe",   "xset",   "open",   "bash",       "defaults"};

const char* const s_usbProductFolders[] = {
    "/Applications/VirtualHereServer.app/Contents/MacOS/", "/Applications/VirtualHere.app/Contents/MacOS/",
    "/Applications/QuillServerUniversal.app/Contents/MacOS/", "/Applications/VirtualHereUniversal.app/Contents/MacOS/"};

// An empty entry means not found so far. Guarded by s_cmdPathArrayMutex.
std::string appPathList[OSCMD_COUNT];
bool appPathListInit = false;
KivMutex s_cmdPathArrayMutex;

// The test folder is read by checkCommandPath, which may run on any thread.
std::mutex s_extraFolderMutex;
std::string s_extraFolder;

// Returns a copy, so the lock is held only while copying and callers may do slow file checks
// afterwards.
std::string extraFolder()
{
    std::lock_guard<std::mutex> lock(s_extraFolderMutex);
    return s_extraFolder;
}

// Empty stays empty; turning it into "/" would make it the root folder.
std::string withTrailingSlash(const std::string& folder)
{
    if (folder.empty() || folder.back() == '/')
        return folder;
    return folder + "/";
}

bool realPath(const std::string& path, std::string& resolved)
{
    // With a null buffer realpath allocates the result, which must be freed. On failure errno is
    // left as it was set, because resolveProgramPath reads it next.
    char* result = ::realpath(path.c_str(), nullptr);
    if (result == nullptr)
        return false;
    resolved = result;
    std::free(result);
    return true;
}

// The canonical form of a program path. A name that does not exist (and is no
// dangling link) resolves through its folder, so that a check can still say
// where it would lie; "." and ".." as the last part never do.
bool resolveProgramPath(const std::string& path, std::string& resolved)
{
    if (path.empty())
        return false;
    if (realPath(path, resolved))
        return true;
    struct stat info;
    // The first errno is realpath's, the last one lstat's. Only a name that is truly absent goes
    // on: a dangling link makes lstat succeed and is refused, and so is an error such as a denied
    // folder.
    if (errno != ENOENT || ::lstat(path.c_str(), &info) == 0 || errno != ENOENT)
        return false;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "tool" gives the folder ".", "/tool" gives "/", and "/usr/bin/tool" gives "/usr/bin".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (name.empty() || name == "." || name == "..")
        return false;
    std::string canonicalFolder;
    if (!realPath(folder, canonicalFolder))
        return false;
    resolved = canonicalFolder == "/" ? "/" + name : canonicalFolder + "/" + name;
    return true;
}

// True when the resolved path lies below the folder, compared at a "/"
// boundary after resolving the folder too. A folder that does not exist holds
// nothing.
bool liesIn(const std::string& resolved, const std::string& folder)
{
    if (resolved.empty() || folder.empty())
        return false;
    std::string canonicalFolder;
    if (!realPath(folder, canonicalFolder))
        return false;
    const std::string prefix = withTrailingSlash(canonicalFolder);
    // With the prefix "/usr/bin/", "/usr/bin/ls" matches, while "/usr/binx/ls" and the folder
    // itself do not.
    return resolved.size() > prefix.size() && resolved.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string getCommandName(KivOSCmd cmd)
{
    const int value = static_cast<int>(cmd);
    if (value < 0 || value >= OSCMD_COUNT)
    {
        KivLogger::critical("Undefined request for os command, key value = " + std::to_string(value));
        return std::string();
    }
    return s_commandNames[value];
}

std::string getCommandPath(KivOSCmd cmd)
{
    KivScopedLock lock(&s_cmdPathArrayMutex);
    if (!appPathListInit)
    {
        for (std::string& entry : appPathList)
            entry.clear();
        appPathListInit = true;
    }
    const int value = static_cast<int>(cmd);
    const bool inTable = value >= 0 && value < OSCMD_COUNT;
    // Only hits are cached, so a program installed later is still found by a later call.
    if (inTable && !appPathList[value].empty())
        return appPathList[value];

    const std::string name = getCommandName(cmd);
    if (name.empty())
        return std::string();

    // On Linux the bundle's tool folder (where the stand-ins for macOS tools
    // are) comes before the system folders.
    std::vector<std::string> folders;
    // Takes s_extraFolderMutex while the cache lock is held; no function here may take them in the
    // opposite order.
    const std::string extra = extraFolder();
    if (!extra.empty())
        folders.push_back(withTrailingSlash(extra));
    if (!gAppPath.empty())
        folders.push_back(withTrailingSlash(gAppPath));
    for (int i = 0; osPathList[i][0] != '\0'; ++i)
        folders.push_back(osPathList[i]);

    for (const std::string& folder : folders)
    {
        const std::string candidate = folder + name;
        if (checkFileAttributes(candidate, IS_EXECUTABLE) == 0)
        {
            // value is a valid index here: getCommandName returned a name, which it does only for
            // values inside the table.
            appPathList[value] = candidate;
            return candidate;
        }
    }
    KIV_DEBUG("Can't find executable '" + name + "'");
    return std::string();
}

bool checkCommandPath(std::string path)
{
    std::string resolved;
    // An unresolvable path becomes empty, which liesIn refuses for each folder, so the result is
    // false.
    if (!resolveProgramPath(path, resolved))
        resolved.clear();

    if (liesIn(resolved, extraFolder()))
        return true;
    for (int i = 0; osPathList[i][0] != '\0'; ++i)
    {
        if (liesIn(resolved, osPathList[i]))
            return true;
    }
    // Reached only when the test and system folders did not match, so "/usr/bin/ls" passes without
    // this message. The product folders count only once gAppPath is set.
    if (gAppPath.empty())
    {
        KivLogger::critical("Application path not set");
        return false;
    }
    if (liesIn(resolved, gAppPath))
        return true;
    for (const char* folder : s_usbProductFolders)
    {
        if (liesIn(resolved, folder))
            return true;
    }
    return false;
}

void setExtraCommandFolder(const std::string& folder)
{
    {
        // The block releases this lock before the cache lock is taken, which keeps the lock order.
        // The folder changes before the cache is cleared; the other way round, a search in between
        // could cache a path found with the old folder.
        std::lock_guard<std::mutex> lock(s_extraFolderMutex);
        s_extraFolder = folder;
    }
    clearCommandPathCache();
}

void clearCommandPathCache()
{
    KivScopedLock lock(&s_cmdPathArrayMutex);
    for (std::string& entry : appPathList)
        entry.clear();
}

} // namespace kiv
