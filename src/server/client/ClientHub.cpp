#include "ClientHub.h"

#include <Poco/Exception.h>

#include <atomic>

namespace kiv {

namespace {

std::atomic<ClientHub*> s_hub{nullptr};

} // namespace

ClientHub::~ClientHub() = default;

ClientHub& ClientHub::get()
{
    ClientHub* hub = s_hub.load(std::memory_order_acquire);
    if (hub == nullptr)
        throw Poco::IllegalStateException("No hub installed for the client connections");
    return *hub;
}

void ClientHub::install(ClientHub* hub)
{
    s_hub.store(hub, std::memory_order_release);
}

} // namespace kiv
