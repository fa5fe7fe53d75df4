/*
 * Passes the download monitor's requests on to the rest of the server: events, warnings and config
 * updates go through Server, most file work goes to the user-space server interface. The methods
 * use no members of their own, and install() hands the one instance to the monitor.
 */
#include "ServerDownloadHost.h"

#include "FileDownloadMonitor.h"
#include "OSSession.h"
#include "Server.h"
#include "UserSpaceServerInterface.h"

namespace kiv {

void ServerDownloadHost::postToServer(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

void ServerDownloadHost::sendWarningToControllers(int code, const std::string& text)
{
    Server::sendWarningToClients(code, true, true, text);
}

void ServerDownloadHost::sendConfigUpdateToClients()
{
    Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
}

bool ServerDownloadHost::isUserSession()
{
    return OSSession::isUserSession();
}

int ServerDownloadHost::getFileInformation(const std::string& path, FileInfoList& list, bool clipboard)
{
    return UserSpaceServerInterface::getFileInformation(path, list, clipboard);
}

bool ServerDownloadHost::getFileBuffer(const std::string& path, uint64_t size, char*& buffer, uint64_t& bufferSize)
{
    return UserSpaceServerInterface::getFileBuffer(path, size, buffer, bufferSize);
}

bool ServerDownloadHost::deleteFile(const std::string& path)
{
    return UserSpaceServerInterface::deleteFile(path);
}

bool ServerDownloadHost::createDirectory(const std::string& path, std::string& createdPath)
{
    // The kiv:: qualifier selects the namespace function; unqualified, the name would find this
    // member and call itself without end.
    return kiv::createDirectory(path, createdPath);
}

bool ServerDownloadHost::translatePath(const std::string& path, std::string& translatedPath)
{
    return UserSpaceServerInterface::translatePath(path, translatedPath);
}

void ServerDownloadHost::install()
{
    // Built on the first call and kept until the process ends, so the pointer given to the monitor
    // stays valid.
    static ServerDownloadHost host;
    FileDownloadMonitor::setHost(&host);
}

} // namespace kiv
