#include "KivDescriptorLimit.h"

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
        text = "Can't raise the open-file limit from " + limitText(before) + " to " + limitText(limit.rlim_max) +
               ": " + std::strerror(errno);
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
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return configured;
    const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t taken = openDescriptorCount() + kDescriptorReserve;
    std::size_t room = soft > taken ? soft - taken : 0;
    if (room < kLeastConnections)
        room = kLeastConnections;
    if (room >= configured)
        return configured;
    reason = "Allowing " + std::to_string(room) + " connections instead of " + std::to_string(configured) +
             ": the open-file limit is " + std::to_string(soft) + ", " + std::to_string(openDescriptorCount()) +
             " descriptors are open and " + std::to_string(kDescriptorReserve) +
             " stay reserved for displays, child processes and logs";
    return room;
}

} // namespace kiv
