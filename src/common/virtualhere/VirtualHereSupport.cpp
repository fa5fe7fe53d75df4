#include "VirtualHereSupport.h"

#include "KivAppPaths.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivOSVersion.h"
#include "VirtualHereConfig.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/SharedLibrary.h>

#include <mutex>
#include <vector>

namespace kiv {

std::atomic<bool> g_bVirtualHereCurrentlyEnabled{false};
std::atomic<bool> VHSupport::s_checkForVHClientInstall{false};

namespace {

const char* const vhCmpId = "VHSupport";
const char* const kRequiredVersion = "14.0.0";

std::mutex s_errorMutex;
int s_errorCode = 0;
std::string s_errorMsg;
std::atomic<bool> s_initVHSupportCalled{false};
// Loaded at most once on the main thread during start-up, never unloaded.
Poco::SharedLibrary* s_libVirtualHere = nullptr;
std::string s_libVersion = "LIB_NOT_LOADED";

// Information line under the VH token: prefixed when the token is lifted.
void vhInformation(const std::string& text)
{
    if (compDebugLifted(KIV_COMP_VH))
        KivLogger::information(KivCompToken::lookupNames(KIV_COMP_VH, false) + ":" + text);
    else
        KivLogger::information(text);
}

std::vector<std::string> splitVersion(const std::string& version)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

} // namespace

void VHSupport::setError(int code, const std::string& message)
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    s_errorCode = code;
    s_errorMsg = message;
}

int VHSupport::errorCode()
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    return s_errorCode;
}

std::string VHSupport::errorMessage()
{
    std::lock_guard<std::mutex> lock(s_errorMutex);
    return s_errorMsg;
}

void VHSupport::initVHSupport(bool client, const std::string& /*applicationDir*/)
{
    if (s_initVHSupportCalled.exchange(true))
        return;
    setError(0, "");
    vhInitializeConfig();
    if (isBigSur())
        g_bVirtualHereCurrentlyEnabled = false;
    if (!g_bVirtualHereCurrentlyEnabled)
    {
        setError(1, "VirtualHere integration is not enabled");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
        return;
    }
    if (!loadLib(client))
    {
        g_bVirtualHereCurrentlyEnabled = false;
        setError(1, "VirtualHere USB module not found");
        KIV_DEBUG(std::string(vhCmpId) + ": " + errorMessage());
        return;
    }
    KIV_DEBUG(std::string(vhCmpId) + ": Initialized");
}

std::string VHSupport::libPath()
{
    // gAppPath is "application.dir", set by the start-up before this runs.
    Poco::Path path(gAppPath + "/" + KivAppPaths::libraryName("libusbmodule.dylib"));
    path.makeAbsolute();
    return path.toString();
}

bool VHSupport::loadLib(bool /*client*/)
{
    if (s_libVirtualHere != nullptr)
        return true;
    const std::string path = libPath();
    if (checkFileAttributes(path, EXISTS) != 0)
    {
        vhInformation("USB Forwarding disabled.  Server USB Module is required to enable this feature.");
        return false;
    }
    Poco::SharedLibrary* library = new Poco::SharedLibrary();
    try
    {
        library->load(path);
    }
    catch (const Poco::NotFoundException&)
    {
        KivLogger::error("Can't find library: " + path);
        delete library;
        return false;
    }
    catch (const Poco::LibraryLoadException& e)
    {
        KivLogger::error("Library load error: " + path + ": " + e.displayText());
        delete library;
        return false;
    }
    catch (const std::exception& e)
    {
        KivLogger::error("Error loading library: " + path + ": " + e.what());
        delete library;
        return false;
    }
    s_libVirtualHere = library;
    if (!library->hasSymbol("vhLibraryVersion"))
    {
        KivLogger::error("Can't find symbol: vhLibraryVersion");
        return false;
    }
    typedef const char* (*VersionFunction)();
    const char* version = reinterpret_cast<VersionFunction>(library->getSymbol("vhLibraryVersion"))();
    s_libVersion = version != nullptr ? version : "";
    vhInformation("Loaded library: " + path + ", version " + s_libVersion);
    return true;
}

std::string VHSupport::getLibraryVersion()
{
    return s_libVersion;
}

bool VHSupport::libIsCompatible(const std::string& version)
{
    const std::vector<std::string> have = splitVersion(version);
    const std::vector<std::string> need = splitVersion(kRequiredVersion);
    if (have.size() < 3 || need.size() < 3)
    {
        KivLogger::error("Can't determine library version, disabling USB support");
        g_bVirtualHereCurrentlyEnabled = false;
        return false;
    }
    if (have[0] == need[0] && have[1] == need[1])
        return g_bVirtualHereCurrentlyEnabled;
    KivLogger::error("Tessel Desk Server USB Module version mismatch");
    KivLogger::error("   Installed version:  " + have[0] + "." + have[1]);
    KivLogger::error("   Required version:   14.0");
    KivLogger::error("USB support disabled");
    g_bVirtualHereCurrentlyEnabled = false;
    return false;
}

void VHSupport::stopVHSupport()
{
    setError(0, "");
}

void VHSupport::checkClientInstall()
{
    // The client program's paths are not known to this build: the support
    // stays disabled until it is.
    g_bVirtualHereCurrentlyEnabled = false;
}

} // namespace kiv
