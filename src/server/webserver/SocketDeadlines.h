#pragma once
// Total deadlines for blocking socket reads: POCO's receive time-out counts
// per read, so a peer that sends a byte now and then never reaches it.

#include <Poco/Net/Socket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kiv {

/// One watchdog thread for the process: a socket armed with a deadline has
/// its reading side shut down (at the descriptor) when the deadline passes
/// before it is disarmed, so that a read blocked on it returns at once.
/// Any thread may arm and disarm.
class SocketDeadlines
{
public:
    using Ticket = std::uint64_t;

    static SocketDeadlines& instance();

    SocketDeadlines();
    ~SocketDeadlines();
    SocketDeadlines(const SocketDeadlines&) = delete;
    SocketDeadlines& operator=(const SocketDeadlines&) = delete;

    /// Shuts socket down after the span unless disarmed first.
    Ticket arm(const Poco::Net::Socket& socket, const Poco::Timespan& after);
    /// True when the deadline had already struck.
    bool disarm(Ticket ticket);

private:
    using Clock = std::chrono::steady_clock;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::pair<Clock::time_point, Ticket>, Poco::Net::Socket> m_armed;
    std::map<Ticket, Clock::time_point> m_due;
    std::set<Ticket> m_struck;
    Ticket m_next = 1;
    bool m_stop = false;
    std::thread m_thread;
};

/// Arms a deadline for the scope; struck() tells whether it fired.
class ScopedSocketDeadline
{
public:
    ScopedSocketDeadline(const Poco::Net::Socket& socket, const Poco::Timespan& after)
        : m_ticket(SocketDeadlines::instance().arm(socket, after))
    {
    }
    ~ScopedSocketDeadline() { release(); }
    ScopedSocketDeadline(const ScopedSocketDeadline&) = delete;
    ScopedSocketDeadline& operator=(const ScopedSocketDeadline&) = delete;

    /// Disarms now; true when the deadline had struck.
    bool release()
    {
        if (m_ticket != 0)
        {
            m_struck = SocketDeadlines::instance().disarm(m_ticket);
            m_ticket = 0;
        }
        return m_struck;
    }

private:
    SocketDeadlines::Ticket m_ticket;
    bool m_struck = false;
};

} // namespace kiv
