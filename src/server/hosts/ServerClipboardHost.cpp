/*
 * Connects the clipboard code to two places: events and warnings go to Server, while buffer access
 * and the connection check go to UserSpaceServerInterface. The methods only forward and keep no
 * state.
 */
#include "ServerClipboardHost.h"

#include "Server.h"
#include "ServerClientProxyMessageEvent.h"
#include "UserSpaceServerInterface.h"

namespace kiv {

void ServerClipboardHost::postToServer(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

void ServerClipboardHost::postCopyError(const std::string& clientId, const KivMessage& message)
{
    // The proxy is passed as null, so the receiver has to find the client by its id;
    // postPasteAck() leaves it null too, by default argument.
    Server::getServer()->addEvent(
        new ServerClientProxyMessageEvent(KivEvent::CP_ClipboardCopyError, clientId, nullptr, message));
}

void ServerClipboardHost::postPasteAck(const std::string& clientId)
{
    Server::getServer()->addEvent(new ServerClientProxyEvent(KivEvent::CP_ClipboardPasteAck, clientId));
}

void ServerClipboardHost::sendWarningToControllers(int code)
{
    Server::sendWarningToClients(code, true, true, "");
}

bool ServerClipboardHost::isConnected()
{
    return UserSpaceServerInterface::isConnected();
}

bool ServerClipboardHost::getClipboardBuffer(char*& buffer, int& length)
{
    return UserSpaceServerInterface::getClipboardBuffer(buffer, length);
}

bool ServerClipboardHost::updatePasteBuffer(const std::string& text)
{
    return UserSpaceServerInterface::updatePasteBuffer(text);
}

ServerClipboardHost& ServerClipboardHost::instance()
{
    // Built on first use; the language guarantees a single construction even when threads race
    // here.
    static ServerClipboardHost host;
    return host;
}

} // namespace kiv
