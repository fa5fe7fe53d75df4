#include "UserSpaceServerInterface.h"

#include "KivCompToken.h"
#include "KivLogger.h"

namespace kiv {

bool UserSpaceServerInterface::isConnected()
{
    // No pipe connection to a user-space server is made by this build.
    return false;
}

bool UserSpaceServerInterface::createDirectory(std::string path, std::string& createdPath)
{
    (void)createdPath;
    KIV_COMP_TRACE(KIV_COMP_USRSVR, "Running createDirectory()");
    if (!isConnected())
    {
        KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Can't propagate create path event");
        return false;
    }
    KIV_COMP_DEBUG(KIV_COMP_USRSVR, "Create path request sent user-space server");
    KivLogger::error("Failed to create path");
    (void)path;
    return false;
}

} // namespace kiv
