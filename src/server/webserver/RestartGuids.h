#pragma once
// The reconnect cookie "RID" that carries a signed-in browser across a server
// restart, and the restart identifiers (GUIDs) that key its hash: the current
// one of this server run and the previous run's, which is honoured only for a
// short interval after the change. Each sign-in gets a cookie of its own, and
// only the cookies of sign-ins whose session has not ended reconnect.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"

#include <cstddef>
#include <string>
#include <vector>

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

/// Adds a "RID" cookie of its own for a ROLE_USER session, made with the
/// current GUID and a new random part, and records it as live for that
/// session. cameFrom is the reconnect cookie a reconnect made the session
/// from: the session keeps it too, so that its sign-out ends that one as well.
void createSessionRestartID(const std::string& sessionID, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, const std::string& cameFrom = std::string());
/// false: the request may be reconnected; true: refused.
bool validateReconnectCookie(Poco::Net::HTTPServerRequest& request);
/// Whether cookies made with the previous GUID are still accepted (a latch
/// that only ever turns false).
bool prevRGUIDStillValid();

/// Characters of the random part that names one sign-in in its cookie.
constexpr std::size_t kReconnectPartLength = 22;
/// user + "[" + admin digit + OS digit + part + hash.
std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser,
                                   const std::string& part, const std::string& guid);
/// The 86-character SHA-512-crypt hash keyed by the GUID, the part, the whole
/// client host and the user name, salted with the two digits and the part.
std::string generateClientRIDHash(const std::string& address, const std::string& user, bool admin, bool osUser,
                                  const std::string& part, const std::string& guid);
/// Whether rid was made for this client host with a GUID this run knows (the
/// current one, or the previous one inside the interval) and its sign-in is
/// still live: not signed out, and in the record of the run that made it.
/// The hash is compared in constant time.
bool checkClientToken(const std::string& address, const std::string& rid);
/// The text before the first "["; empty without "[".
std::string getUserName(const std::string& rid);
bool getIsConfigFileUser(const std::string& rid);
bool getIsOSAuthUser(const std::string& rid);
/// The client host of an address text ("host:port" or "[v6]:port"): the
/// address without port and brackets, an IPv4-mapped IPv6 address as plain
/// IPv4; at most 63 characters.
std::string clientHostOf(const std::string& address);

/// Ends the restart reconnect of sessions that ended, however they ended (a
/// sign-out, expiry, a console-user change): the cookie each was given and
/// the one a reconnect made it from, whatever address the end came from.
/// Other sign-ins keep theirs. The record is written once for all of them.
/// UserSession calls it for every session that leaves its map, after
/// releasing the map's mutex: the record's lock and the map's are never held
/// together.
///
/// The record holds the live sign-ins, not the ended ones: this run's in
/// memory and, in a server started by the service, in the file
/// reconnectRecordPath(), which is private to the server's user (root under
/// launchd, the invoking user under an unprivileged scripts/run) and which the
/// next server run reads. A cookie of the run before reconnects only when the
/// file names it, so a file that is missing, not private, malformed, too
/// large or not written refuses every restart reconnect of that run.
void forgetReconnectsOf(const std::vector<std::string>& sessionIDs);
/// The record's file: "restart-reconnects" in the log folder.
std::string reconnectRecordPath();
/// Most live sign-ins the record keeps; past it the oldest loses its restart
/// reconnect (and the one it came from). Tests lower it.
std::size_t reconnectRecordBound();
void setReconnectRecordBound(std::size_t bound);
constexpr std::size_t kDefaultReconnectRecordBound = 4096;
/// Forgets what this run recorded and reads the file again at the next use,
/// as a new server process does.
void reloadReconnectRecord();

/// Previous GUID := current, current := new, change time := now. The service
/// calls it (through kivGenerateGuids) before it starts each server process.
void generateGuids();
/// Both GUIDs new, change time := now.
void resetGuids();
/// Does nothing; kept for callers of the interval helpers.
void resetGUIDRegenerationTime();
void extendGUIDRegenerationTime(int ms);

} // namespace kiv
