/*
 * Serves the clipboard handler by splitting its calls: events, warnings and the client lookup go
 * to Server, while buffer access and the connection check go to UserSpaceServerInterface. No state
 * is kept between calls.
 */
#include "ServerClipboardHub.h"

#include "Server.h"
#include "ServerClientProxyMessageEvent.h"
#include "UserSpaceServerInterface.h"

namespace kiv {

void ServerClipboardHub::postToServer(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

void ServerClipboardHub::postCopyError(const std::string& clientId, const KivMessage& message)
{
    Server::getServer()->addEvent(
        new ServerClientProxyMessageEvent(KivEvent::CP_ClipboardCopyError, clientId, nullptr, message));
}

void ServerClipboardHub::postPasteAck(const std::string& clientId)
{
    // The proxy argument is left at its default of null, so only the client id names the client,
    // as in postCopyError().
    Server::getServer()->addEvent(new ServerClientProxyEvent(KivEvent::CP_ClipboardPasteAck, clientId));
}

void ServerClipboardHub::sendWarningToControllers(int code)
{
    Server::sendWarningToClients(code, true, true, "");
}

bool ServerClipboardHub::hasClient(const std::string& clientId)
{
    // The answer holds for the moment of the lookup; the proxy pointer is dropped, so a caller
    // cannot use it later.
    return Server::lookupClientProxy(clientId) != nullptr;
}

bool ServerClipboardHub::isConnected()
{
    return UserSpaceServerInterface::isConnected();
}

bool ServerClipboardHub::getClipboardBuffer(char*& buffer, int& length)
{
    return UserSpaceServerInterface::getClipboardBuffer(buffer, length);
}

bool ServerClipboardHub::updatePasteBuffer(const std::string& text)
{
    return UserSpaceServerInterface::updatePasteBuffer(text);
}

ServerClipboardHub& ServerClipboardHub::instance()
{
    static ServerClipboardHub host;
    return host;
}

} // namespace kiv
