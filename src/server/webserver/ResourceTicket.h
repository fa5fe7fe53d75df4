#pragma once
// One-time WebSocket tickets and their process-wide store: a browser posts
// the path it wants to open, gets a random token and sends that token as the
// first frame of the new WebSocket.

#include <Poco/Timestamp.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kiv {

/// A ticket for one WebSocket path, valid until its expiry (microseconds),
/// for the web session that asked for it (none with sign-in off).
/// Immutable after construction; it lives in mapResourceTickets.
class ResourceTicket
{
public:
    ResourceTicket(const std::string& uri, const std::string& token, Poco::Timestamp expiry,
                   const std::string& sessionID = std::string());

    /// True while now is before the expiry.
    bool isValid(const Poco::Timestamp& now) const { return now < m_expiry; }

    std::string m_uri;
    std::string m_token;
    Poco::Timestamp m_expiry;
    std::string m_sessionID;
};

/// Token to ticket. Owns the tickets; a null ticket marks an invalid entry.
/// Every access holds mapResourceTicketsMutex.
extern std::map<std::string, std::unique_ptr<ResourceTicket>> mapResourceTickets;
extern std::mutex mapResourceTicketsMutex;

/// Issue time plus the WebSocket connect time-out (seconds, truncated to microseconds).
Poco::Timestamp resourceTicketExpiry(const Poco::Timestamp& issued);

/// Stores a ticket under its token (under the store's mutex).
void storeResourceTicket(std::unique_ptr<ResourceTicket> ticket);

/// Removes invalid entries (with a warning) and tickets expired at now;
/// returns how many entries went. Takes the store's mutex.
std::size_t sweepResourceTickets(const Poco::Timestamp& now);

/// Removes every ticket given to that web session (an empty id removes
/// nothing); returns how many went. Takes the store's mutex.
std::size_t dropResourceTicketsOf(const std::string& sessionID);

/// Number of entries (under the store's mutex).
std::size_t resourceTicketCount();

} // namespace kiv
