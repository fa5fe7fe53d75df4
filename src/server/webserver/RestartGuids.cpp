#include "RestartGuids.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "OSSession.h"
#include "SameSitePolicy.h"
#include "Sha512Crypt.h"
#include "UserSession.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>

#include <atomic>
#include <mutex>

namespace kiv {

ConfigBoolValue s_bSessionMigrationEnabled("Server.SessionMigration.Enabled", true, 1, KIV_COMP_SMGNT);
ConfigIntValue s_bSessionMigrationInterval("Server.SessionMigration.ReconnectInterval", 24000, 1000, 60000, 6,
                                           KIV_COMP_SMGNT);
ConfigIntValue s_bSessionGUIDRegenerationInterval("Server.SessionMigration.RegenerationInterval", 4500, 1000, 60000, 6,
                                                  KIV_COMP_SMGNT);

const char* const kReconnectCookieName = "RID";

namespace {

// The GUIDs change only in the service process before a server starts (and
// in tests); a lock keeps readers on request threads consistent all the same.
struct GuidState
{
    std::mutex mutex;
    bool initialized = false;
    std::string current;
    std::string previous;
    uint64_t previousTS = 0;
};

GuidState& guidState()
{
    static GuidState state;
    return state;
}

// Caller holds the mutex. A process that never got generated GUIDs makes
// random ones, so no fixed key is ever accepted; the previous one then
// matches nothing any server issued.
void ensureGuids(GuidState& state)
{
    if (state.initialized)
        return;
    state.current = createKivNonce();
    state.previous = createKivNonce();
    state.previousTS = 0;
    state.initialized = true;
}

void snapshot(std::string& current, std::string& previous, uint64_t& previousTS)
{
    GuidState& state = guidState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ensureGuids(state);
    current = state.current;
    previous = state.previous;
    previousTS = state.previousTS;
}

std::atomic<bool> s_stillInRestartInterval{true};

bool stillInInterval(uint64_t previousTS)
{
    if (!s_stillInRestartInterval.load())
        return false;
    const uint64_t limit = previousTS + static_cast<uint64_t>(s_bSessionMigrationInterval.get());
    const bool inside = getTickCount() < limit;
    if (!inside)
        s_stillInRestartInterval = false;
    return inside;
}

char digit(bool flag)
{
    return flag ? '1' : '0';
}

bool reconnectCookie(const Poco::Net::HTTPServerRequest& request, std::string& value)
{
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    const auto it = cookies.find(kReconnectCookieName);
    if (it == cookies.end())
        return false;
    value = it->second;
    return true;
}

} // namespace

std::string clientHostOf(const std::string& address)
{
    std::string host;
    if (!address.empty() && address.front() == '[')
    {
        // "[v6]:port": the address inside the brackets. The dual-stack
        // listener shows IPv4 clients as "[::ffff:a.b.c.d]", which must bind
        // the same host as the plain IPv4 listener's "a.b.c.d".
        const auto close = address.find(']');
        host = address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        static const std::string kMapped = "::ffff:";
        if (host.size() > kMapped.size() && Poco::icompare(host.substr(0, kMapped.size()), kMapped) == 0 &&
            host.find('.') != std::string::npos)
            host = host.substr(kMapped.size());
    }
    else
    {
        const auto colon = address.find(':');
        host = colon == std::string::npos ? address : address.substr(0, colon);
    }
    return host.substr(0, 63);
}

std::string generateClientRIDHash(const std::string& address, const std::string& user, bool admin, bool osUser,
                                  const std::string& guid)
{
    const std::string salt = std::string(1, digit(admin)) + digit(osUser) + clientHostOf(address);
    // The user name is part of the key, so an edited name breaks the hash.
    // A GUID never holds ":", so GUID and name cannot run into each other.
    const std::string crypted = sha512CryptString(guid + ":" + user, "$6$" + salt);
    const auto dollar = crypted.rfind('$');
    return dollar == std::string::npos ? std::string() : crypted.substr(dollar + 1);
}

std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser,
                                   const std::string& guid)
{
    return user + "[" + digit(admin) + digit(osUser) + generateClientRIDHash(address, user, admin, osUser, guid);
}

std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser)
{
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    return generateClientRIDToken(address, user, admin, osUser, current);
}

std::string generateClientTokenPrev(const std::string& address, const std::string& user, bool admin, bool osUser)
{
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    return generateClientRIDToken(address, user, admin, osUser, previous);
}

std::string getUserName(const std::string& rid)
{
    const auto bracket = rid.find('[');
    return bracket == std::string::npos ? std::string() : rid.substr(0, bracket);
}

bool getIsConfigFileUser(const std::string& rid)
{
    const auto bracket = rid.find('[');
    return bracket != std::string::npos && bracket + 1 < rid.size() && rid[bracket + 1] != '0';
}

bool getIsOSAuthUser(const std::string& rid)
{
    const auto bracket = rid.find('[');
    return bracket != std::string::npos && bracket + 2 < rid.size() && rid[bracket + 2] != '0';
}

bool checkClientToken(const std::string& address, const std::string& rid)
{
    const std::string user = getUserName(rid);
    const bool admin = getIsConfigFileUser(rid);
    const bool osUser = getIsOSAuthUser(rid);
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    if (constantTimeEquals(generateClientRIDToken(address, user, admin, osUser, current), rid))
        return true;
    if (stillInInterval(previousTS))
        return constantTimeEquals(generateClientRIDToken(address, user, admin, osUser, previous), rid);
    return false;
}

bool prevRGUIDStillValid()
{
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    return stillInInterval(previousTS);
}

void createSessionRestartID(const std::string& sessionID, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response)
{
    const std::shared_ptr<UserSession> session = UserSession::lookupUserSession(sessionID);
    if (!session)
    {
        KivLogger::error("Can't find mapped user session");
        return;
    }
    if (session->m_role != ROLE_USER)
        return;
    const std::string value = generateClientRIDToken(request.clientAddress().toString(), session->m_userName,
                                                     session->m_isServerAdmin, session->m_isOSAuthUser);
    Poco::Net::HTTPCookie cookie(kReconnectCookieName, value);
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    cookie.setMaxAge(-1);
    cookie.setSecure(WebHub::get().useHTTPS());
    setSameSiteOption(cookie, request);
    response.addCookie(cookie);
}

bool validateReconnectCookie(Poco::Net::HTTPServerRequest& request)
{
    if (!authEnabled())
        return false;
    std::string rid;
    if (!reconnectCookie(request, rid))
        return true;
    const std::string address = request.clientAddress().toString();
    if (!checkClientToken(address, rid))
        return true;
    if (getIsConfigFileUser(rid))
        return false;
    if (!OSSession::isUserSession())
        return false;
    const std::string user = getUserName(rid);
    if (OSSession::isConsoleUser(user))
        return false;
    KivLogger::information("RGUID: Another user logged in, rejecting valid reconnect from " + address + ", userName " +
                           user);
    return true;
}

void generateGuids()
{
    const uint64_t now = getTickCount();
    GuidState& state = guidState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ensureGuids(state);
    state.previous = state.current;
    state.current = createKivNonce();
    state.previousTS = now;
    s_stillInRestartInterval = true;
}

void resetGuids()
{
    GuidState& state = guidState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.current = createKivNonce();
    state.previous = createKivNonce();
    state.previousTS = getTickCount();
    state.initialized = true;
}

void resetGUIDRegenerationTime()
{
    (void)getTickCount();
}

void extendGUIDRegenerationTime(int ms)
{
    (void)ms;
    (void)getTickCount();
}

} // namespace kiv
