#include "CaffeinateConnection.h"

#include "KivExternalCmd.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivSystemHelpers.h"

#include <Poco/Exception.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

int CaffeinateConnection::s_pipeCaffeinateUserCount = 0;
KivMutex CaffeinateConnection::s_pipeCaffeinateUserCountMutex;
KivExternalCmd* CaffeinateConnection::s_phCaffeinate = nullptr;
bool CaffeinateConnection::s_startRunning = false;
std::mutex CaffeinateConnection::s_startMutex;
std::condition_variable CaffeinateConnection::s_startDone;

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
    // Decided under the lock, started outside it. The first holder starts the
    // tool; a caller that comes while that start runs waits for its outcome.
    {
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        if (s_pipeCaffeinateUserCount > 0)
        {
            ++s_pipeCaffeinateUserCount;
            m_active = true;
            return;
        }
    }
    std::unique_lock<std::mutex> starting(s_startMutex);
    s_startDone.wait(starting, [] { return !s_startRunning; });
    KivExternalCmd* replaced = nullptr;
    {
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        if (s_pipeCaffeinateUserCount > 0)
        {
            ++s_pipeCaffeinateUserCount;
            m_active = true;
            return;
        }
        KIV_DEBUG("CaffeinateConnection: Starting");
        // A tool that reset started while nobody held it is replaced, never
        // left running without a handle.
        replaced = s_phCaffeinate;
        s_phCaffeinate = nullptr;
        s_startRunning = true;
    }
    starting.unlock();
    runStart(replaced, {"-ud"}, true);
    m_active = true;
}

void CaffeinateConnection::runStart(KivExternalCmd* replaced, const std::vector<std::string>& arguments,
                                    bool addHolder)
{
    KivExternalCmd* started = nullptr;
    try
    {
        endCaffeinate(replaced);
        started = launchCaffeinate(arguments);
    }
    catch (...)
    {
        finishStart(nullptr, false);
        throw;
    }
    finishStart(started, addHolder);
}

void CaffeinateConnection::finishStart(KivExternalCmd* started, bool addHolder)
{
    {
        std::lock_guard<std::mutex> starting(s_startMutex);
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        s_phCaffeinate = started;
        if (addHolder)
            ++s_pipeCaffeinateUserCount;
        s_startRunning = false;
    }
    s_startDone.notify_all();
}

CaffeinateConnection::~CaffeinateConnection()
{
    if (!m_active)
        return;
    try
    {
        {
            KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
            if (s_pipeCaffeinateUserCount > 0)
                --s_pipeCaffeinateUserCount;
        }
        stop();
    }
    catch (const std::exception& e)
    {
        KivLogger::error(std::string("CaffeinateConnection: ") + e.what());
    }
}

void CaffeinateConnection::stop()
{
    KivExternalCmd* ending = nullptr;
    {
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        if (s_pipeCaffeinateUserCount > 0)
            return;
        KIV_DEBUG("CaffeinateConnection: stop");
        ending = s_phCaffeinate;
        s_phCaffeinate = nullptr;
    }
    // Taken out under the lock, killed and reaped outside it.
    endCaffeinate(ending);
}

void CaffeinateConnection::reset()
{
    KIV_DEBUG("CaffeinateConnection: reset");
    sleepMS(1000);
    // Serialised with a first holder's start; the restart runs outside the lock.
    std::unique_lock<std::mutex> starting(s_startMutex);
    s_startDone.wait(starting, [] { return !s_startRunning; });
    KivExternalCmd* replaced = nullptr;
    {
        KivScopedLock lock(&s_pipeCaffeinateUserCountMutex);
        replaced = s_phCaffeinate;
        s_phCaffeinate = nullptr;
        s_startRunning = true;
    }
    starting.unlock();
    runStart(replaced, {"-u", "-s", "-d"}, false);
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
