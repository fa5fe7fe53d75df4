#pragma once
// The USB forwarding support's start-up state: whether the integration is
// enabled, its error state, and the module library's version check.
#include "VirtualHereConfig.h"
#include <atomic>
#include <string>

namespace kiv {

/// The integration's enabled flag.
extern std::atomic<bool> g_bVirtualHereCurrentlyEnabled;

/// Static-only USB forwarding support. The start-up and the version check run
/// on the main thread before the server's threads start; the error fields
/// may be written from any thread afterwards, so they are locked or atomic.
class VHSupport
{
public:
    /// One-time start-up: reads the setting and loads the USB module library
    /// from the application directory; any failure disables the support.
    static void initVHSupport(bool client, const std::string& applicationDir);
    /// Loads the module library once; false when it is missing or unusable.
    static bool loadLib(bool client);
    /// "application.dir" + "/" + the library's file name.
    static std::string libPath();
    /// The version the library reported, "LIB_NOT_LOADED" before.
    static std::string getLibraryVersion();
    /// Major and minor parts equal those of "14.0.0" (compared as text) and
    /// the support still enabled; a mismatch disables it.
    static bool libIsCompatible(const std::string& version);
    /// Clears the error state.
    static void stopVHSupport();
    /// Looks for the client program installed later; without a known client
    /// program the support stays disabled.
    static void checkClientInstall();
    static int errorCode();
    static std::string errorMessage();

    static std::atomic<bool> s_checkForVHClientInstall;

private:
    static void setError(int code, const std::string& message);
};

} // namespace kiv
