/*
 * Keeps tokens and per-key creation counts in maps, each paired with a time-ordered set that must
 * change in step with it. A creation passes the rate check first, then makes room, then is stored;
 * a refused one never reaches the token store. Checking leaves a token in place, while consuming
 * or erasing takes it out. The helpers in the unnamed namespace take no lock themselves and rely
 * on the public functions holding the mutex.
 */
#include "CSRFTokens.h"

#include "KivLogger.h"
#include "KivMutex.h"
#include "KivSystemHelpers.h"

#include <Poco/Timestamp.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace kiv {

ConfigIntValue s_iMaxCSRFTokens("Server.Security.MaxCSRFTokens", 100000, 100, 10000000, 6, 0);

namespace {

using TimeVal = Poco::Timestamp::TimeVal;

// All under s_mapCSRFTokenMutex. Each map has an index ordered by time, so
// that cleaning and bounding take the oldest entries from its front instead
// of scanning the whole store under the lock.
KivMutex s_mapCSRFTokenMutex;
// Token to expiry in epoch microseconds; each entry has exactly one matching pair in
// s_tokensByExpiry.
std::map<std::string, TimeVal> mapCSRFTokens;
std::set<std::pair<TimeVal, std::string>> s_tokensByExpiry;
// Holds the same keys as mapCSRFTokenCreationTime: both gain a key in startWindow and lose it in
// eraseOldestRateRecord.
std::map<std::string, int> mapCSRFTokenCreationAttempts;
std::map<std::string, long long> mapCSRFTokenCreationTime;
std::set<std::pair<long long, std::string>> s_rateRecordsByStart;

void eraseToken(std::map<std::string, TimeVal>::iterator it)
{
    // The index pair is built from the map entry, so it must go before the iterator becomes
    // invalid.
    s_tokensByExpiry.erase(std::make_pair(it->second, it->first));
    mapCSRFTokens.erase(it);
}

void eraseOldestRateRecord()
{
    auto oldest = s_rateRecordsByStart.begin();
    mapCSRFTokenCreationAttempts.erase(oldest->second);
    mapCSRFTokenCreationTime.erase(oldest->second);
    // Goes last, because the two erases above read the key out of this set element.
    s_rateRecordsByStart.erase(oldest);
}

// Records whose window has run out act on their next use exactly like new ones.
void dropFinishedRateRecords(long long now)
{
    while (!s_rateRecordsByStart.empty() && now >= s_rateRecordsByStart.begin()->first + kCSRFCreationWindowUs)
        eraseOldestRateRecord();
}

void dropExpiredTokens(TimeVal now)
{
    // An expiry equal to now counts as expired, matching the strict comparison in the validity
    // checks.
    while (!s_tokensByExpiry.empty() && s_tokensByExpiry.begin()->first <= now)
    {
        mapCSRFTokens.erase(s_tokensByExpiry.begin()->second);
        s_tokensByExpiry.erase(s_tokensByExpiry.begin());
    }
}

void startWindow(const std::string& key, long long now)
{
    auto it = mapCSRFTokenCreationTime.find(key);
    if (it != mapCSRFTokenCreationTime.end())
    {
        // The old pair must be found by the old start time, so it is removed before that time is
        // overwritten.
        s_rateRecordsByStart.erase(std::make_pair(it->second, key));
        it->second = now;
    }
    else
    {
        dropFinishedRateRecords(now);
        // Only a new key can grow the maps. At 65536 records the oldest is evicted, leaving 65535
        // before the insertion.
        while (mapCSRFTokenCreationTime.size() >= kCSRFMaxRateRecords)
            eraseOldestRateRecord();
        mapCSRFTokenCreationTime.emplace(key, now);
    }
    s_rateRecordsByStart.emplace(now, key);
    mapCSRFTokenCreationAttempts[key] = 0;
}

// Makes room for one more token.
void boundTokens(TimeVal now, std::size_t limit)
{
    if (mapCSRFTokens.size() < limit)
        return;
    dropExpiredTokens(now);
    // The caller passes a limit of at least 1, so the index is not empty here. Several tokens go
    // when the limit is lower than at the previous call.
    while (mapCSRFTokens.size() >= limit)
        eraseToken(mapCSRFTokens.find(s_tokensByExpiry.begin()->second));
}

} // namespace

std::string createCSRFToken(const std::string& key, int lifetimeSeconds)
{
    // Read before the lock, which stays the innermost one.
    const std::size_t limit = static_cast<std::size_t>(std::max(1, s_iMaxCSRFTokens.get()));
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    const TimeVal now = Poco::Timestamp().epochMicroseconds();

    auto timeIt = mapCSRFTokenCreationTime.find(key);
    // An unknown key gets start 0, which lies far more than 3 s back, so the next test opens a
    // window.
    const long long windowStart = timeIt == mapCSRFTokenCreationTime.end() ? 0 : timeIt->second;
    // The window is fixed, not sliding: one opened at second 10 serves until second 13, and the
    // first creation from then on restarts the count.
    if (now >= windowStart + kCSRFCreationWindowUs)
        startWindow(key, now);
    // A refused creation counts too, so a flood keeps being refused until
    // the window has run out.
    const int count = ++mapCSRFTokenCreationAttempts[key];
    if (count > kCSRFMaxCreationsPerWindow && now < mapCSRFTokenCreationTime[key] + kCSRFCreationWindowUs)
        throw CSRFTokenException("Too many repeated CSRF Token requests from the same IP.  Try again in 3 seconds", 0);

    std::string token = createKivNonce();
    // The cast widens before multiplying: 3600 s is 3600000000 microseconds, too much for a 32-bit
    // int.
    const TimeVal expiry =
        lifetimeSeconds == -1 ? Poco::Timestamp::TIMEVAL_MAX : now + static_cast<TimeVal>(lifetimeSeconds) * 1000000;
    boundTokens(now, limit);
    auto inserted = mapCSRFTokens.emplace(token, expiry);
    if (!inserted.second)
    {
        // If the text is already stored, its old index pair must go, or it would later remove the
        // token at the old expiry.
        s_tokensByExpiry.erase(std::make_pair(inserted.first->second, token));
        inserted.first->second = expiry;
    }
    s_tokensByExpiry.emplace(expiry, token);
    return token;
}

bool isValidCSRFToken(const std::string& token)
{
    try
    {
        KivScopedLock lock(&s_mapCSRFTokenMutex);
        const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
        auto it = mapCSRFTokens.find(token);
        if (it == mapCSRFTokens.end())
        {
            KivLogger::warning("Can't validate CSRF Token.  Token not found.");
            return false;
        }
        const bool valid = now < it->second;
        KIV_TRACE(std::string("isValidCSRFToken: ") + (valid ? "valid" : "invalid"));
        return valid;
    }
    catch (...)
    {
        // A failure during the check counts as an invalid token; the exception does not reach the
        // caller.
        KivLogger::warning("Can't validate CSRF Token.");
        return false;
    }
}

void cleanCSRFTokens()
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();
    dropExpiredTokens(now);
    dropFinishedRateRecords(now);
}

bool eraseCSRFToken(const std::string& token)
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    auto it = mapCSRFTokens.find(token);
    if (it != mapCSRFTokens.end())
        eraseToken(it);
    return true;
}

bool consumeCSRFToken(const std::string& token)
{
    // Lookup and removal share one lock, so of two threads presenting the same token only one can
    // get true. An expired token is removed too, but yields false.
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    auto it = mapCSRFTokens.find(token);
    if (it == mapCSRFTokens.end())
        return false;
    const bool valid = Poco::Timestamp().epochMicroseconds() < it->second;
    eraseToken(it);
    return valid;
}

std::size_t csrfTokenCount()
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    return mapCSRFTokens.size();
}

} // namespace kiv
