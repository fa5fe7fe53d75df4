/*
 * Runs one background thread that sleeps until the earliest armed deadline and then shuts down the
 * reading side of that socket. Arming and disarming change the same maps under one mutex, and a
 * ticket moves from armed to struck when its deadline fires. ReadPace is separate and has no lock:
 * it computes how long the next read of a request body may wait.
 */
#include "SocketDeadlines.h"

#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <sys/socket.h>

namespace kiv {

SocketDeadlines& SocketDeadlines::instance()
{
    static SocketDeadlines s_instance;
    return s_instance;
}

// m_thread is the last member declared, so the mutex and maps that run() uses exist before it
// starts.
SocketDeadlines::SocketDeadlines() : m_thread([this] { run(); }) {}

SocketDeadlines::~SocketDeadlines()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

SocketDeadlines::Ticket SocketDeadlines::arm(const Poco::Net::Socket& socket, const Poco::Timespan& after)
{
    const Clock::time_point due = Clock::now() + std::chrono::microseconds(after.totalMicroseconds());
    std::lock_guard<std::mutex> lock(m_mutex);
    const Ticket ticket = m_next++;
    // The ticket in the key keeps two sockets with the same due time apart.
    m_armed.emplace(std::make_pair(due, ticket), socket);
    m_due.emplace(ticket, due);
    // The new deadline may be earlier than the one the thread is waiting for.
    m_wake.notify_all();
    return ticket;
}

bool SocketDeadlines::disarm(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto due = m_due.find(ticket);
    if (due != m_due.end())
    {
        m_armed.erase(std::make_pair(due->second, ticket));
        m_due.erase(due);
        return false;
    }
    // Erasing the ticket keeps m_struck from growing; a second disarm of it returns false.
    return m_struck.erase(ticket) != 0;
}

void SocketDeadlines::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop)
    {
        if (m_armed.empty())
        {
            m_wake.wait(lock);
            continue;
        }
        auto first = m_armed.begin();
        // A copy: the entry may go while this thread waits.
        const Clock::time_point due = first->first.first;
        if (Clock::now() < due)
        {
            m_wake.wait_until(lock, due);
            continue;
        }
        // At the descriptor, not through the TLS layer: another thread may be
        // inside a read of the same connection. Only the reading side, so
        // that its owner still answers and closes in its own order.
        Poco::Net::SocketImpl* impl = first->second.impl();
        if (impl != nullptr && impl->sockfd() != POCO_INVALID_SOCKET)
            ::shutdown(impl->sockfd(), SHUT_RD);
        // The mutex is still held, so disarm() finds the ticket either armed or struck, not in
        // between.
        m_struck.insert(first->first.second);
        m_due.erase(first->first.second);
        m_armed.erase(first);
    }
}

void ReadPace::start(std::uint64_t budget, std::size_t bytesPerSecond, const Poco::Timespan& pause)
{
    m_budget = budget;
    m_bytesPerSecond = static_cast<double>(std::max<std::size_t>(1, bytesPerSecond));
    m_pause = std::chrono::microseconds(pause.totalMicroseconds());
    m_deadline = Clock::now() + m_pause;
}

Poco::Timespan ReadPace::left() const
{
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now()).count());
}

void ReadPace::consumed(std::size_t bytes)
{
    if (m_budget == 0 || bytes == 0)
        return;
    m_budget -= std::min<std::uint64_t>(m_budget, bytes);
    const auto bought =
        std::chrono::microseconds(static_cast<long long>(static_cast<double>(bytes) * 1e6 / m_bytesPerSecond));
    // At 1000 bytes per second, 500 bytes buy 0.5 s: with a pause of 10 s, 4 s left become 4.5 s,
    // but 9.8 s left become 10 s.
    m_deadline = std::min(m_deadline + bought, Clock::now() + m_pause);
}

} // namespace kiv
