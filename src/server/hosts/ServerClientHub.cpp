/*
 * Lets the client proxies reach the server core through the ClientHub interface. Events go to the
 * running Server instance, connect, leave and USB requests to its static functions, and settings
 * are read from its atomics and config values. Apart from install(), only anyClient() does more
 * than forward: it walks the client list under its mutex.
 */
#include "ServerClientHub.h"

#include "KivMutex.h"
#include "Server.h"

#include <utility>

namespace kiv {

void ServerClientHub::install()
{
    // Built on the first call and kept until the program ends, so the pointer given to ClientHub
    // stays valid; a repeated call passes the same one.
    static ServerClientHub s_instance;
    ClientHub::install(&s_instance);
}

bool ServerClientHub::addEvent(BaseEvent* event)
{
    return Server::getServer()->addEvent(event);
}

unsigned int ServerClientHub::getError()
{
    return Server::getError();
}

KivThread* ServerClientHub::hubThread()
{
    return Server::m_ServerInstance.load();
}

bool ServerClientHub::processHostConnect(ClientProxy* proxy)
{
    return Server::processHostConnect(proxy);
}

bool ServerClientHub::processGuestConnect(ClientProxy* proxy)
{
    return Server::processGuestConnect(proxy);
}

bool ServerClientHub::processHostLeave(ClientProxy* proxy)
{
    return Server::processHostLeave(proxy);
}

bool ServerClientHub::processGuestLeave(ClientProxy* proxy)
{
    return Server::processGuestLeave(proxy);
}

void ServerClientHub::requestSendWarningToSingleClient(std::string clientId)
{
    Server::requestSendWarningToSingleClient(std::move(clientId));
}

// Stops at the first proxy that passes the test; an empty list gives false. The test runs with the
// client list mutex held, so a slow one holds up whoever else needs the list.
bool ServerClientHub::anyClient(const std::function<bool(ClientProxy*)>& test)
{
    KivScopedLock lock(&Server::m_clientListMutex);
    for (ClientProxy* proxy : Server::m_clientList)
        if (test(proxy))
            return true;
    return false;
}

void ServerClientHub::requestRestart()
{
    Server::updateComponents(SessionChangeRestart, "");
}

int32_t ServerClientHub::ctrlReceiveTimeout()
{
    // Loaded anew on each call, so a change in Server shows at the next call.
    return Server::m_ctrlReceiveTimeout.load();
}

bool ServerClientHub::guestVideoPaused()
{
    return Server::m_guestVideoPaused.load();
}

bool ServerClientHub::guestAudioPaused()
{
    return Server::m_guestAudioPaused.load();
}

bool ServerClientHub::useLocalCursor()
{
    return Server::m_useLocalCursor.get();
}

bool ServerClientHub::guestsEnabled()
{
    return Server::m_muGuestsEnabled.get();
}

int ServerClientHub::maxClientCount()
{
    return Server::m_maxClientCount.get();
}

bool ServerClientHub::usbDeviceAllowedToConnect(std::string name)
{
    return Server::usbDeviceAllowedToConnect(std::move(name));
}

bool ServerClientHub::usbDeviceConnected(std::string userName, std::string address, std::string name,
                                         std::string serverName, std::string owner)
{
    // The strings are this call's own copies, so moving them on leaves the caller's untouched.
    return Server::usbDeviceConnected(std::move(userName), std::move(address), std::move(name), std::move(serverName),
                                      std::move(owner));
}

bool ServerClientHub::usbDeviceDisconnected(std::string userName, std::string address, std::string name,
                                            std::string serverName)
{
    return Server::usbDeviceDisconnected(std::move(userName), std::move(address), std::move(name),
                                         std::move(serverName));
}

bool ServerClientHub::allUsbDevicesDisconnected(std::string userName, std::string owner)
{
    return Server::allUsbDevicesDisconnected(std::move(userName), std::move(owner));
}

} // namespace kiv
