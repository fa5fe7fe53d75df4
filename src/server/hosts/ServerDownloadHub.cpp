/*
 * Adapter between the download monitor and the server: notifications become Server events or
 * client messages, while file queries, reads, deletions and path translation go to the user-space
 * server interface. No call keeps anything between requests, so the result of each is simply that
 * of its target.
 */
#include "ServerDownloadHub.h"

#include "FileDownloadMonitor.h"
#include "OSSession.h"
#include "Server.h"
#include "UserSpaceServerInterface.h"

namespace kiv {

void ServerDownloadHub::postToServer(BaseInternalEvent* event)
{
    Server::getServer()->addEvent(event);
}

void ServerDownloadHub::sendWarningToControllers(int code, const std::string& text)
{
    Server::sendWarningToClients(code, true, true, text);
}

void ServerDownloadHub::sendConfigUpdateToClients()
{
    Server::sendEventToClients(KivEvent::CP_UpdateConfig, -1);
}

bool ServerDownloadHub::isUserSession()
{
    return OSSession::isUserSession();
}

int ServerDownloadHub::getFileInformation(const std::string& path, FileInfoList& list, bool clipboard)
{
    return UserSpaceServerInterface::getFileInformation(path, list, clipboard);
}

bool ServerDownloadHub::getFileBuffer(const std::string& path, uint64_t size, uint64_t modified, char*& buffer,
                                      uint64_t& bufferSize, bool& changed)
{
    // The interface takes the address of the flag, so it writes straight into the caller's
    // variable.
    return UserSpaceServerInterface::getFileBuffer(path, size, modified, buffer, bufferSize, &changed);
}

bool ServerDownloadHub::deleteFile(const std::string& path)
{
    return UserSpaceServerInterface::deleteFile(path);
}

bool ServerDownloadHub::createDirectory(const std::string& path, std::string& createdPath)
{
    // Needs the kiv:: qualifier, or the call would resolve to this member and recurse.
    return kiv::createDirectory(path, createdPath);
}

bool ServerDownloadHub::translatePath(const std::string& path, std::string& translatedPath)
{
    return UserSpaceServerInterface::translatePath(path, translatedPath);
}

void ServerDownloadHub::install()
{
    // The monitor keeps using this pointer after install() returns, hence static storage; a
    // repeated call registers the same object.
    static ServerDownloadHub host;
    FileDownloadMonitor::setHost(&host);
}

} // namespace kiv
