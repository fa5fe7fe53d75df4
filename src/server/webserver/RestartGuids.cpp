#include "RestartGuids.h"

#include "KivAppPaths.h"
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
#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/String.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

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
    /// The service renewed the GUIDs for this run: the previous GUID is the
    /// previous run's, whose cookies this run honours for a while.
    bool renewedByService = false;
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

bool guidsRenewedByService()
{
    GuidState& state = guidState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.renewedByService;
}

// The reconnect cookies of signed-out sessions, as SHA-256 digests so that
// neither memory nor the file holds a usable cookie. This run's are written
// to the file after each change; the previous run's are read from it once.
struct SignedOutRecord
{
    std::mutex mutex;
    bool read = false;
    std::set<std::string> previousRun;
    std::set<std::string> thisRun;
    std::deque<std::string> thisRunOrder;
};

SignedOutRecord& signedOutRecord()
{
    static SignedOutRecord record;
    return record;
}

constexpr std::size_t kDigestLength = 64;
// A digest and its newline per cookie; anything larger is not ours.
constexpr std::size_t kMaxRecordFileBytes = kMaxSignedOutReconnects * (kDigestLength + 1);

std::string digestOf(const std::string& rid)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(rid);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

bool isDigest(const std::string& line)
{
    if (line.size() != kDigestLength)
        return false;
    for (const char c : line)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Reads the previous run's file: only a regular file of this process's user
// that nobody else may read or write, of a sane size; lines that are no
// digest are skipped.
void readRecordFile(std::set<std::string>& digests)
{
    const std::string path = signedOutReconnectsPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            KivLogger::warning("Can't read signed-out reconnect cookies from '" + path + "': " + std::strerror(errno));
        return;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || static_cast<std::size_t>(info.st_size) > kMaxRecordFileBytes)
    {
        KivLogger::warning("Ignoring signed-out reconnect cookies in '" + path +
                           "': not a private file of this user, or too large");
        ::close(fd);
        return;
    }
    std::string text;
    std::vector<char> buffer(16384);
    while (text.size() <= kMaxRecordFileBytes)
    {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size() && digests.size() < kMaxSignedOutReconnects)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (isDigest(line))
            digests.insert(line);
        start = end + 1;
    }
}

// Replaces the file with this run's digests: written to a fresh private file
// beside it and renamed over it, so that a reader never sees half a file and
// a link planted under the name is replaced, not followed.
void writeRecordFile(const std::deque<std::string>& digests)
{
    const std::string path = signedOutReconnectsPath();
    std::string text;
    text.reserve(digests.size() * (kDigestLength + 1));
    for (const std::string& digest : digests)
        text += digest + "\n";
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
    {
        KivLogger::warning("Can't write signed-out reconnect cookies to '" + path + "': " + std::strerror(errno));
        return;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(name.data(), path.c_str()) != 0)
    {
        KivLogger::warning("Can't write signed-out reconnect cookies to '" + path + "': " + std::strerror(errno));
        ::unlink(name.data());
    }
}

// The record held for one use: locked, with the previous run's file read
// once. Only a run started by the service has a previous run whose cookies
// it honours, and only such a run keeps the file.
struct RecordInUse
{
    RecordInUse() : renewed(guidsRenewedByService()), record(signedOutRecord()), lock(record.mutex)
    {
        if (record.read)
            return;
        record.read = true;
        if (renewed)
            readRecordFile(record.previousRun);
    }

    const bool renewed;
    SignedOutRecord& record;
    std::lock_guard<std::mutex> lock;
};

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
    if (reconnectSignedOut(rid))
        return false;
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
    // A new sign-in of a user that signed out from this host earlier holds
    // the same cookie, which is good again.
    reviveReconnect(value);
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

std::string signedOutReconnectsPath()
{
    return KivAppPaths::logDir() + "signed-out-reconnects";
}

bool reconnectSignedOut(const std::string& rid)
{
    const std::string digest = digestOf(rid);
    RecordInUse use;
    return use.record.thisRun.count(digest) != 0 || use.record.previousRun.count(digest) != 0;
}

void reviveReconnect(const std::string& rid)
{
    const std::string digest = digestOf(rid);
    RecordInUse use;
    SignedOutRecord& record = use.record;
    if (record.thisRun.erase(digest) == 0)
        return;
    for (auto it = record.thisRunOrder.begin(); it != record.thisRunOrder.end(); ++it)
    {
        if (*it == digest)
        {
            record.thisRunOrder.erase(it);
            break;
        }
    }
    if (use.renewed)
        writeRecordFile(record.thisRunOrder);
}

void forgetReconnectOnSignOut(const UserSession& session, Poco::Net::HTTPServerRequest& request)
{
    if (session.m_role != ROLE_USER)
        return;
    const std::string address = request.clientAddress().toString();
    std::vector<std::string> rids = {
        generateClientRIDToken(address, session.m_userName, session.m_isServerAdmin, session.m_isOSAuthUser),
        generateClientTokenPrev(address, session.m_userName, session.m_isServerAdmin, session.m_isOSAuthUser)};
    // The browser's own cookie may carry other digits than the session
    // (the reconnect drops the OS digit without advanced settings).
    std::string presented;
    if (reconnectCookie(request, presented) && checkClientToken(address, presented))
        rids.push_back(presented);

    RecordInUse use;
    SignedOutRecord& record = use.record;
    bool changed = false;
    for (const std::string& rid : rids)
    {
        const std::string digest = digestOf(rid);
        if (!record.thisRun.insert(digest).second)
            continue;
        record.thisRunOrder.push_back(digest);
        changed = true;
    }
    while (record.thisRunOrder.size() > kMaxSignedOutReconnects)
    {
        record.thisRun.erase(record.thisRunOrder.front());
        record.thisRunOrder.pop_front();
    }
    if (changed && use.renewed)
        writeRecordFile(record.thisRunOrder);
}

void reloadSignedOutReconnects()
{
    SignedOutRecord& record = signedOutRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.read = false;
    record.previousRun.clear();
    record.thisRun.clear();
    record.thisRunOrder.clear();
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
    state.renewedByService = true;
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
