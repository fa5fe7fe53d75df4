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

#include <algorithm>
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

// The live sign-ins' reconnect cookies, as SHA-256 digests so that neither
// memory nor the file holds a usable cookie. This run's are written to the
// file after each change; the previous run's are read from it once.
struct LiveSignIn
{
    std::string sessionID;
    std::string value;    ///< digest of the cookie the session was given
    std::string cameFrom; ///< digest of the cookie a reconnect made it from, or empty
};

struct ReconnectRecord
{
    std::mutex mutex;
    bool read = false;
    std::size_t bound = kDefaultReconnectRecordBound;
    std::set<std::string> previousRun;
    std::deque<LiveSignIn> thisRun; ///< oldest first
    std::set<std::string> thisRunValues;
};

ReconnectRecord& reconnectRecord()
{
    static ReconnectRecord record;
    return record;
}

constexpr std::size_t kDigestLength = 64;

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

// Reads the previous run's file whole or not at all: only a regular file of
// this process's user that nobody else may read or write, of at most bound
// digests, each on a line of its own. Anything else leaves digests empty, so
// that no cookie of that run reconnects.
void readRecordFile(std::set<std::string>& digests, std::size_t bound)
{
    const std::string path = reconnectRecordPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
            KivLogger::warning("Can't read the restart reconnects from '" + path + "': " + std::strerror(errno) +
                               "; none of the previous run reconnects");
        return;
    }
    const std::size_t maxBytes = bound * (kDigestLength + 1);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || static_cast<std::size_t>(info.st_size) > maxBytes)
    {
        KivLogger::warning("Ignoring the restart reconnects in '" + path +
                           "': not a private file of this user, or too large; none of the previous run reconnects");
        ::close(fd);
        return;
    }
    std::string text;
    std::vector<char> buffer(16384);
    bool failed = false;
    while (text.size() <= maxBytes)
    {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::set<std::string> read;
    bool trusted = !failed && text.size() <= maxBytes && (text.empty() || text.back() == '\n');
    for (std::size_t start = 0; trusted && start < text.size();)
    {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        trusted = isDigest(line);
        read.insert(line);
        start = end + 1;
    }
    if (!trusted)
    {
        KivLogger::warning("Ignoring the restart reconnects in '" + path +
                           "': unreadable or malformed; none of the previous run reconnects");
        return;
    }
    digests = std::move(read);
}

// Replaces the file with this run's live digests: written to a fresh private
// file beside it and renamed over it, so that a reader never sees half a
// file and a link planted under the name is replaced, not followed. When
// that fails the old file goes, as it may name sign-ins that have signed out
// since: the next run then reconnects none of this run's.
void writeRecordFile(const std::deque<LiveSignIn>& signIns)
{
    const std::string path = reconnectRecordPath();
    std::string text;
    text.reserve(signIns.size() * (kDigestLength + 1));
    for (const LiveSignIn& signIn : signIns)
        text += signIn.value + "\n";
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    int error = ok ? 0 : errno;
    if (ok)
    {
        ok = ::fchmod(fd, 0600) == 0;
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
        if (!ok)
            error = errno;
        if (::close(fd) != 0 && ok)
        {
            ok = false;
            error = errno;
        }
        if (ok && ::rename(name.data(), path.c_str()) != 0)
        {
            ok = false;
            error = errno;
        }
        if (!ok)
            ::unlink(name.data());
    }
    if (ok)
        return;
    const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    KivLogger::warning("Can't write the restart reconnects to '" + path + "': " + std::strerror(error) +
                       (removed ? "; the next run reconnects none of this run's sign-ins"
                                : "; nor remove the file of an earlier state"));
}

// The record held for one use: locked, with the previous run's file read
// once. Only a run started by the service has a previous run whose cookies
// it honours, and only such a run keeps the file.
struct RecordInUse
{
    RecordInUse() : renewed(guidsRenewedByService()), record(reconnectRecord()), lock(record.mutex)
    {
        if (record.read)
            return;
        record.read = true;
        if (renewed)
            readRecordFile(record.previousRun, record.bound);
    }

    void save()
    {
        if (renewed)
            writeRecordFile(record.thisRun);
    }

    const bool renewed;
    ReconnectRecord& record;
    std::lock_guard<std::mutex> lock;
};

// Caller holds the record. A sign-in leaves it: its own cookie and the one
// it came from reconnect no more. That one may be of this run too (a
// reconnect inside the interval), and then its sign-in leaves as well.
void dropSignIn(ReconnectRecord& record, std::deque<LiveSignIn>::iterator it)
{
    const std::string cameFrom = it->cameFrom;
    record.thisRunValues.erase(it->value);
    record.thisRun.erase(it);
    if (cameFrom.empty())
        return;
    record.previousRun.erase(cameFrom);
    const auto source = std::find_if(record.thisRun.begin(), record.thisRun.end(),
                                     [&](const LiveSignIn& signIn) { return signIn.value == cameFrom; });
    if (source != record.thisRun.end())
        dropSignIn(record, source);
}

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
                                  const std::string& part, const std::string& guid)
{
    // The crypt keeps 16 salt characters, so what the hash must bind goes
    // into the key: the GUID and the part (neither holds ":"), the whole
    // client host with its length, then the user name.
    const std::string host = clientHostOf(address);
    const std::string key = guid + ":" + part + ":" + std::to_string(host.size()) + ":" + host + ":" + user;
    const std::string salt = std::string(1, digit(admin)) + digit(osUser) + part;
    const std::string crypted = sha512CryptString(key, "$6$" + salt);
    const auto dollar = crypted.rfind('$');
    return dollar == std::string::npos ? std::string() : crypted.substr(dollar + 1);
}

std::string generateClientRIDToken(const std::string& address, const std::string& user, bool admin, bool osUser,
                                   const std::string& part, const std::string& guid)
{
    return user + "[" + digit(admin) + digit(osUser) + part +
           generateClientRIDHash(address, user, admin, osUser, part, guid);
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
    const auto bracket = rid.find('[');
    if (bracket == std::string::npos || rid.size() != bracket + 3 + kReconnectPartLength + 86)
        return false;
    const std::string user = rid.substr(0, bracket);
    const bool admin = getIsConfigFileUser(rid);
    const bool osUser = getIsOSAuthUser(rid);
    const std::string part = rid.substr(bracket + 3, kReconnectPartLength);
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    const bool thisRun = constantTimeEquals(generateClientRIDToken(address, user, admin, osUser, part, current), rid);
    if (!thisRun && !(stillInInterval(previousTS) &&
                      constantTimeEquals(generateClientRIDToken(address, user, admin, osUser, part, previous), rid)))
        return false;
    const std::string digest = digestOf(rid);
    RecordInUse use;
    return thisRun ? use.record.thisRunValues.count(digest) != 0 : use.record.previousRun.count(digest) != 0;
}

bool prevRGUIDStillValid()
{
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    return stillInInterval(previousTS);
}

void createSessionRestartID(const std::string& sessionID, Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, const std::string& cameFrom)
{
    const std::shared_ptr<UserSession> session = UserSession::lookupUserSession(sessionID);
    if (!session)
    {
        KivLogger::error("Can't find mapped user session");
        return;
    }
    if (session->m_role != ROLE_USER)
        return;
    std::string current, previous;
    uint64_t previousTS = 0;
    snapshot(current, previous, previousTS);
    // The part names this sign-in: no other sign-in, earlier or later, of
    // the same user from the same host holds the same cookie.
    const std::string part = createKivNonce().substr(0, kReconnectPartLength);
    const std::string value = generateClientRIDToken(request.clientAddress().toString(), session->m_userName,
                                                     session->m_isServerAdmin, session->m_isOSAuthUser, part, current);
    {
        RecordInUse use;
        ReconnectRecord& record = use.record;
        record.thisRun.push_back(LiveSignIn{sessionID, digestOf(value), cameFrom.empty() ? "" : digestOf(cameFrom)});
        record.thisRunValues.insert(record.thisRun.back().value);
        while (record.thisRun.size() > record.bound)
            dropSignIn(record, record.thisRun.begin());
        use.save();
    }
    // A session that ended meanwhile had its end recorded before this entry
    // was: the entry goes again, so that no ended sign-in stays in the record.
    if (!UserSession::lookupUserSession(sessionID))
        forgetReconnectsOf({sessionID});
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

std::string reconnectRecordPath()
{
    return KivAppPaths::logDir() + "restart-reconnects";
}

void forgetReconnectsOf(const std::vector<std::string>& sessionIDs)
{
    if (sessionIDs.empty())
        return;
    const std::set<std::string> ended(sessionIDs.begin(), sessionIDs.end());
    RecordInUse use;
    ReconnectRecord& record = use.record;
    bool changed = false;
    for (std::size_t i = 0; i < record.thisRun.size();)
    {
        if (ended.count(record.thisRun[i].sessionID) != 0)
        {
            dropSignIn(record, record.thisRun.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
            // dropSignIn may also take out an earlier entry (the one this
            // sign-in came from): look again from the start.
            i = 0;
        }
        else
            ++i;
    }
    if (changed)
        use.save();
}

std::size_t reconnectRecordBound()
{
    ReconnectRecord& record = reconnectRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.bound;
}

void setReconnectRecordBound(std::size_t bound)
{
    ReconnectRecord& record = reconnectRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.bound = bound;
}

void reloadReconnectRecord()
{
    ReconnectRecord& record = reconnectRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.read = false;
    record.previousRun.clear();
    record.thisRun.clear();
    record.thisRunValues.clear();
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
