#pragma once
// Web sessions: one signed-in browser each, kept in a process-wide map keyed
// by the session id that the session cookie carries. However a session
// leaves the map (a sign-out, expiry found by a lookup or by the sweep, a
// console-user change, a failed sign-in), its restart reconnect ends with it.

#include "GuestInvite.h"
#include "KivMutex.h"

#include <Poco/AutoPtr.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
namespace Net {
class HTTPRequest;
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace kiv {

/// Role of a web session (stored as an int).
enum UserRole : int
{
    ROLE_UNDEFINED = 0, ///< no role; createSessionID refuses it
    ROLE_BROKER = 1,    ///< the broker account; client name "Broker_<n>"
    ROLE_GUEST = 2,     ///< a guest signed in by invitation
    ROLE_USER = 3,      ///< a signed-in user (password, token, OAuth2, reconnect)
};

/// One browser's web session. The strings, flags and role are fixed at
/// creation and read without a lock; the expiry, load times, connect count
/// and socket flags are atomics that any thread may touch. Sessions are
/// shared: a holder keeps a removed session valid until it lets go.
class UserSession
{
public:
    UserSession(const std::string& userName, bool isServerAdmin, bool isOSAuthUser, const std::string& sessionID,
                const std::string& csrfToken, Poco::Timestamp expires, const Poco::AutoPtr<GuestInvite>& guestInvite,
                UserRole role);
    ~UserSession();
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    /// Client connections made with this session (the client connection counts).
    std::atomic<int> m_connectCount{0};
    const std::string m_userName;
    /// "Client_<n>" or "Broker_<n>", unique within the process.
    const std::string m_clientName;
    const std::string m_sessionID;
    const std::string m_csrfToken;
    /// The invitation of a guest session (one counted reference), else null.
    Poco::AutoPtr<GuestInvite> m_guestInvite; ///< set at creation, never changed
    std::atomic<bool> m_ctrlSocketOpened{false};
    std::atomic<bool> m_videoSocketOpened{false};
    std::atomic<bool> m_audioSocketOpened{false};
    std::atomic<bool> m_nativeCtrlSocketOpened{false};
    const bool m_isServerAdmin;
    const bool m_isOSAuthUser;
    const UserRole m_role;
    /// Poco::Timestamp value (microseconds, UTC); valid while now is before it.
    std::atomic<Poco::Timestamp::TimeVal> m_expires;
    /// getTickCount() values in ms; 0 means none.
    std::atomic<uint64_t> m_mainPageLoadTime{0};
    std::atomic<uint64_t> m_lastPageLoadTime{0};
    std::atomic<uint64_t> m_dataWSLoadTime{0};

    /// True when now is at or after the expiry.
    bool isExpired() const;
    /// Moves the expiry to now + seconds unless the session has expired already.
    void prolongUserSession(int seconds);
    /// Whether this session's user may change the server configuration.
    bool hasConfigFileAccess() const;
    /// Whether this session's user may read the server and service log files.
    bool hasLogFileAccess() const;

    /// Creates and stores a session for a successful sign-in, adds the session
    /// cookie to the response and returns the new id. Throws
    /// Poco::InvalidArgumentException for an empty user name ("Username can't
    /// be empty.") or ROLE_UNDEFINED ("User's role can't be undefined."), and
    /// Poco::RuntimeException when the session store is full of live sessions.
    static std::string createSessionID(const std::string& userName, bool isServerAdmin, bool isOSAuthUser,
                                       Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                       const Poco::AutoPtr<GuestInvite>& guestInvite, UserRole role);
    /// 0: valid session (set in session; also 0 with no session when web sign-in
    /// is off); 1: no cookie, unknown, expired or refused for console
    /// ownership; 2: inconsistent map entry (logged as an error).
    static int checkSessionCookie(Poco::Net::HTTPServerRequest& request, std::shared_ptr<UserSession>& session);
    /// Whether the request's session cookie names a session that has not
    /// expired (always, with web sign-in off); no console test, no log,
    /// nothing removed. For a request whose body is not read yet.
    static bool hasLiveSession(const Poco::Net::HTTPRequest& request);
    /// Plain lookup: no expiry or console test, no log.
    static std::shared_ptr<UserSession> lookupUserSession(const std::string& sessionID);
    /// Removes the session; request (may be null) only adds the client address
    /// to the log line. A non-zero endCode is the user message the session's
    /// clients get for this end (212 for a sign-out); it is kept for
    /// endCodeOf.
    static bool removeUserSession(const std::string& sessionID, Poco::Net::HTTPServerRequest* request = nullptr,
                                  int endCode = 0);
    /// The end code given when the session was removed lately, 0 when it was
    /// removed without one, long ago, or not at all. A socket that was on its
    /// way in when its session ended is told this code.
    static int endCodeOf(const std::string& sessionID);
    /// Removes the first session (in key order) that carries this invitation.
    static void removeGuestSessionID(const Poco::AutoPtr<GuestInvite>& invite);
    /// Removes every expired session in one pass.
    static void cleanUserSessions();
    /// Adds an expired, empty cookie of that name to the response.
    static void removeSessionCookie(const std::string& cookieName, Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response);
    static bool setMainPageLoadTimestamp(Poco::Net::HTTPServerRequest& request);
    static bool setLastPageLoadTimestamp(Poco::Net::HTTPServerRequest& request);
    static bool setDataWSLoadTimestamp(Poco::Net::HTTPServerRequest& request);

    /// Guards the session map and the end codes. Taken before the CSRF
    /// store's, the ticket store's and the client-number mutex, never while
    /// holding another lock. The reconnect record's lock is never taken while
    /// it is held: the reconnects of removed sessions end after it is released.
    static KivMutex m_mapUserSessionsMutex;

    /// Number of sessions in the map (diagnosis and tests).
    static std::size_t sessionCount();
    /// Most sessions kept at once; a sign-in beyond it is refused unless
    /// cleaning frees a place.
    static constexpr std::size_t kMaxSessions = 4096;
    /// Most end codes kept for endCodeOf; the oldest goes first.
    static constexpr std::size_t kMaxEndCodes = 1024;

private:
    static std::string nextClientName(UserRole role);
};

} // namespace kiv
