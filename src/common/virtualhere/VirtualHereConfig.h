#pragma once
// The USB forwarding settings ("Server.VirtualHere.*"), their one-time
// registration that also sets the tunnel settings, and the paths of the
// outside client and server programs.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"

#include <string>

namespace kiv {

extern ConfigBoolValue s_bVirtualHereConfigEnabled;        ///< "Server.VirtualHere.Enabled"
extern ConfigIntValue s_iVirtualHereServerPortNumber;      ///< "Server.VirtualHere.ServerPort"
extern ConfigIntValue s_iVirtualHereClientPortNumber;      ///< "Server.VirtualHere.ClientPort"
extern ConfigBoolValue s_bVirtualHereCreateServerLog;      ///< "Server.VirtualHere.CreateServerLog"
extern ConfigBoolValue s_bVirtualHereCreateClientLog;      ///< "Server.VirtualHere.CreateClientLog"
extern ConfigBoolValue s_bVirtualHereAllowGuestConnection; ///< "Server.VirtualHere.AllowGuestConnections"
extern ConfigBoolValue s_usbIgnoreLibVersionMismatch;      ///< "Server.VirtualHere.IgnoreVersionMismatch"
extern ConfigStringValue s_sVirtualHereServerName;         ///< "Server.VirtualHere.ServerName"
extern ConfigBoolValue s_bDebugVirtualHere;                ///< "Server.VirtualHere.Debug.Enabled"

/// Registers the settings (each once), derives the enabled flag and sets
/// the tunnel's settings from it. Main thread, at start-up.
void vhInitializeConfig();
/// The client program: the universal one on macOS 12 and later when its
/// folder exists, else the legacy one (with guidance lines once).
std::string vhClientPath();
/// The USB server program.
std::string vhServerPath();
/// A fixed "/Applications/..." path moved into the folder that holds our
/// bundle; other paths unchanged.
std::string vhApplicationsPath(const std::string& fixedPath);

} // namespace kiv
