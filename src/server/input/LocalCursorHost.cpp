#include "LocalCursorHost.h"

#include <atomic>

namespace kiv {

namespace {

std::atomic<LocalCursorHost*> s_host{nullptr};

} // namespace

LocalCursorHost* LocalCursorHost::get()
{
    return s_host.load(std::memory_order_acquire);
}

void LocalCursorHost::install(LocalCursorHost* host)
{
    s_host.store(host, std::memory_order_release);
}

LocalCursorHost::~LocalCursorHost() = default;

} // namespace kiv
