#include "KivDescriptorLimit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>

namespace kiv {

namespace {

constexpr std::size_t kLeastConnections = 16;

std::string limitText(rlim_t value)
{
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

/// Descriptors kept free under a soft limit: the full reserve, but no more
/// than a quarter of a small limit.
std::size_t reserveFor(std::size_t soft)
{
    return std::min(kDescriptorReserve, soft / 4);
}

/// Connections allowed under a soft limit when own descriptors are held
/// besides the connections (the configured number at most).
std::size_t roomFor(std::size_t configured, std::size_t soft, std::size_t own)
{
    const std::size_t taken = own + reserveFor(soft);
    std::size_t room = soft > taken ? soft - taken : 0;
    // However low the limit, a few connections stay possible.
    room = std::max(room, std::min(kLeastConnections, soft / 8));
    return std::min(room, configured);
}

std::string capText(std::size_t room, std::size_t configured, std::size_t soft, std::size_t own)
{
    return "Allowing " + std::to_string(room) + " connections instead of " + std::to_string(configured) +
           ": the open-file limit is " + std::to_string(soft) + ", " + std::to_string(own) +
           " descriptors are open and " + std::to_string(reserveFor(soft)) +
           " stay reserved for displays, child processes and logs";
}

/// The soft open-file limit; 0 when unlimited or unreadable.
std::size_t softLimit()
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

std::size_t raiseOpenFileLimit(std::string& text)
{
    text.clear();
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        text = std::string("Can't read the open-file limit: ") + std::strerror(errno);
        return 0;
    }
    if (limit.rlim_cur == limit.rlim_max)
        return static_cast<std::size_t>(limit.rlim_cur);
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        text = "Can't raise the open-file limit from " + limitText(before) + " to " + limitText(limit.rlim_max) + ": " +
               std::strerror(errno);
        return static_cast<std::size_t>(before);
    }
    text = "Raised the open-file limit from " + limitText(before) + " to " + limitText(limit.rlim_cur);
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openDescriptorCount()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    std::size_t count = 0;
    while (dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    // The folder's own descriptor was counted.
    return count > 0 ? count - 1 : 0;
}

std::size_t connectionCap(std::size_t configured, std::string& reason)
{
    reason.clear();
    const std::size_t soft = softLimit();
    if (soft == 0)
        return configured;
    const std::size_t own = openDescriptorCount();
    const std::size_t room = roomFor(configured, soft, own);
    if (room < configured)
        reason = capText(room, configured, soft, own);
    return room;
}

ConnectionBudget::ConnectionBudget(std::size_t configured) : m_configured(configured), m_cap(configured) {}

std::size_t ConnectionBudget::cap(int newest, std::size_t held, std::string& change)
{
    change.clear();
    const std::size_t soft = softLimit();
    if (soft == 0)
    {
        m_soft = 0;
        m_cap = m_configured;
        return m_cap;
    }
    const bool near = newest >= 0 && static_cast<std::size_t>(newest) + reserveFor(soft) >= soft;
    if (soft == m_soft && !near)
        return m_cap;
    m_soft = soft;
    // The connections held (and the one just accepted) are not the server's own.
    // Every descriptor below the newest is open; the count needs one more,
    // which may be the one missing.
    const std::size_t open =
        std::max(openDescriptorCount(), newest >= 0 ? static_cast<std::size_t>(newest) + 1 : std::size_t(0));
    const std::size_t connections = held + (newest >= 0 ? 1 : 0);
    const std::size_t own = open > connections ? open - connections : 0;
    const std::size_t room = roomFor(m_configured, soft, own);
    if (room != m_cap)
    {
        if (room < m_configured)
            change = capText(room, m_configured, soft, own);
        else
            change = "Allowing " + std::to_string(room) + " connections again: the open-file limit is " +
                     std::to_string(soft);
        m_cap = room;
    }
    return m_cap;
}

} // namespace kiv
