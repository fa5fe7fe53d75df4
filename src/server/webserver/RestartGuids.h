#pragma once
// The reconnect cookie "RID" that carries a signed-in browser across a server
// restart, and the restart identifiers (GUIDs) that key its hash: the current
// one of this server run and the previous run's, which is honoured only for a
// short interval after the change.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"

#include <string>

namespace Poco {
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

extern ConfigBoolValue s_bSessionMigrationEnabled;        ///< "Server.SessionMigration.Enabled"
extern ConfigIntValue s_bSessionMigrationInterval;        ///< "Server.SessionMigration.ReconnectInterval" (ms)
extern ConfigIntValue s_bSessionGUIDRegenerationInterval; ///< "Server.SessionMigration.RegenerationInterval" (ms)

/// Name of the reconnect cookie.
extern const char* const kReconnectCookieName;

/// Adds the "RID" cookie for a ROLE_USER session, made with the current GUID.
void createSessionRestartID(const std::string& sessionID, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response);
/// false: the request may be reconnected; true: refused.
bool validateReconnectCookie(Poco::Net::HTTPServerRequest& request);
/// Whether cookies made with the previous GUID are still accepted (a latch
/// that only ever turns false).
bool prevRGUIDStillValid();

/// user + "[" + admin digit + OS digit + hash, with the current GUID.
std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser);
std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser,
                                   const std::string& guid);
/// The same with the previous GUID.
std::string generateClientTokenPrev(const std::string& address, const std::string& user, bool admin, bool osUser);
/// The 86-character SHA-512-crypt hash keyed by the GUID and the user name,
/// salted with the two digits and the client host.
std::string generateClientRIDHash(const std::string& address, const std::string& user, bool admin, bool osUser,
                                  const std::string& guid);
/// Whether rid is the text this client would get now (current GUID, or the
/// previous one inside the interval). Compared in constant time.
bool checkClientToken(const std::string& address, const std::string& rid);
/// The text before the first "["; empty without "[".
std::string getUserName(const std::string& rid);
bool getIsConfigFileUser(const std::string& rid);
bool getIsOSAuthUser(const std::string& rid);
/// The client host of an address text ("host:port" or "[v6]:port"): the
/// address without port and brackets, an IPv4-mapped IPv6 address as plain
/// IPv4; at most 63 characters.
std::string clientHostOf(const std::string& address);

/// Previous GUID := current, current := new, change time := now. The service
/// calls it (through kivGenerateGuids) before it starts each server process.
void generateGuids();
/// Both GUIDs new, change time := now.
void resetGuids();
/// Does nothing; kept for callers of the interval helpers.
void resetGUIDRegenerationTime();
void extendGUIDRegenerationTime(int ms);

} // namespace kiv
