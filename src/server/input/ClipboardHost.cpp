#include "ClipboardHost.h"

#include <atomic>

namespace kiv {

namespace {

std::atomic<ClipboardHost*> s_host{nullptr};

} // namespace

ClipboardHost* ClipboardHost::get()
{
    return s_host.load(std::memory_order_acquire);
}

void ClipboardHost::install(ClipboardHost* host)
{
    s_host.store(host, std::memory_order_release);
}

ClipboardHost::~ClipboardHost() = default;

} // namespace kiv
