/*
 * Finds, checks and opens the server library, then offers its entry points to the rest of the
 * program through global function pointers. loadServerLibrary tries a remembered path first and
 * then the fixed bundle locations; both go through loadServerLibraryInternal, which returns at
 * once when a library is already loaded. An attempt keeps its lookups in locals until the last
 * check has passed, so a failed one leaves the pointers null. Path, handle and loaded flag are
 * plain process-wide state without locking.
 */
#include "kivLibrary.h"

#include "KivAppPaths.h"
#include "kivGlobals.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

// The seven pointers are null until a load succeeds and are then set together, so a caller has to
// load the library before it uses one.
KivGetLibraryVersionFn g_kivGetLibraryVersion = nullptr;
KivStartServerFn g_kivStartServer = nullptr;
KivGetServerVersionFn g_kivGetServerVersion = nullptr;
KivGenerateGuidsFn g_kivGenerateGuids = nullptr;
KivSetIsMacOSXServiceFn g_kivSetIsMacOSXService = nullptr;
KivGetAudioDeviceFn g_kivGetAudioDevice = nullptr;
KivGetAudioDriverTagsFn g_kivGetAudioDriverTags = nullptr;

// Heap text that the loaders release with free(), so code that sets it must hand over a malloc'ed
// copy or null.
char* g_serverLibrary = nullptr;
void* g_serverLibraryHandle = nullptr;

} // extern "C"

namespace {

// Set as the very last step of a successful load; it ends the search loop and turns later loads
// into no-ops.
bool s_libraryLoaded = false;

// Written against the macOS bundle; KivAppPaths moves them into the running
// bundle and maps the library ending.
const char* const s_fixedLocations[] = {
    "/Applications/tessel-desk.app/Contents/MacOS/libtessel-desk-server.dylib",
    "/Applications/tessel-desk.app/Contents/Frameworks/libtessel-desk-server.dylib",
    "/Applications/tessel-desk.app/Contents/MacOS/libtessel-desk-server.14.dylib",
    "/Applications/tessel-desk.app/Contents/Frameworks/libtessel-desk-server.14.dylib",
};

// Backs the pointer returned by serverLibraryLocation and is overwritten by the next call, which
// is why loadServerLibrary copies the text first.
std::string s_location;

void* lookUp(void* handle, const char* name, const char* path)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        logMsg(KIV_LOG_ERROR, "Can't find '%s' in library '%s'\n", name, path);
    return symbol;
}

} // namespace

extern "C" {

const char* serverLibraryLocation(int index)
{
    // Index 4 is the first one past the table; the null it yields is what ends the search in
    // loadServerLibrary.
    if (index < 0 || index >= static_cast<int>(sizeof s_fixedLocations / sizeof s_fixedLocations[0]))
        return nullptr;
    s_location = kiv::KivAppPaths::bundlePath(s_fixedLocations[index]);
    return s_location.c_str();
}

bool isTrustedLibraryFile(const char* path)
{
    if (geteuid() != 0)
        return true;
    // Root runs only code that no other user could have changed.
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    // For root, mode 0755 owned by uid 0 passes, while 0775 fails on the group write bit. stat()
    // follows links, so the target file is judged, not the link.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isServerLibraryLoaded()
{
    return s_libraryLoaded;
}

bool loadServerLibraryInternal(const char* path)
{
    // The first loaded library wins: a different path passed later is not opened, yet the result
    // is true.
    if (s_libraryLoaded)
        return true;
    // Clears the version texts up front, so that a failed attempt leaves none behind.
    setServerVersionTexts(false, 0, 0, 0, 0, 0, nullptr, nullptr, false, false);

    if (access(path, F_OK) != 0)
    {
        logMsg(KIV_LOG_ERROR, "'%s' does not exist!\n", path);
        return false;
    }
    if (access(path, R_OK) != 0)
    {
        logMsg(KIV_LOG_ERROR, "No read access to '%s'\n", path);
        return false;
    }
    if (!isTrustedLibraryFile(path))
    {
        logMsg(KIV_LOG_ERROR, "Library '%s' is not owned by root or is writable by group or others\n", path);
        return false;
    }
    // RTLD_LOCAL keeps the library's symbols out of the lookup for other libraries; they are
    // reached through dlsym on this handle.
    void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
    {
        logMsg(KIV_LOG_ERROR, "Can't open library '%s'\n", path);
        const char* reason = dlerror();
        logMsg(KIV_LOG_DEBUG, "%s\n", reason != nullptr ? reason : "");
        return false;
    }

    // Closing is possible here because the addresses found so far are still in locals; no global
    // points into the library yet.
    auto refuse = [&]() {
        dlclose(handle);
        g_serverLibraryHandle = nullptr;
        return false;
    };

    // The interface number comes before the other lookups, since the signatures cast to below only
    // hold for a library of the matching version.
    auto getLibraryVersion = reinterpret_cast<KivGetLibraryVersionFn>(lookUp(handle, "kivGetLibraryVersion", path));
    if (getLibraryVersion == nullptr)
        return refuse();
    const int version = getLibraryVersion();
    if (version != KIV_SERVER_LIBRARY_VERSION)
    {
        logMsg(KIV_LOG_ERROR, "Server library has wrong version, found '%d' need '%d'\n", version,
               KIV_SERVER_LIBRARY_VERSION);
        return refuse();
    }
    auto startFn = reinterpret_cast<KivStartServerFn>(lookUp(handle, "kivStartServer", path));
    if (startFn == nullptr)
        return refuse();
    auto getVersionFacts = reinterpret_cast<KivGetServerVersionFn>(lookUp(handle, "kivGetServerVersion", path));
    if (getVersionFacts == nullptr)
        return refuse();
    auto generateGuids = reinterpret_cast<KivGenerateGuidsFn>(lookUp(handle, "kivGenerateGuids", path));
    if (generateGuids == nullptr)
        return refuse();
    auto setIsService = reinterpret_cast<KivSetIsMacOSXServiceFn>(lookUp(handle, "kivSetIsMacOSXService", path));
    if (setIsService == nullptr)
        return refuse();
    auto getAudioDevice = reinterpret_cast<KivGetAudioDeviceFn>(lookUp(handle, "getAudioDevice", path));
    if (getAudioDevice == nullptr)
        return refuse();
    auto getAudioDriverTags = reinterpret_cast<KivGetAudioDriverTagsFn>(lookUp(handle, "getAudioDriverTags", path));
    if (getAudioDriverTags == nullptr)
        return refuse();

    // Nothing can be refused from here on, so the results become visible to the rest of the
    // program.
    g_serverLibraryHandle = handle;
    g_kivGetLibraryVersion = getLibraryVersion;
    g_kivStartServer = startFn;
    g_kivGetServerVersion = getVersionFacts;
    g_kivGenerateGuids = generateGuids;
    g_kivSetIsMacOSXService = setIsService;
    g_kivGetAudioDevice = getAudioDevice;
    g_kivGetAudioDriverTags = getAudioDriverTags;

    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
    int buildNumber = 0;
    char* tags = nullptr;
    char* sourceRevision = nullptr;
    bool debug = false;
    bool devel = false;
    getVersionFacts(&major, &minor, &patch, &build, &buildNumber, &tags, &sourceRevision, &debug, &devel);
    // Must run before the two texts are freed, and before getServerVersion() is logged below.
    setServerVersionTexts(true, major, minor, patch, build, buildNumber, tags, sourceRevision, debug, devel);
    // The two texts are the caller's copies.
    std::free(tags);
    std::free(sourceRevision);

    // An equal path is left alone, so a caller passing g_serverLibrary itself does not have its
    // text freed while it is still needed for the log.
    if (g_serverLibrary == nullptr || std::strcmp(g_serverLibrary, path) != 0)
    {
        char* copy = strdup(path);
        std::free(g_serverLibrary);
        g_serverLibrary = copy;
    }
    logMsg(KIV_LOG_INFORMATION, "Loaded library \"%s\"\n", getServerVersion());
    logMsg(KIV_LOG_TRACE, "Library \"%s\"\n", path);
    s_libraryLoaded = true;
    return true;
}

bool loadServerLibrary(bool quiet)
{
    if (quiet)
        suppressVerboseLogging();
    if (g_serverLibrary != nullptr)
    {
        // The text may be replaced by a successful attempt; try a copy.
        std::string remembered = g_serverLibrary;
        if (!loadServerLibraryInternal(remembered.c_str()))
            logMsg(KIV_LOG_CRITICAL, "Can't load library \"%s\"\n", remembered.c_str());
    }
    // Reached with a library loaded, the loop does not run at all; otherwise a failed remembered
    // path falls through to the fixed list.
    for (int i = 0; !s_libraryLoaded; ++i)
    {
        const char* location = serverLibraryLocation(i);
        if (location == nullptr)
            break;
        const std::string path = location;
        // A location without a readable file is skipped silently, as usually not every one of them
        // exists.
        if (access(path.c_str(), R_OK) != 0)
            continue;
        // Recorded before the attempt, so after a failure the next call starts with this path.
        char* copy = strdup(path.c_str());
        std::free(g_serverLibrary);
        g_serverLibrary = copy;
        if (!loadServerLibraryInternal(path.c_str()))
            logMsg(KIV_LOG_ERROR, "Can't load library \"%s\"\n", path.c_str());
    }
    // Pairs with the suppression at the top; a return added in between would leave the log level
    // raised.
    if (quiet)
        unsuppressVerboseLogging();
    return s_libraryLoaded;
}

} // extern "C"
