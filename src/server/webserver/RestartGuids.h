#pragma once
// The reconnect cookie "RID" that carries a signed-in browser across a server
// restart, and the restart identifiers (GUIDs) that key its hash: the current
// one of this server run and the previous run's, which is honoured only for a
// short interval after the change.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"

#include <cstddef>
#include <string>

namespace Poco {
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

class UserSession;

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

/// Keeps the reconnect cookies of a signed-out user session from making a
/// session again: the cookies this client host would hold for the session's
/// user with the current and the previous GUID, and the cookie the request
/// carries when it is valid here. They are kept in memory and, in a server
/// started by the service, in a root-only file in the log folder that the
/// next server run reads. The same user's other sign-ins from the same host
/// hold the same cookie and lose their restart reconnect with it.
void forgetReconnectOnSignOut(const UserSession& session, Poco::Net::HTTPServerRequest& request);
/// Whether rid was signed out (in this run, or in the previous one while
/// its file is read); such a cookie makes no session.
bool reconnectSignedOut(const std::string& rid);
/// Takes rid off this run's record: a new sign-in holds that cookie again.
void reviveReconnect(const std::string& rid);
/// The record's file: "signed-out-reconnects" in the log folder.
std::string signedOutReconnectsPath();
/// Most cookies the record keeps; the oldest goes first.
constexpr std::size_t kMaxSignedOutReconnects = 4096;
/// Forgets what this run recorded and reads the file again at the next use,
/// as a new server process does.
void reloadSignedOutReconnects();

/// Previous GUID := current, current := new, change time := now. The service
/// calls it (through kivGenerateGuids) before it starts each server process.
void generateGuids();
/// Both GUIDs new, change time := now.
void resetGuids();
/// Does nothing; kept for callers of the interval helpers.
void resetGUIDRegenerationTime();
void extendGUIDRegenerationTime(int ms);

} // namespace kiv
