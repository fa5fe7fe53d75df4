#include "SocketDeadlines.h"

#include <Poco/Net/SocketImpl.h>

#include <sys/socket.h>

namespace kiv {

SocketDeadlines& SocketDeadlines::instance()
{
    static SocketDeadlines s_instance;
    return s_instance;
}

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
    m_armed.emplace(std::make_pair(due, ticket), socket);
    m_due.emplace(ticket, due);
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
        m_struck.insert(first->first.second);
        m_due.erase(first->first.second);
        m_armed.erase(first);
    }
}

} // namespace kiv
