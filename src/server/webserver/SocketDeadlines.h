#pragma once
// Total deadlines for blocking socket reads: POCO's receive time-out counts
// per read, so a peer that sends a byte now and then never reaches it.

#include <Poco/Net/Socket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

/// The pace of a request body read on a handler thread: the next read may
/// wait one pause, every byte read buys 1/rate seconds more, but never more
/// than one pause ahead; a trickle falls behind, a burst does not bank time.
/// Applies to the given number of bytes, then ends. Used by one thread.
class ReadPace
{
public:
    /// budget 0 turns pacing off.
    void start(std::uint64_t budget, std::size_t bytesPerSecond, const Poco::Timespan& pause);
    bool active() const { return m_budget > 0; }
    /// The bytes of the budget not read yet.
    std::uint64_t budget() const { return m_budget; }
    /// Time left for the next read; not positive once the pace is missed.
    Poco::Timespan left() const;
    void consumed(std::size_t bytes);

private:
    using Clock = std::chrono::steady_clock;
    std::uint64_t m_budget = 0;
    double m_bytesPerSecond = 1;
    Clock::duration m_pause{};
    Clock::time_point m_deadline;
};

} // namespace kiv
