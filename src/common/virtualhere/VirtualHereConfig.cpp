/*
 * Holds the USB forwarding settings and works out where the outside client and server programs
 * live. vhInitializeConfig() registers settings at start-up, stores the enabled flag and hands it
 * on to the tunnel, so it has to run before code that relies on that flag. The path functions
 * start from fixed folders under "/Applications/", move them beside our own bundle with
 * vhApplicationsPath(), and choose between them by probing which folders exist.
 */
#include "VirtualHereConfig.h"

#include "KivAppPaths.h"
#include "KivCompToken.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSVersion.h"
#include "KivTunnelConfig.h"
#include "VirtualHereSupport.h"

#include <Poco/Path.h>

#include <atomic>

namespace kiv {

// The ports are used as 16-bit numbers: 65536 would wrap to 0.
ConfigBoolValue s_bVirtualHereConfigEnabled("Server.VirtualHere.Enabled", true, 2, KIV_COMP_VH);
// createVHServerConfigFile() writes this port as TCPPort into the server program's configuration.
ConfigIntValue s_iVirtualHereServerPortNumber("Server.VirtualHere.ServerPort", 17570, 1, 65535, 2, KIV_COMP_VH);
ConfigIntValue s_iVirtualHereClientPortNumber("Server.VirtualHere.ClientPort", 17574, 1, 65535, 1, KIV_COMP_VH);
ConfigBoolValue s_bVirtualHereCreateServerLog("Server.VirtualHere.CreateServerLog", true, 2, KIV_COMP_VH);
ConfigBoolValue s_bVirtualHereCreateClientLog("Server.VirtualHere.CreateClientLog", true, 2, KIV_COMP_VH);
ConfigBoolValue s_bVirtualHereAllowGuestConnection("Server.VirtualHere.AllowGuestConnections", false, 2, KIV_COMP_VH);
ConfigBoolValue s_usbIgnoreLibVersionMismatch("Server.VirtualHere.IgnoreVersionMismatch", false, 2, KIV_COMP_VH);
ConfigStringValue s_sVirtualHereServerName("Server.VirtualHere.ServerName", "", {}, 2, KIV_COMP_VH);
ConfigBoolValue s_bDebugVirtualHere("Server.VirtualHere.Debug.Enabled", false, 2, KIV_COMP_VH);

namespace {

// Set by the first vhClientPath() call that finds no universal folder on Monterey or later, so the
// guidance isn't logged again.
std::atomic<bool> s_vhClientPathChecked{false};

const char* const kUniversalDir = "/Applications/VirtualHereUniversal.app/Contents/MacOS/";
const char* const kLegacyDir = "/Applications/VirtualHere.app/Contents/MacOS/";
const char* const kBrandedServerDir = "/Applications/QuillServerUniversal.app/Contents/MacOS/";
const char* const kServerDir = "/Applications/VirtualHereServer.app/Contents/MacOS/";

bool isDirectory(const std::string& path)
{
    return checkFileAttributes(path, IS_DIRECTORY) == 0;
}

// Registration happens at most once per entry; later calls do nothing.
template <typename Entry>
void registerOnce(Entry& entry, bool needsRestart)
{
    entry.registerValue(2, needsRestart, false, nullptr);
}

} // namespace

// If appRoot() is "/Users/Shared/X.app", then "/Applications/VirtualHere.app/Contents/MacOS/"
// becomes "/Users/Shared/VirtualHere.app/Contents/MacOS/".
std::string vhApplicationsPath(const std::string& fixedPath)
{
    static const std::string prefix = "/Applications/";
    if (fixedPath.compare(0, prefix.size(), prefix) != 0)
        return fixedPath;
    const std::string holder = Poco::Path(KivAppPaths::appRoot()).parent().toString();
    // An empty parent counts as the root, so back() below is not called on an empty string.
    std::string folder = holder.empty() ? std::string("/") : holder;
    if (folder.back() != '/')
        folder += '/';
    return folder + fixedPath.substr(prefix.size());
}

void vhInitializeConfig()
{
    registerOnce(s_bVirtualHereConfigEnabled, true);
    // A set m_error counts as off, whatever get() returns.
    g_bVirtualHereCurrentlyEnabled = s_bVirtualHereConfigEnabled.get() && !s_bVirtualHereConfigEnabled.m_error;
    registerOnce(s_bVirtualHereAllowGuestConnection, true);
    registerOnce(s_bDebugVirtualHere, false);
    registerOnce(s_bTunnelEnabled, true);
    // Set after the registration, so the tunnel follows the USB flag rather than a value of its
    // own.
    s_bTunnelEnabled.set(g_bVirtualHereCurrentlyEnabled.load());
    s_bTunnelAllowGuestConnection.set(s_bVirtualHereAllowGuestConnection.get() &&
                                      !s_bVirtualHereAllowGuestConnection.m_error);
    registerOnce(s_bVirtualHereCreateClientLog, true);
    registerOnce(s_iVirtualHereClientPortNumber, true);
    registerOnce(s_iVirtualHereServerPortNumber, true);
}

std::string vhClientPath()
{
    if (isMontereyOrAbove())
    {
        const std::string universal = vhApplicationsPath(kUniversalDir);
        if (isDirectory(universal))
            return universal + "VirtualHereUniversal";
        // The exchange stands first: of several threads just one gets past it, and later calls
        // skip the folder probe as well.
        if (!s_vhClientPathChecked.exchange(true) && isDirectory(vhApplicationsPath(kLegacyDir)))
        {
            KivLogger::error("USB Forwarding is disabled because 'VirtualHere' is deprecated and must be replaced "
                             "with 'VirtualHereUniversal' for MacOS Monterey and later.");
            KivLogger::error("Enable USB Forwarding by installing the newer 'VirtualHereUniversal':");
            KivLogger::error("1. Use a Finder window to open the Applications folder");
            KivLogger::error(std::string("2. Right-click on ") + "tessel-desk" + " and select 'Show Package Contents'");
            KivLogger::error("3. Open 'Contents' and then 'Resources'");
            KivLogger::error(std::string("4. Open the VirtualHereUniversal dmg by double-clicking on '") +
                             "VirtualHereUniversal.dmg" + "'");
            KivLogger::error("5. Drag the 'VirtualHereUniversal' into the Applications folder");
            KivLogger::error("6. Move the deprecated 'VirtualHere' application to the Trash");
        }
    }
    // Also the answer on Monterey and later when the universal folder is missing. The path is
    // returned without a test; checkExecutables() does that.
    return vhApplicationsPath(kLegacyDir) + "VirtualHere";
}

std::string vhServerPath()
{
    // The branded server wins when both folders exist; the program inside has the same name in
    // either.
    const std::string branded = vhApplicationsPath(kBrandedServerDir);
    if (isDirectory(branded))
        return branded + "vhusbdosx";
    return vhApplicationsPath(kServerDir) + "vhusbdosx";
}

} // namespace kiv
