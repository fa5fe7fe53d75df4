/*
 * Holds the outstanding WebSocket tickets in one map keyed by token and guarded by one mutex. The
 * functions that touch the map lock that mutex themselves, and std::mutex is not recursive, so a
 * caller already holding it must not call them. Nothing here runs on a timer: an expired ticket
 * stays in the map until a sweep or the end of its session takes it out.
 */
#include "ResourceTicket.h"

#include "KivLogger.h"
#include "KivServerGlobals.h"

#include <cmath>

namespace kiv {

std::map<std::string, std::unique_ptr<ResourceTicket>> mapResourceTickets;
std::mutex mapResourceTicketsMutex;

ResourceTicket::ResourceTicket(const std::string& uri, const std::string& token, Poco::Timestamp expiry,
                               const std::string& sessionID)
    : m_uri(uri), m_token(token), m_expiry(expiry), m_sessionID(sessionID)
{
}

Poco::Timestamp resourceTicketExpiry(const Poco::Timestamp& issued)
{
    const double seconds = s_iWSConnectTimeout.get();
    // Poco::Timestamp counts in microseconds, so a time-out of 10 adds 10000000 to the issue time.
    const auto micros = static_cast<Poco::Timestamp::TimeDiff>(std::trunc(seconds * 1000000.0));
    return issued + micros;
}

void storeResourceTicket(std::unique_ptr<ResourceTicket> ticket)
{
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    const std::string token = ticket->m_token;
    // The ticket must not be null, as its token was just read; an entry already under that token
    // is replaced and its ticket destroyed.
    mapResourceTickets[token] = std::move(ticket);
}

std::size_t sweepResourceTickets(const Poco::Timestamp& now)
{
    std::size_t removed = 0;
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    // One pass gives the same result as restarting after each removal.
    for (auto it = mapResourceTickets.begin(); it != mapResourceTickets.end();)
    {
        if (!it->second)
        {
            KivLogger::warning("Found invalid entry in ResourceTicket map");
            it = mapResourceTickets.erase(it);
            ++removed;
        }
        else if (it->second->m_expiry <= now)
        {
            // A ticket whose expiry equals now goes too, in line with isValid; erase returns the
            // next entry, so only the branch that keeps one advances.
            it = mapResourceTickets.erase(it);
            ++removed;
        }
        else
        {
            ++it;
        }
    }
    return removed;
}

std::size_t dropResourceTicketsOf(const std::string& sessionID)
{
    // Tickets issued with sign-in off carry an empty session id, so matching on an empty one would
    // remove them all.
    if (sessionID.empty())
        return 0;
    std::size_t removed = 0;
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    for (auto it = mapResourceTickets.begin(); it != mapResourceTickets.end();)
    {
        // Null entries are skipped here and left for the sweep.
        if (it->second && it->second->m_sessionID == sessionID)
        {
            it = mapResourceTickets.erase(it);
            ++removed;
        }
        else
            ++it;
    }
    return removed;
}

std::size_t resourceTicketCount()
{
    std::lock_guard<std::mutex> lock(mapResourceTicketsMutex);
    return mapResourceTickets.size();
}

} // namespace kiv
