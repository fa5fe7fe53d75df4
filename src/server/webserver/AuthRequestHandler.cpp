/*
 * Signs users in from a posted form and limits how often one client address may fail. A request
 * passes the method and CSRF checks, then a SignInAttempt is carried through beginAttempt, either
 * checkBroker or checkAccounts, and completeSignIn, each step adding what it found or throwing to
 * end the attempt. handleRequest turns the exceptions into the user's answer. The failure counts
 * live in a table shared by the handler threads and guarded by one mutex; the lock must be tested
 * before a password is checked, and a failure counted after.
 */
#include "AuthRequestHandler.h"

#include "KivAuth.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "OSGroupChecks.h"
#include "RestartGuids.h"
#include "SignInReplies.h"
#include "UserSession.h"
#include "WebExceptions.h"
#include "WebFrontServer.h"
#include "WebRequestChecks.h"
#include "WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kiv {

namespace {

// What is remembered about one client address. Times are microseconds since the epoch, and a
// retryTime of zero means the address was never locked.
struct SignInRecord
{
    // Failures since the last success. The end of a lock does not clear it; a success or the
    // removal of the record does.
    int fails = 0;
    Poco::Timestamp::TimeVal retryTime = 0;
    Poco::Timestamp::TimeVal lastChange = 0;
    /// Sign-in attempts since the last success, refused ones included.
    int attempts = 0;
};

using Stamp = std::pair<Poco::Timestamp::TimeVal, std::string>;

// One mutex for the whole table, held only for one access, never across a
// back-end call. Every record sits in exactly one of the two indexes: the
// unlocked ones by last change, the (possibly) locked ones by the end of the
// lock, so that cleaning and bounding take from the front of an index.
std::mutex s_signInMutex;
std::map<std::string, SignInRecord> s_signInRecords;
std::set<Stamp> s_unlockedByChange;
std::set<Stamp> s_lockedByRetry;

// One hour in microseconds, the unit of the timestamps it is added to.
constexpr Poco::Timestamp::TimeVal kRecordIdleUs = 3600LL * 1000000;

std::atomic<bool> s_warnedMissingShadowPassword{false};
std::atomic<bool> s_warnedMissingUserName{false};
std::atomic<bool> s_warnedMissingBrokerPassword{false};
std::atomic<bool> s_warnedMissingBrokerName{false};

Poco::Timestamp::TimeVal nowUs()
{
    return Poco::Timestamp().epochMicroseconds();
}

// Caller holds the mutex. Takes the record out of whichever index holds it, so it must run while
// retryTime and lastChange are still the values the record was indexed with. It tries the locked
// index first instead of comparing times, because a lock that has run out may not have been moved
// yet.
void unindexLocked(const std::string& key, const SignInRecord& record)
{
    if (!s_lockedByRetry.erase(Stamp(record.retryTime, key)))
        s_unlockedByChange.erase(Stamp(record.lastChange, key));
}

// Caller holds the mutex. Counterpart of unindexLocked: files the record under its present times,
// so it has to follow each change to them.
void indexLocked(const std::string& key, const SignInRecord& record, Poco::Timestamp::TimeVal now)
{
    if (record.retryTime > now)
        s_lockedByRetry.emplace(record.retryTime, key);
    else
        s_unlockedByChange.emplace(record.lastChange, key);
}

// Caller holds the mutex. Locks that have run out move to the unlocked index.
void releaseEndedLocksLocked(Poco::Timestamp::TimeVal now)
{
    while (!s_lockedByRetry.empty() && s_lockedByRetry.begin()->first <= now)
    {
        // Copied, not referenced: the next line destroys the set element that holds the string.
        const std::string key = s_lockedByRetry.begin()->second;
        s_lockedByRetry.erase(s_lockedByRetry.begin());
        s_unlockedByChange.emplace(s_signInRecords[key].lastChange, key);
    }
}

// Caller holds the mutex. A record expires when its lock is over and it has
// not changed for an hour (or for the fail delay, when that is longer).
void dropExpiredLocked(Poco::Timestamp::TimeVal now)
{
    // With a fail delay of 7200 seconds the idle time is two hours instead of one. A shorter idle
    // time than the delay would let a record's failures be forgotten sooner than a lock lasts.
    const Poco::Timestamp::TimeVal idle = std::max<Poco::Timestamp::TimeVal>(
        kRecordIdleUs, static_cast<Poco::Timestamp::TimeVal>(s_failDelaySec.get()) * 1000000);
    // Must come first, since the loop below looks only at the unlocked index and would miss
    // records whose lock is over.
    releaseEndedLocksLocked(now);
    while (!s_unlockedByChange.empty() && s_unlockedByChange.begin()->first + idle <= now)
    {
        s_signInRecords.erase(s_unlockedByChange.begin()->second);
        s_unlockedByChange.erase(s_unlockedByChange.begin());
    }
}

// Caller holds the mutex. Runs change on the key's record (made when
// missing) and keeps the indexes and the bound.
template <typename Change>
SignInRecord changeLocked(const std::string& key, Change change)
{
    // Read once, so that the bound, the change and the indexing agree on which locks are over.
    const Poco::Timestamp::TimeVal now = nowUs();
    auto it = s_signInRecords.find(key);
    if (it == s_signInRecords.end())
    {
        // Only a new key can make the table grow, so an address already known never pushes another
        // one out.
        if (s_signInRecords.size() >= AuthRequestHandler::kMaxSignInRecords)
        {
            dropExpiredLocked(now);
            // Still full: the record that changed longest ago and is not
            // locked goes; locked ones only when no other is left.
            while (s_signInRecords.size() >= AuthRequestHandler::kMaxSignInRecords)
            {
                // The chosen index can't be empty here: the table is full, and each record in it
                // sits in one of the two.
                std::set<Stamp>& from = s_unlockedByChange.empty() ? s_lockedByRetry : s_unlockedByChange;
                s_signInRecords.erase(from.begin()->second);
                from.erase(from.begin());
            }
        }
        // The new record is in neither index until indexLocked runs below. A change that throws
        // would leave it, or an existing record just taken out, without an index entry, and
        // cleaning could no longer find it.
        it = s_signInRecords.emplace(key, SignInRecord()).first;
        it->second.lastChange = now;
    }
    else
        unindexLocked(key, it->second);
    // May alter both times freely, because the old index entry is gone and the new one is made
    // afterwards.
    change(it->second, now);
    indexLocked(key, it->second, now);
    // Returned as a copy, so a caller can use it without holding a reference into the table.
    return it->second;
}

std::string delayText()
{
    return std::to_string(s_failDelaySec.get());
}

// The exchange returns the old value, so one caller logs even when several sign-ins run at once.
// This matters because initialize runs for each sign-in and would otherwise repeat the line each
// time.
void warnOnce(std::atomic<bool>& flag, const std::string& setKey, const std::string& missingKey)
{
    if (!flag.exchange(true))
        KivLogger::information("Ignoring configuration file credentials.  A value for " + setKey +
                               " is set without a value for " + missingKey);
}

// Debug (AUTH) and trace (AUTH) lines.
void authDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_AUTH, text);
}

void authTrace(const std::string& text)
{
    KIV_COMP_TRACE(KIV_COMP_AUTH, text);
}

// A wrong password's refusal waits the delay PAM asked for, so that one
// connection guesses no faster than PAM allows; under the web front the
// reply waits there, holding neither a handler nor a PAM check thread.
void delayRefusal(std::chrono::microseconds delay)
{
    if (delay.count() <= 0)
        return;
    // False means the reply could not be handed over to wait elsewhere, so this thread sleeps for
    // the delay itself.
    if (!WebFrontServer::delayReply(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(delay.count()))))
        std::this_thread::sleep_for(delay);
}

// For misses against the configuration file. With OS sign-in on, these go only to the trace, since
// the OS check has log lines of its own; with it off, they are notices.
void noticeOrTrace(const std::string& text)
{
    if (!s_osAuthenticationEnabled)
        KivLogger::notice(text);
    else
        authTrace(text);
}

} // namespace

// Leaves out the port: a client gets a new one with nearly each connection, and failures would
// otherwise never add up under one key. Log lines use the full address with the port.
std::string AuthRequestHandler::signInAddressKey(const Poco::Net::HTTPServerRequest& request)
{
    return request.clientAddress().host().toString();
}

// Only reads: it makes no record for an unknown address, and a lock that is over counts as open
// even before its record has moved to the other index.
bool AuthRequestHandler::signInLocked(const std::string& key)
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    auto it = s_signInRecords.find(key);
    return it != s_signInRecords.end() && it->second.retryTime > nowUs();
}

// Returns true when this failure locks the address. With s_failAttempts at 3, failures one to
// three return false and the fourth returns true. Because the count survives the lock, the next
// failure after it locks again at once, until a success resets the count or the record is dropped.
bool AuthRequestHandler::countSignInFailure(const std::string& key)
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    bool locked = false;
    changeLocked(key, [&](SignInRecord& record, Poco::Timestamp::TimeVal now) {
        record.lastChange = now;
        ++record.fails;
        if (record.fails > s_failAttempts.get())
        {
            // Seconds to microseconds: a delay of 30 sets the end of the lock 30,000,000 after
            // now. The cast comes before the multiplication so that it is done in 64 bits.
            record.retryTime = now + static_cast<Poco::Timestamp::TimeVal>(s_failDelaySec.get()) * 1000000;
            locked = true;
        }
    });
    return locked;
}

// Clears both counts but leaves retryTime alone, so a lock set meanwhile by a parallel attempt
// from the same address still runs its course.
void AuthRequestHandler::resetSignInFailures(const std::string& key)
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    changeLocked(key, [](SignInRecord& record, Poco::Timestamp::TimeVal now) {
        record.fails = 0;
        record.attempts = 0;
        record.lastChange = now;
    });
}

// Returns the attempts made before this one, so the first gives 0, and optionally the failures so
// far. Both come from the same locked access and therefore belong together.
int AuthRequestHandler::countSignInAttempt(const std::string& key, int* failures)
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    const SignInRecord record = changeLocked(key, [](SignInRecord& changed, Poco::Timestamp::TimeVal now) {
        ++changed.attempts;
        changed.lastChange = now;
    });
    if (failures != nullptr)
        *failures = record.fails;
    return record.attempts - 1;
}

// Drops expired records on request. Apart from this, they are dropped only when a new address
// meets a full table.
void AuthRequestHandler::cleanSignInRecords()
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    dropExpiredLocked(nowUs());
}

std::size_t AuthRequestHandler::signInRecordCount()
{
    std::lock_guard<std::mutex> lock(s_signInMutex);
    return s_signInRecords.size();
}

// Rereads the sign-in settings and warns about half-set credentials. handleRequest calls it before
// each attempt, so the checks that follow work with the reloaded values.
void AuthRequestHandler::initialize()
{
    KivAuth::reloadAuthConfig();
    const bool userSet = KivAuth::s_authUserName.inConfigSet();
    const bool shadowSet = KivAuth::s_authShadowPassword.inConfigSet();
    if (userSet && !shadowSet)
        warnOnce(s_warnedMissingShadowPassword, "Server.Auth.Username", "Server.Auth.ShadowPassword");
    // A user name can be in effect without being in the configuration, so a lone password is
    // reported only when the name is really empty. The broker pair below follows the same rule.
    if (shadowSet && !userSet && KivAuth::s_authUserName.get().empty())
        warnOnce(s_warnedMissingUserName, "Server.Auth.ShadowPassword", "Server.Auth.Username");
    const bool brokerSet = KivAuth::s_brokerUserName.inConfigSet();
    const bool brokerShadowSet = KivAuth::s_brokerShadowPassword.inConfigSet();
    if (brokerSet && !brokerShadowSet)
        warnOnce(s_warnedMissingBrokerPassword, "Server.Broker.Username", "Server.Broker.ShadowPassword");
    if (brokerShadowSet && !brokerSet && KivAuth::s_brokerUserName.get().empty())
        warnOnce(s_warnedMissingBrokerName, "Server.Broker.ShadowPassword", "Server.Broker.Username");
}

// The same limits as testConfigFileCredentialConstraints, as an answer instead of an exception,
// for deciding configFirst. Change the two together.
bool AuthRequestHandler::meetsConfigFileCredentialConstraints(const std::string& userName, const std::string& password)
{
    return !userName.empty() && userName.size() < 256 && password.size() < 256;
}

// Accepts names of 1 to 255 characters and passwords of up to 255; 256 throws. The lengths are
// bytes of the string, so non-ASCII characters in UTF-8 count more than once.
void AuthRequestHandler::testConfigFileCredentialConstraints(std::string userName, std::string password)
{
    if (userName.empty())
        throw Poco::InvalidArgumentException("Username can't be empty.");
    if (userName.size() >= 256)
        throw Poco::InvalidArgumentException("Username must have fewer than 256 characters.");
    if (password.size() >= 256)
        throw Poco::InvalidArgumentException("Password must have fewer than 256 characters.");
}

// One sign-in from the form to the answer: who asks, from where, and what
// the checks found so far.
struct SignInAttempt
{
    // Client address with port, for log lines only.
    std::string address;
    /// The retry-lock key of the address.
    std::string key;
    std::string user;
    std::string password;
    KivAuth::OSCheckTicket ticket;
    // Starts true and is cleared only by a check that accepted, so a result no branch handles ends
    // as a refusal.
    bool failed = true;
    UserRole role = ROLE_USER;
    bool serverAdmin = false;
    bool osAccount = false;
    // Set when an OS, configuration-file or TesselAuth check accepts. It allows the sign-in
    // program and the session restart ID, both of which a broker sign-in does without.
    bool prolog = false;
    // Changes only the wording of the final refusal; later checks may still accept the user.
    bool anotherUser = false;
    std::string runAs;
    std::string message;
};

void AuthRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Read before the checks because the CSRF test takes the form.
    Poco::Net::HTMLForm form(request, request.stream());
    if (!checkHTTPMethod(request, response, {"POST"}))
        return;
    if (!checkCSRFToken(request, response, form))
        return;

    const std::string address = request.clientAddress().toString();
    // Declared outside the try block so that the denial handler can still read the delay in its
    // ticket.
    SignInAttempt attempt;
    try
    {
        initialize();
        attempt.address = address;
        beginAttempt(request, form, attempt);
        // Needs the trimmed name from beginAttempt. A broker name goes to the broker check alone
        // and is not tried as an OS account or configuration-file user.
        if (KivAuth::isBrokerUserName(attempt.user))
            checkBroker(attempt);
        else
            checkAccounts(attempt);
        completeSignIn(request, response, attempt);
    }
    catch (const AuthenticationDeniedException& e)
    {
        // Taken from the form again, not from attempt.user, which is still empty when beginAttempt
        // throws for a locked address.
        const std::string user = form.has("inputUsername") ? trimAsciiSpace(form.get("inputUsername")) : "";
        KivLogger::notice(e.displayText() + " for " + user + " from " + address);
        // Waits before the answer is sent, since a delay after it would not slow the client down.
        delayRefusal(attempt.ticket.failDelay);
        sendSignInError(response, e.message());
    }
    catch (const BrokerAccessDeniedException& e)
    {
        sendSignInError(response, e.message());
    }
    catch (const Poco::Exception& e)
    {
        // Configuration and service errors that are Poco exceptions arrive here: they are logged
        // as errors, not as denials, and wait no delay.
        KivLogger::error(e.displayText() + " from " + address);
        sendSignInError(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string(e.what()) + " from " + address);
        sendSignInError(response, e.what());
    }
}

void AuthRequestHandler::beginAttempt(const Poco::Net::HTTPServerRequest& request, const Poco::Net::HTMLForm& form,
                                      SignInAttempt& attempt)
{
    if (!form.has("inputUsername") || !form.has("inputPassword"))
        throw Poco::InvalidArgumentException("inputUsername and inputPassword are required");
    attempt.key = signInAddressKey(request);
    // A locked address is turned away before its attempt is counted or any password checked.
    // Retrying during a lock therefore neither prolongs it nor adds to the counts.
    if (signInLocked(attempt.key))
        throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");
    // The address's failures, then how often it tried, order it in the
    // OS-account check queue, so that a storm from many addresses cannot
    // shut out one without failures, however often it was turned away.
    attempt.ticket.attempts = countSignInAttempt(attempt.key, &attempt.ticket.failures);
    // The key without the port, so checks from several connections of one client are recognised as
    // one address.
    attempt.ticket.address = attempt.key;
    if (form.has("inputVerificationCode"))
        throw AuthenticationDeniedException("Code verification not implemented");
    attempt.user = trimAsciiSpace(form.get("inputUsername"));
    attempt.password = form.get("inputPassword");
}

// Returns only on acceptance; each other outcome throws.
void AuthRequestHandler::checkBroker(SignInAttempt& attempt)
{
    const std::string& user = attempt.user;
    const std::string& address = attempt.address;
    // Both broker settings are needed. With either missing, the attempt ends before the password
    // is looked at.
    if (!KivAuth::s_brokerUserName.inConfigSet() || !KivAuth::s_brokerShadowPassword.inConfigSet())
        throw BrokerAccessDeniedException("Broker access denied");
    testConfigFileCredentialConstraints(user, attempt.password);
    const KivAuthCode code = KivAuth::checkBrokerCredentals(user, attempt.password, attempt.runAs);
    if (code == AUTH_ACCEPTED)
    {
        authTrace("Accepted config file broker authentication password for " + user + " from " + address);
        // prolog, serverAdmin and osAccount keep their false values, so completeSignIn makes a
        // plain broker session.
        attempt.failed = false;
        attempt.role = ROLE_BROKER;
        return;
    }
    if (code == AUTH_DENIED)
        noticeOrTrace("Denied config file broker authentication password for " + user + " from " + address);
    else if (code == AUTH_UNKNOWN_USER)
        noticeOrTrace("Unknown config file broker authentication username " + user + " from " + address);
    else if (code == AUTH_CONFIG_ERROR)
    {
        // With OS sign-in off, a malformed password setting is reported as a configuration error
        // and not counted as a failure. With it on, the cause goes to the trace and the attempt is
        // counted and refused like a wrong password.
        if (!s_osAuthenticationEnabled)
            throw ServerConfigException("Server.Broker.ShadowPassword requires format: $6$<salt>$<hashed password>$");
        authTrace("Server.Broker.ShadowPassword requires format: $6$<salt>$<hashed password>$");
    }
    else
        KivLogger::error("Unhandled KivAuthCode at line 1");
    // Failed broker sign-ins count toward the address's lock too.
    if (countSignInFailure(attempt.key))
        throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");
    throw BrokerAccessDeniedException("Broker access denied");
}

// Tries the OS account, then the configuration-file user, then TesselAuth, and stops at the first
// that accepts. If none does it returns with failed still true, and completeSignIn counts one
// failure for the whole attempt, not one per check.
void AuthRequestHandler::checkAccounts(SignInAttempt& attempt)
{
    const std::string& user = attempt.user;
    const std::string& address = attempt.address;
    KivAuth::OSCheckTicket& ticket = attempt.ticket;
    authDebug("Checking OS credentials for '" + user + "' from " + address);
    std::string hostName;
    std::string consoleUser;
    KivAuthCode osCode = AUTH_DENIED;
    // Both settings must be present, or the configuration-file user is neither offered to the OS
    // check nor tried after it.
    const bool configUserSet = KivAuth::s_authUserName.inConfigSet() && KivAuth::s_authShadowPassword.inConfigSet();
    // A name that is both an OS account and the configuration-file
    // user keeps the OS account first.
    ticket.configFirst =
        configUserSet && meetsConfigFileCredentialConstraints(user, attempt.password) && !isOSAccount(user);
    try
    {
        osCode = KivAuth::checkOSCredentials(user, attempt.password, hostName, consoleUser, &ticket);
    }
    catch (const AuthenticationDeniedException&)
    {
        // Turned away by the full check queue while another check of
        // this address was in it: the address crowds the queue itself,
        // so the attempt counts toward its lock. One turned away
        // because of other addresses' checks does not.
        if (ticket.crowded && countSignInFailure(attempt.key))
            throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");
        // By here a crowded attempt has been counted without reaching the lock, and one that was
        // not crowded has not been counted. The original exception keeps its own message for the
        // user.
        throw;
    }
    if (osCode == AUTH_ACCEPTED)
    {
        KivLogger::notice("Accepted OS credentials for " + user + " from " + address);
        attempt.failed = false;
        attempt.osAccount = true;
        attempt.prolog = true;
        return;
    }
    // When the configuration-file user accepted first, PAM was
    // not asked and there is no OS answer to log.
    if (ticket.configChecked && ticket.configCode == AUTH_ACCEPTED)
        authDebug("Accepted before the OS check: " + user + " is no OS account");
    else if (osCode == AUTH_DENIED)
        KivLogger::notice("Denied OS credentials for " + user + " from " + address);
    else if (osCode == AUTH_OTHER_USER)
    {
        KivLogger::notice("Denied OS credentials to " + user + ".  Another username is signed in.");
        attempt.anotherUser = true;
    }
    else if (osCode != AUTH_DISABLED)
        KivLogger::warning("Unhandled error during checkOSCredentials()");

    // Placed after the OS check so that the length limits do not bind OS accounts: a 256-character
    // password can still be accepted above, but ends the attempt here.
    testConfigFileCredentialConstraints(user, attempt.password);
    if (configUserSet)
        checkConfigFileUser(attempt);
    if (attempt.failed && KivAuth::s_authTesselAuthURL.inConfigSet())
        checkTesselAuth(attempt);
}

// Uses the answer the OS check may already have left in the ticket, run-as name included, so that
// the same password is not checked twice.
void AuthRequestHandler::checkConfigFileUser(SignInAttempt& attempt)
{
    const std::string& user = attempt.user;
    const std::string& address = attempt.address;
    KivAuthCode code = attempt.ticket.configCode;
    if (attempt.ticket.configChecked)
        attempt.runAs = attempt.ticket.configRunAs;
    else
        code = KivAuth::checkConfigCredentials(user, attempt.password, attempt.runAs);
    if (code == AUTH_ACCEPTED)
    {
        KivLogger::notice("Accepted config file authentication password for " + user + " from " + address);
        attempt.failed = false;
        // An OS account does not get this flag; it goes into the session made by completeSignIn.
        attempt.serverAdmin = true;
        attempt.prolog = true;
    }
    else if (code == AUTH_DENIED)
        noticeOrTrace("Denied config file authentication password for " + user + " from " + address);
    else if (code == AUTH_UNKNOWN_USER)
        noticeOrTrace("Unknown config file authentication username " + user + " from " + address);
    else if (code == AUTH_CONFIG_ERROR)
    {
        // Throwing here also keeps TesselAuth from being asked. With OS sign-in on, the error is
        // only traced, failed stays true and TesselAuth may still accept.
        if (!s_osAuthenticationEnabled)
            throw ServerConfigException("Server.Auth.ShadowPassword requires format: $6$<salt>$<hashed password>$");
        KIV_TRACE("Server.Auth.ShadowPassword requires format: $6$<salt>$<hashed password>$");
    }
    else if (code == AUTH_SERVICE_ERROR)
        KivLogger::warning("Unhandled error during checkConfigCredentials()");
    else
        KivLogger::error("Unhandled KivAuthCode at line 2");
}

// Called only while failed is true, so a password accepted by an earlier check is not sent to the
// service. Configuration and service errors throw past completeSignIn, so an outage does not count
// toward the address's lock. A denial's message goes to the log, while the user gets the general
// refusal.
void AuthRequestHandler::checkTesselAuth(SignInAttempt& attempt)
{
    const KivAuthCode code =
        KivAuth::checkTesselAuthCredentials(attempt.user, attempt.password, attempt.runAs, attempt.message);
    if (code == AUTH_ACCEPTED)
    {
        KivLogger::notice("Accepted TesselAuth password for " + attempt.user + " from " + attempt.address);
        attempt.failed = false;
        attempt.serverAdmin = true;
        attempt.prolog = true;
    }
    else if (code == AUTH_DENIED)
        KivLogger::notice(attempt.message + " from " + attempt.address);
    else if (code == AUTH_CONFIG_ERROR)
        throw ServerConfigException(attempt.message);
    else if (code == AUTH_SERVICE_ERROR)
        throw TesselAuthException(attempt.message);
    else
        KivLogger::error("Unhandled KivAuthCode at line 3");
}

// Turns the result of the checks into a counted refusal or a session. The order matters: the
// counts are settled first, and the sign-in program runs before a session exists, so that its
// denial leaves none behind.
void AuthRequestHandler::completeSignIn(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                        SignInAttempt& attempt)
{
    if (attempt.failed)
    {
        // Counted before the wording is chosen, so the failure that starts the lock already tells
        // the user how long to wait.
        if (countSignInFailure(attempt.key))
            throw AuthenticationDeniedException("Too many attempts.  Try again in " + delayText() + " seconds");
        if (attempt.anotherUser)
            throw AuthenticationDeniedException("Can't sign in.  Another username is signed in.");
        throw AuthenticationDeniedException("Incorrect username or password");
    }
    // The password has been accepted by now, so a denial from the sign-in program below is not
    // held against the address.
    resetSignInFailures(attempt.key);

    if (attempt.prolog && KivAuth::s_authOnSignIn.inConfigSet())
    {
        // AUTH_DENIED and AUTH_CONFIG_ERROR end the sign-in; the remaining codes are only logged.
        const KivAuthCode code = KivAuth::runAuthProlog(attempt.runAs, attempt.message);
        if (code == AUTH_ACCEPTED)
            authDebug("Successfully ran AuthProlog for " + attempt.user + " as " + attempt.runAs);
        else if (code == AUTH_DENIED)
            throw AuthenticationDeniedException(attempt.message);
        else if (code == AUTH_CONFIG_ERROR)
            throw ServerConfigException(attempt.message);
        else if (code == AUTH_SERVICE_ERROR)
            KivLogger::warning("Unhandled error during runAuthProlog()");
        else
            KivLogger::error("Unhandled KivAuthCode at line 4");
    }

    if (s_twoFactorAuthenticationEnabled)
        throw TwoFactorAuthenticationException("Enter your Verification Code");

    // Takes the response, as does the restart ID below, so both must run before sendSignInSuccess
    // sends it.
    const std::string sessionID = UserSession::createSessionID(attempt.user, attempt.serverAdmin, attempt.osAccount,
                                                               request, response, nullptr, attempt.role);
    if (s_bSessionMigrationEnabled && attempt.prolog)
        createSessionRestartID(sessionID, request, response);
    sendSignInSuccess(response);
}

} // namespace kiv
