#pragma once
// The tunnel WebSocket path: "/ws/tunnel/" + client id + "/" + type + "/" +
// tunnel id + "/" + server port + "/" + client port, its checks and the
// tunnel's settings.

#include "ConfigBoolValue.h"

#include <string>

namespace kiv {

extern ConfigBoolValue s_bTunnelEnabled;              ///< "Server.Tunnel.Enabled"
extern ConfigBoolValue s_bTunnelAllowGuestConnection; ///< "Server.Tunnel.AllowGuestConnections"

/// The path for the five values; no checks.
std::string generateTunnelWebSocketURI(const std::string& clientId, int type, const std::string& tunnelId,
                                       int serverPort, int clientPort);
/// Splits the path (from its second character, empty segments skipped) into
/// its seven segments and checks each; false when one is missing (silently)
/// or fails its check (logged). A numeric segment that is no number raises
/// Poco::SyntaxException. Stateless; any thread.
bool parseTunnelWebSocketURI(std::string uri, std::string& clientId, int& type, std::string& tunnelId, int& serverPort,
                             int& clientPort);
/// At most limit bytes of ASCII letters, digits, "_" and "-"; logs why not.
bool checkUserURLInput(std::string segment, int limit);
/// Start-up hook; the settings exist from program start.
void tunnelInitializeConfig();

} // namespace kiv
