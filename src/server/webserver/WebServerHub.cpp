/*
 * Keeps one process-wide pointer to the hub of the web server; get() throws
 * Poco::IllegalStateException until install() has stored a hub that isn't null.
 */
#include "WebServerHub.h"

#include <Poco/Exception.h>

#include <atomic>

namespace kiv {

namespace {

std::atomic<WebServerHub*> s_hub{nullptr};

} // namespace

WebServerHub& WebServerHub::get()
{
    WebServerHub* hub = s_hub.load(std::memory_order_acquire);
    if (hub == nullptr)
        throw Poco::IllegalStateException("No hub installed for the web server");
    return *hub;
}

void WebServerHub::install(WebServerHub* hub)
{
    s_hub.store(hub, std::memory_order_release);
}

} // namespace kiv
