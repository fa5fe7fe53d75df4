/*
 * Holds the process-wide hub pointer without owning it; install's release store pairs with get's
 * acquire load, so readers see writes made before installing.
 */
#include "WebHub.h"

#include <Poco/Exception.h>

#include <atomic>

namespace kiv {

namespace {

std::atomic<WebHub*> s_hub{nullptr};

} // namespace

WebHub& WebHub::get()
{
    WebHub* hub = s_hub.load(std::memory_order_acquire);
    if (hub == nullptr)
        throw Poco::IllegalStateException("No hub installed for the web server");
    return *hub;
}

void WebHub::install(WebHub* hub)
{
    s_hub.store(hub, std::memory_order_release);
}

} // namespace kiv
