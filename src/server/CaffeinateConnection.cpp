#include "CaffeinateConnection.h"

#include "KivExternalCmd.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivSystemHelpers.h"

#include <Poco/Exception.h>

#include <memory>
#include <string>
#include <vector>

namespace kiv {

int CaffeinateConnection::s_pipeCaffeinateUserCount = 0;
KivMutex CaffeinateConnection::s_pipeCaffeinateUserCountMutex;
KivExternalCmd* CaffeinateConnection::s_phCaffeinate = nullptr;

namespace {

// Starts the keep-awake tool as a child that ends with the server; throws
// when it cannot be found or started.
KivExternalCmd* launchCaffeinate(const std::vector<std::string>& arguments)
{
    const std::string path = getCommandPath(OSCMD_CAFFEINATE);
    if (path.empty())
        throw Poco::FileNotFoundException("caffeinate");
    std::unique_ptr<KivExternalCmd> tool(new KivExternalCmd());
    if (!tool->runCommand("CaffeinateConnection", path, arguments, false, false) || tool->pid() <= 0)
        throw Poco::SystemException("Cannot start caffeinate");
    return tool.release();
}

// Kills and reaps the tool when it still runs, then frees it.
void endCaffeinate(KivExternalCmd*& tool)
{
    delete tool;
    tool = nullptr;
}

} // namespace

void CaffeinateConnection::activate()
{
    if (m_active)
        return;
    KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
    if (s_pipeCaffeinateUserCount <= 0)
    {
        KIV_DEBUG("CaffeinateConnection: Starting");
        // A tool that reset started while nobody held it is replaced, never
        // left running without a handle.
        endCaffeinate(s_phCaffeinate);
        s_phCaffeinate = launchCaffeinate({"-ud"});
    }
    ++s_pipeCaffeinateUserCount;
    m_active = true;
}

CaffeinateConnection::~CaffeinateConnection()
{
    if (!m_active)
        return;
    try
    {
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        if (s_pipeCaffeinateUserCount > 0)
            --s_pipeCaffeinateUserCount;
        stop();
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("CaffeinateConnection: ") + e.what());
    }
}

void CaffeinateConnection::stop()
{
    KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
    if (s_pipeCaffeinateUserCount > 0)
        return;
    KIV_DEBUG("CaffeinateConnection: stop");
    endCaffeinate(s_phCaffeinate);
}

void CaffeinateConnection::reset()
{
    KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
    KIV_DEBUG("CaffeinateConnection: reset");
    sleepMS(1000);
    endCaffeinate(s_phCaffeinate);
    s_phCaffeinate = launchCaffeinate({"-u", "-s", "-d"});
    KIV_DEBUG("CaffeinateConnection: resetted");
}

int CaffeinateConnection::userCount()
{
    KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
    return s_pipeCaffeinateUserCount;
}

int CaffeinateConnection::processId()
{
    KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
    return s_phCaffeinate != nullptr ? s_phCaffeinate->pid() : 0;
}

} // namespace kiv
