#include "CaffeinateConnection.h"

#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivSystemHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <string>
#include <vector>

namespace kiv {

int CaffeinateConnection::s_pipeCaffeinateUserCount = 0;
KivMutex CaffeinateConnection::s_pipeCaffeinateUserCountMutex;
Poco::ProcessHandle* CaffeinateConnection::s_phCaffeinate = nullptr;

namespace {

// Starts the keep-awake tool; throws when it cannot be found or started.
Poco::ProcessHandle* launchCaffeinate(const std::vector<std::string>& arguments)
{
    const std::string path = getCommandPath(OSCMD_CAFFEINATE);
    if (path.empty())
        throw Poco::FileNotFoundException("caffeinate");
    return new Poco::ProcessHandle(Poco::Process::launch(path, arguments));
}

// Kills and reaps the tool when it still runs, then frees the handle.
void endCaffeinate(Poco::ProcessHandle*& handle)
{
    if (handle == nullptr)
        return;
    try
    {
        if (Poco::Process::isRunning(*handle))
        {
            Poco::Process::kill(*handle);
            Poco::Process::wait(*handle);
        }
        else
        {
            // Already ended by itself: only reap it.
            Poco::Process::wait(*handle);
        }
    }
    catch (const Poco::Exception& e)
    {
        KIV_DEBUG("CaffeinateConnection: " + e.displayText());
    }
    delete handle;
    handle = nullptr;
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
    return s_phCaffeinate != nullptr ? static_cast<int>(s_phCaffeinate->id()) : 0;
}

} // namespace kiv
