/*
 * Gives the cursor code what it needs from outside: capture state, client count and cursor updates
 * come from Server, cached cursor images from ServerFileCache.
 */
#include "ServerCursorHost.h"

#include "Server.h"
#include "ServerFileCache.h"

namespace kiv {

bool ServerCursorHost::isCapturingCursor()
{
    return Server::isCapturingCursor();
}

bool ServerCursorHost::localCursorEnabled()
{
    return Server::m_useLocalCursor.get();
}

int ServerCursorHost::connectedClients()
{
    // Reads the atomic count instead of the list itself, so the client list mutex is not needed.
    return static_cast<int>(Server::m_clientListSize.load());
}

void ServerCursorHost::updateClientCursor(const std::string& name, int x, int y)
{
    Server::updateClientCursor(name, x, y);
}

bool ServerCursorHost::hasCachedFile(const std::string& name)
{
    return ServerFileCache::has(name);
}

bool ServerCursorHost::addCachedFile(const std::string& name, unsigned char* data, unsigned size)
{
    return ServerFileCache::add(name, data, size);
}

ServerCursorHost& ServerCursorHost::instance()
{
    static ServerCursorHost host;
    return host;
}

} // namespace kiv
