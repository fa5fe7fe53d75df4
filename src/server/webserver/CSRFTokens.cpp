#include "CSRFTokens.h"

#include "KivLogger.h"
#include "KivMutex.h"
#include "KivSystemHelpers.h"

#include <Poco/Timestamp.h>

#include <map>

namespace kiv {

namespace {

KivMutex s_mapCSRFTokenMutex;
std::map<std::string, Poco::Timestamp::TimeVal> mapCSRFTokens;
std::map<std::string, int> mapCSRFTokenCreationAttempts;
std::map<std::string, long long> mapCSRFTokenCreationTime;

// Caller holds the mutex. Drops records whose window has run out: such a
// record acts on its next use exactly like a new one.
void dropFinishedRateRecords(long long now)
{
    for (auto it = mapCSRFTokenCreationTime.begin(); it != mapCSRFTokenCreationTime.end();)
    {
        if (now >= it->second + kCSRFCreationWindowUs)
        {
            mapCSRFTokenCreationAttempts.erase(it->first);
            it = mapCSRFTokenCreationTime.erase(it);
        }
        else
            ++it;
    }
}

// Caller holds the mutex.
void dropExpiredTokens(Poco::Timestamp::TimeVal now)
{
    for (auto it = mapCSRFTokens.begin(); it != mapCSRFTokens.end();)
    {
        if (it->second <= now)
            it = mapCSRFTokens.erase(it);
        else
            ++it;
    }
}

// Caller holds the mutex. Makes room for one more rate record.
void boundRateRecords(long long now)
{
    if (mapCSRFTokenCreationTime.size() < kCSRFMaxRateRecords)
        return;
    dropFinishedRateRecords(now);
    while (mapCSRFTokenCreationTime.size() >= kCSRFMaxRateRecords)
    {
        auto oldest = mapCSRFTokenCreationTime.begin();
        for (auto it = mapCSRFTokenCreationTime.begin(); it != mapCSRFTokenCreationTime.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        mapCSRFTokenCreationAttempts.erase(oldest->first);
        mapCSRFTokenCreationTime.erase(oldest);
    }
}

// Caller holds the mutex. Makes room for one more token.
void boundTokens(Poco::Timestamp::TimeVal now)
{
    if (mapCSRFTokens.size() < kCSRFMaxTokens)
        return;
    dropExpiredTokens(now);
    while (mapCSRFTokens.size() >= kCSRFMaxTokens)
    {
        auto first = mapCSRFTokens.begin();
        for (auto it = mapCSRFTokens.begin(); it != mapCSRFTokens.end(); ++it)
            if (it->second < first->second)
                first = it;
        mapCSRFTokens.erase(first);
    }
}

} // namespace

std::string createCSRFToken(const std::string& key, int lifetimeSeconds)
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    const Poco::Timestamp::TimeVal now = Poco::Timestamp().epochMicroseconds();

    auto timeIt = mapCSRFTokenCreationTime.find(key);
    const long long windowStart = timeIt == mapCSRFTokenCreationTime.end() ? 0 : timeIt->second;
    if (now >= windowStart + kCSRFCreationWindowUs)
    {
        if (timeIt == mapCSRFTokenCreationTime.end())
            boundRateRecords(now);
        mapCSRFTokenCreationAttempts[key] = 0;
        mapCSRFTokenCreationTime[key] = now;
    }
    // A refused creation counts too, so a flood keeps being refused until
    // the window has run out.
    const int count = ++mapCSRFTokenCreationAttempts[key];
    if (count > kCSRFMaxCreationsPerWindow && now < mapCSRFTokenCreationTime[key] + kCSRFCreationWindowUs)
        throw CSRFTokenException("Too many repeated CSRF Token requests from the same IP.  Try again in 3 seconds", 0);

    std::string token = createKivNonce();
    const Poco::Timestamp::TimeVal expiry =
        lifetimeSeconds == -1 ? Poco::Timestamp::TIMEVAL_MAX
                              : now + static_cast<Poco::Timestamp::TimeVal>(lifetimeSeconds) * 1000000;
    boundTokens(now);
    mapCSRFTokens[token] = expiry;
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
    mapCSRFTokens.erase(token);
    return true;
}

bool consumeCSRFToken(const std::string& token)
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    auto it = mapCSRFTokens.find(token);
    if (it == mapCSRFTokens.end())
        return false;
    const bool valid = Poco::Timestamp().epochMicroseconds() < it->second;
    mapCSRFTokens.erase(it);
    return valid;
}

std::size_t csrfTokenCount()
{
    KivScopedLock lock(&s_mapCSRFTokenMutex);
    return mapCSRFTokens.size();
}

} // namespace kiv
