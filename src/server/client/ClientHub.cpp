/*
 * Keeps the installed hub reachable through KivInstalled: get() insists on one, while thread()
 * copes without.
 */
#include "ClientHub.h"

#include "KivInstalled.h"

#include <Poco/Exception.h>

namespace kiv {

ClientHub::~ClientHub() = default;

ClientHub& ClientHub::get()
{
    ClientHub* hub = KivInstalled<ClientHub>::get();
    if (hub == nullptr)
        throw Poco::IllegalStateException("No hub installed for the client connections");
    return *hub;
}

// Returns null instead of throwing, so thread checks also work without a hub.
KivThread* ClientHub::thread()
{
    ClientHub* hub = KivInstalled<ClientHub>::get();
    return hub != nullptr ? hub->hubThread() : nullptr;
}

void ClientHub::install(ClientHub* hub)
{
    KivInstalled<ClientHub>::install(hub);
}

} // namespace kiv
