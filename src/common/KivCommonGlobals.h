#pragma once
// The common globals of the configuration: whether a configuration file was
// loaded, the cookie names, the libav folder and the per-component debug and
// trace lists with their change callback.

#include "ConfigStringValue.h"

#include <atomic>
#include <string>

namespace kiv {

/// Set by the server's initialisation to whether its configuration file exists.
extern std::atomic<bool> s_bConfigurationLoaded;

extern ConfigStringValue g_sessionCookieName;     ///< "Server.SessionCookieName"
extern ConfigStringValue g_httpSessionCookieName; ///< "Server.HTTPSessionCookieName"
extern ConfigStringValue s_libAVDirectory;        ///< "Server.LibAvDirectory"
extern ConfigStringValue s_kivCompDebugTags;      ///< "Server.Debug.ComponentsDebug"
extern ConfigStringValue s_kivCompTraceTags;      ///< "Server.Debug.ComponentsTrace"

/// The session cookie's name (https) or the plain-HTTP one; the first call
/// registers the component lists.
std::string getCookieName(bool https);
/// Gives both component lists the token names as allowed values and
/// registers them (write level 2, no restart, no new session, callback
/// reregisterConfigValues).
void registerGlobalVariables();
/// Change callback of the component lists: sets the list and the logger's mask.
bool reregisterConfigValues(const std::string& key, std::string& value, bool& restart, bool& newSession);

} // namespace kiv
