/*
 * Answers the cursor code's questions from Server and keeps its image files in ServerFileCache,
 * holding nothing itself.
 */
#include "ServerCursorHub.h"

#include "Server.h"
#include "ServerFileCache.h"

namespace kiv {

bool ServerCursorHub::isCapturingCursor()
{
    return Server::isCapturingCursor();
}

bool ServerCursorHub::localCursorEnabled()
{
    return Server::m_useLocalCursor.get();
}

int ServerCursorHub::connectedClients()
{
    // The count is an atomic beside the client list, so this takes no lock and may be out of date
    // once a client joins or leaves.
    return static_cast<int>(Server::m_clientListSize.load());
}

void ServerCursorHub::updateClientCursor(const std::string& name, int x, int y)
{
    Server::updateClientCursor(name, x, y);
}

bool ServerCursorHub::hasCachedFile(const std::string& name)
{
    return ServerFileCache::has(name);
}

bool ServerCursorHub::addCachedFile(const std::string& name, unsigned char* data, unsigned size)
{
    return ServerFileCache::add(name, data, size);
}

ServerCursorHub& ServerCursorHub::instance()
{
    static ServerCursorHub host;
    return host;
}

} // namespace kiv
