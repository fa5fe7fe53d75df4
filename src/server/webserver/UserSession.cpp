/*
 * Keeps the web server's sessions in one map from session id to shared session object, guarded by
 * one mutex. Signing in creates an entry and puts its id in a cookie; later requests are matched
 * to the entry through that cookie. An entry leaves by sign-out, expiry, the end of a guest invite
 * or a change of console user, and each way goes through the same erase step, which also ends the
 * CSRF token and tickets. Code that erases declares an EndedSignIns before taking the mutex, so
 * that the reconnect record is written after the mutex is released.
 */
#include "UserSession.h"

#include "CSRFTokens.h"
#include "GuestInvite.h"
#include "KivCommonGlobals.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "OSGroupChecks.h"
#include "OSSession.h"
#include "ResourceTicket.h"
#include "RestartGuids.h"
#include "SameSitePolicy.h"
#include "WebHub.h"
#include "WebServerResponse.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include <deque>
#include <map>
#include <vector>

namespace kiv {

// Guards mapUserSessions and also the end codes, so a removal and its code become visible
// together.
KivMutex UserSession::m_mapUserSessionsMutex;

namespace {

// The shared pointer lets a caller go on using a session it looked up after another thread has
// erased the entry.
std::map<std::string, std::shared_ptr<UserSession>> mapUserSessions;
// Guards the three counters below. It is taken while the map mutex is held, when a session is
// created, so code that holds it must not take the map mutex.
KivMutex s_clientNumberMutex;
int s_currentClientNumber = 1;
int s_brokerConnectCount = 0;
int s_brokerReportInterval = 0;

std::string clientAddress(const Poco::Net::HTTPServerRequest& request)
{
    return request.clientAddress().toString();
}

// Leaves value untouched and returns false when the cookie is missing. The cookie's name depends
// on whether the server uses HTTPS.
bool sessionCookieValue(const Poco::Net::HTTPRequest& request, std::string& value)
{
    Poco::Net::NameValueCollection cookies;
    request.getCookies(cookies);
    const auto it = cookies.find(getCookieName(WebHub::get().useHTTPS()));
    if (it == cookies.end())
        return false;
    value = it->second;
    return true;
}

// Recent ends with a code, guarded by the map mutex: session id to code, and
// the ids in the order they came, so the oldest is dropped first.
std::map<std::string, int> s_endCodes;
std::deque<std::string> s_endCodeOrder;

// The signed-in users' sessions that left the map during one hold of its
// mutex. Declared before the lock, it outlives it: their restart reconnects
// end after the mutex is released, with one write of the record, so that the
// record's lock is never taken inside the map's. An end by an exception
// (a sign-in refused for a full store after a sweep) ends them as well.
class EndedSignIns
{
public:
    EndedSignIns() = default;
    EndedSignIns(const EndedSignIns&) = delete;
    EndedSignIns& operator=(const EndedSignIns&) = delete;
    ~EndedSignIns()
    {
        if (m_sessionIDs.empty())
            return;
        // An exception leaving a destructor would end the process, above all when the destructor
        // runs during another exception, so a failure is only logged.
        try
        {
            forgetReconnectsOf(m_sessionIDs);
        }
        catch (const std::exception& e)
        {
            KivLogger::error(std::string("Can't end the restart reconnects of ended sessions: ") + e.what());
        }
    }

    void add(const UserSession& session)
    {
        // Only a signed-in user's session is given a reconnect cookie.
        if (session.m_role == ROLE_USER)
            m_sessionIDs.push_back(session.m_sessionID);
    }

private:
    // Copies of the ids, because the sessions themselves may be gone when the destructor runs.
    std::vector<std::string> m_sessionIDs;
};

// Caller holds the map mutex; every removal from the map comes here. A
// session leaves the store together with its CSRF token and its WebSocket
// tickets: nothing issued under it opens anything afterwards. Its restart
// reconnect ends when ended lets the mutex go: an ended sign-in never comes
// back, however it ended.
void eraseSession(std::map<std::string, std::shared_ptr<UserSession>>::iterator it, EndedSignIns& ended)
{
    // An entry without a session object has no CSRF token to find, but its tickets are still
    // dropped by the id.
    if (it->second)
    {
        eraseCSRFToken(it->second->m_csrfToken);
        ended.add(*it->second);
    }
    // Uses the key of the entry, so it has to run before the erase that invalidates the iterator.
    dropResourceTicketsOf(it->first);
    mapUserSessions.erase(it);
}

// Caller holds the map mutex.
void keepEndCode(const std::string& sessionID, int code)
{
    // emplace() does not overwrite, so the first code of an id stays. Returning here also keeps
    // the id from being queued twice, which would break the match between map and queue.
    if (code == 0 || !s_endCodes.emplace(sessionID, code).second)
        return;
    s_endCodeOrder.push_back(sessionID);
    while (s_endCodeOrder.size() > UserSession::kMaxEndCodes)
    {
        s_endCodes.erase(s_endCodeOrder.front());
        s_endCodeOrder.pop_front();
    }
}

// Caller holds the map mutex. One pass over the map.
void cleanExpiredLocked(EndedSignIns& ended)
{
    const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
    for (auto it = mapUserSessions.begin(); it != mapUserSessions.end();)
    {
        const std::shared_ptr<UserSession> session = it->second;
        if (session && session->m_expires.load() <= now)
        {
            if (session->m_role != ROLE_BROKER)
                KivLogger::notice("Removed stale session " + session->m_userName + " (" + session->m_clientName + ")");
            // Erasing a map entry invalidates only the iterators to it, so the successor is taken
            // first.
            auto next = std::next(it);
            eraseSession(it, ended);
            it = next;
        }
        else
            ++it;
    }
}

// Caller holds the map mutex, as the map is read without locking. Expiry is not checked, so an
// expired session that has not been swept yet is still returned.
std::shared_ptr<UserSession> sessionOfRequest(const Poco::Net::HTTPServerRequest& request)
{
    std::string id;
    if (!sessionCookieValue(request, id))
    {
        KIV_TRACE("No session ID from " + clientAddress(request));
        return nullptr;
    }
    const auto it = mapUserSessions.find(id);
    return it == mapUserSessions.end() ? nullptr : it->second;
}

} // namespace

// Each construction uses up a client number, since nextClientName() advances a counter.
UserSession::UserSession(const std::string& userName, bool isServerAdmin, bool isOSAuthUser,
                         const std::string& sessionID, const std::string& csrfToken, Poco::Timestamp expires,
                         const Poco::AutoPtr<GuestInvite>& guestInvite, UserRole role)
    : m_userName(userName), m_clientName(nextClientName(role)), m_sessionID(sessionID), m_csrfToken(csrfToken),
      m_guestInvite(guestInvite), m_isServerAdmin(isServerAdmin), m_isOSAuthUser(isOSAuthUser), m_role(role),
      m_expires(expires.epochMicroseconds())
{
}

UserSession::~UserSession() = default;

// Brokers and clients are numbered apart, both from 1. The broker counter holds the number last
// given, the client counter the next one to give.
std::string UserSession::nextClientName(UserRole role)
{
    KivScopedLock lock(&s_clientNumberMutex);
    if (role == ROLE_BROKER)
        return "Broker_" + std::to_string(++s_brokerConnectCount);
    return "Client_" + std::to_string(s_currentClientNumber++);
}

// The exact moment of expiry already counts as expired, the same rule that the sweep uses.
bool UserSession::isExpired() const
{
    return Poco::Timestamp().epochMicroseconds() >= m_expires.load();
}

void UserSession::prolongUserSession(int seconds)
{
    const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
    Poco::Timestamp::TimeVal current = m_expires.load();
    // An expired session is never revived, even by a prolong racing the expiry.
    while (now < current)
    {
        // The new end is counted from now and not added to the old one: with 600 s left, a call
        // with 1800 leaves 1800 s.
        const Poco::Timestamp::TimeVal next = now + static_cast<Poco::Timestamp::TimeVal>(seconds) * 1000000;
        // A failed exchange loads the value another thread stored into current, so the loop tests
        // the expiry again before it retries.
        if (m_expires.compare_exchange_weak(current, next))
            return;
    }
}

// Several conditions must all hold: the feature is switched on, the role is user or guest, guests
// have their own switch on, and the person is an OS user in the wheel group or a server admin.
// Even then the answer depends on whether the server process itself can update the file.
bool UserSession::hasConfigFileAccess() const
{
    if (!s_advancedSettingsEnabled)
        return false;
    if (m_role == ROLE_GUEST)
    {
        if (!s_advancedSettingsGuestAccess)
            return false;
    }
    else if (m_role != ROLE_USER)
        return false;
    if (m_isOSAuthUser && userInKivWheelGroup(m_userName))
        return processCanUpdateConfFile();
    if (m_isServerAdmin)
        return processCanUpdateConfFile();
    return false;
}

// Follows the same steps as hasConfigFileAccess(), but with the log viewer's own two switches and
// the process's right to read the log files.
bool UserSession::hasLogFileAccess() const
{
    if (!s_logViewerEnabled)
        return false;
    if (m_role == ROLE_GUEST)
    {
        if (!s_logViewerGuestAccess)
            return false;
    }
    else if (m_role != ROLE_USER)
        return false;
    if (m_isOSAuthUser && userInKivWheelGroup(m_userName))
        return processCanReadLogFiles();
    if (m_isServerAdmin)
        return processCanReadLogFiles();
    return false;
}

// Stores a new session and returns its id. The cookie is added to the response here, so callers
// must do this before they send the reply. Throws on an empty name, an undefined role or a full
// store, in each case before a cookie is added.
std::string UserSession::createSessionID(const std::string& userName, bool isServerAdmin, bool isOSAuthUser,
                                         Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                         const Poco::AutoPtr<GuestInvite>& guestInvite, UserRole role)
{
    if (userName.empty())
        throw Poco::InvalidArgumentException("Username can't be empty.");
    if (role == ROLE_UNDEFINED)
        throw Poco::InvalidArgumentException("User's role can't be undefined.");

    EndedSignIns ended;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    // The sweep visits the whole map, so it runs here only when the limit is reached; the second
    // check refuses the sign-in if it freed no place.
    if (mapUserSessions.size() >= kMaxSessions)
        cleanExpiredLocked(ended);
    if (mapUserSessions.size() >= kMaxSessions)
        throw Poco::RuntimeException("Too many sessions.  Try again later.");

    const std::string sessionID = createKivNonce();
    const bool https = WebHub::get().useHTTPS();
    Poco::Net::HTTPCookie cookie(getCookieName(https), sessionID);
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    // A negative age makes Poco leave out the expiry, so the browser keeps the cookie for its own
    // session. How long the sign-in lasts is decided by m_expires on the server.
    cookie.setMaxAge(-1);
    cookie.setSecure(https);
    setSameSiteOption(cookie, request);
    response.addCookie(cookie);

    const Poco::Timestamp now;
    const std::string csrfToken = createCSRFToken(sessionID, -1);
    // Timestamps count microseconds: 3600 s become 3,600,000,000, more than a 32-bit int holds,
    // hence the cast before the multiplication.
    const Poco::Timestamp expires(now.epochMicroseconds() +
                                  static_cast<Poco::Timestamp::TimeVal>(s_authDefaultTimeout.get()) * 1000000);
    auto session = std::make_shared<UserSession>(userName, isServerAdmin, isOSAuthUser, sessionID, csrfToken, expires,
                                                 guestInvite, role);
    mapUserSessions[sessionID] = session;

    if (role == ROLE_BROKER)
    {
        KivScopedLock countLock(&s_clientNumberMutex);
        // Keeps broker connections from filling the log. The first one is reported and sets the
        // interval to 12; connection 12 raises it to 24, connection 24 to 36, so a line appears at
        // 1, 12, 24, 36 and so on.
        if (s_brokerConnectCount == 1 ||
            (s_brokerReportInterval != 0 && s_brokerConnectCount % s_brokerReportInterval == 0))
        {
            KIV_DEBUG("Broker connected " + std::to_string(s_brokerConnectCount) + " time(s)");
            s_brokerReportInterval += 12;
        }
    }
    else
    {
        KivLogger::notice("Created " + std::string(https ? "secure " : "") + "session ID for " + userName + " from " +
                          clientAddress(request) + "." + "  Session ID expires " +
                          Poco::DateTimeFormatter::format(expires, "%Y-%m-%d %H:%M:%S UTC") +
                          (isServerAdmin ? ".  User is server admin" : "") + "  (" + session->m_clientName + ")");
    }
    return sessionID;
}

// Returns 0 when the request may go on, 1 when it has no valid session and 2 when the map entry
// holds no session object. With authentication off it returns 0 and leaves session null, so
// callers can't take 0 as proof of a session.
int UserSession::checkSessionCookie(Poco::Net::HTTPServerRequest& request, std::shared_ptr<UserSession>& session)
{
    session.reset();
    if (!authEnabled())
        return 0;
    std::string id;
    if (!sessionCookieValue(request, id))
    {
        KIV_TRACE("No session ID from " + clientAddress(request));
        return 1;
    }
    EndedSignIns ended;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const auto it = mapUserSessions.find(id);
    if (it == mapUserSessions.end())
        return 1;
    const std::shared_ptr<UserSession> found = it->second;
    if (!found)
    {
        KivLogger::error("Session ID without session from " + clientAddress(request));
        return 2;
    }
    // An expired session is erased as soon as it is presented, without waiting for a sweep.
    if (found->isExpired())
    {
        KivLogger::notice("Denied session ID for " + found->m_userName + " from " + clientAddress(request) +
                          ".  Expired");
        eraseSession(it, ended);
        return 1;
    }
    // Server admins pass regardless of the console. For others, when isUserSession() is true, the
    // name must be that of the console user.
    if (found->m_isServerAdmin || !OSSession::isUserSession() || OSSession::isConsoleUser(found->m_userName))
    {
        session = found;
        return 0;
    }
    KivLogger::notice("Denied session ID for " + found->m_userName + " from " + clientAddress(request) + ".  User '" +
                      OSSession::getConsoleUser() + "' is signed in");
    // The session is ended, not just refused for this request, so it does not work again when its
    // user returns to the console.
    eraseSession(it, ended);
    return 1;
}

// Only looks: unlike checkSessionCookie() it neither erases an expired session nor compares the
// console user. With authentication off the answer is true even without a cookie.
bool UserSession::hasLiveSession(const Poco::Net::HTTPRequest& request)
{
    if (!authEnabled())
        return true;
    std::string id;
    if (!sessionCookieValue(request, id))
        return false;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const auto it = mapUserSessions.find(id);
    return it != mapUserSessions.end() && it->second && !it->second->isExpired();
}

// Returns null for an unknown id. Expiry is not checked, so callers that need a live session must
// test it themselves.
std::shared_ptr<UserSession> UserSession::lookupUserSession(const std::string& sessionID)
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const auto it = mapUserSessions.find(sessionID);
    return it == mapUserSessions.end() ? nullptr : it->second;
}

// Returns true when an entry was erased. The request may be null, as it only adds the client's
// address to the log; an endCode of 0 records nothing.
bool UserSession::removeUserSession(const std::string& sessionID, Poco::Net::HTTPServerRequest* request, int endCode)
{
    EndedSignIns ended;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const std::string from = request ? " from " + clientAddress(*request) : std::string();
    const auto it = mapUserSessions.find(sessionID);
    if (it == mapUserSessions.end())
    {
        KivLogger::information("Removed 0 session IDs.  Can't find session ID " + sessionID + from);
        return false;
    }
    // Copied before the erase, which invalidates the iterator.
    const std::string user = it->second ? it->second->m_userName : std::string();
    eraseSession(it, ended);
    // Recorded under the same lock as the erase, so a thread that finds the session gone can
    // already read the code.
    keepEndCode(sessionID, endCode);
    KivLogger::notice("Removed session ID for " + user + from);
    return true;
}

int UserSession::endCodeOf(const std::string& sessionID)
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const auto it = s_endCodes.find(sessionID);
    // 0 can stand for "no code" because keepEndCode() does not store it. Old ids also give 0 once
    // newer ones have pushed them out.
    return it == s_endCodes.end() ? 0 : it->second;
}

void UserSession::removeGuestSessionID(const Poco::AutoPtr<GuestInvite>& invite)
{
    EndedSignIns ended;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    for (auto it = mapUserSessions.begin(); it != mapUserSessions.end(); ++it)
    {
        // Compares the identity of the invite object, not its contents. A null invite is ruled out
        // because it would match any session that has none.
        if (it->second && !invite.isNull() && it->second->m_guestInvite.get() == invite.get())
        {
            const std::string user = it->second->m_userName;
            eraseSession(it, ended);
            KivLogger::notice("Removed session ID for guest " + user);
            // Stops at the first match; the loop could not go on anyway, since its iterator was
            // just erased.
            return;
        }
    }
}

void UserSession::cleanUserSessions()
{
    EndedSignIns ended;
    KivScopedLock lock(&m_mapUserSessionsMutex);
    cleanExpiredLocked(ended);
}

void UserSession::removeSessionCookie(const std::string& cookieName, Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::HTTPCookie cookie(cookieName, "");
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    // Max-Age 0 makes the browser drop the cookie. Browsers find the cookie by name and path among
    // other things, so the path has to be the one used when it was set.
    cookie.setMaxAge(0);
    setSameSiteOption(cookie, request);
    cookie.setSecure(WebHub::get().useHTTPS());
    response.addCookie(cookie);
}

bool UserSession::setMainPageLoadTimestamp(Poco::Net::HTTPServerRequest& request)
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const std::shared_ptr<UserSession> session = sessionOfRequest(request);
    if (!session)
        return false;
    const uint64_t now = getTickCount();
    session->m_mainPageLoadTime = now;
    session->m_lastPageLoadTime = now;
    // Zero marks the data WebSocket as not yet opened, so that the page loads that follow are
    // timed again.
    session->m_dataWSLoadTime = 0;
    return true;
}

bool UserSession::setLastPageLoadTimestamp(Poco::Net::HTTPServerRequest& request)
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const std::shared_ptr<UserSession> session = sessionOfRequest(request);
    if (!session)
        return false;
    // Once the data WebSocket has opened, later requests no longer move the time, until the main
    // page is loaded anew.
    if (session->m_dataWSLoadTime.load() == 0)
        session->m_lastPageLoadTime = getTickCount();
    return true;
}

bool UserSession::setDataWSLoadTimestamp(Poco::Net::HTTPServerRequest& request)
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    const std::shared_ptr<UserSession> session = sessionOfRequest(request);
    if (!session)
        return false;
    session->m_dataWSLoadTime = getTickCount();
    // Signed values let a difference come out negative instead of wrapping. With the main page at
    // 1000, the last page at 1400 and the socket at 1900, the log says 400 ms loading and 900 ms
    // setup.
    const long long mainTime = static_cast<long long>(session->m_mainPageLoadTime.load());
    KIV_DEBUG("Page loading " + std::to_string(static_cast<long long>(session->m_lastPageLoadTime.load()) - mainTime) +
              " ms, setup " + std::to_string(static_cast<long long>(session->m_dataWSLoadTime.load()) - mainTime) +
              " ms");
    return true;
}

// Counts broker sessions too, and expired ones that have not been removed yet.
std::size_t UserSession::sessionCount()
{
    KivScopedLock lock(&m_mapUserSessionsMutex);
    return mapUserSessions.size();
}

} // namespace kiv
