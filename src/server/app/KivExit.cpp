#include "KivExit.h"

#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KivThread.h"
#include "KivUserMessage.h"
#include "OSSession.h"
#include "Server.h"
#include "VirtualHereSupport.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

bool isMainThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

void kivExit(int status, bool immediate, const std::string& message)
{
    if (!message.empty())
    {
        const std::string text = "Exiting - " + message + " (" + std::to_string(status) + ")";
        if (compDebugLifted(KIV_COMP_OTHER))
            KivLogger::information(KivCompToken::lookupNames(KIV_COMP_OTHER, false) + ":" + text);
        else if (status != 0)
            KivLogger::warning(text);
        else
            KIV_DEBUG(text);
    }
    // exit() runs static destructors; with other threads still running that
    // is only safe on the main thread. Everywhere else the streams are
    // flushed and the process ends at once.
    if (immediate || !isMainThread())
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(status);
    }
    std::exit(status);
}

void shutdownServer(int messageId, int finalCode)
{
    // Armed before anything that could block, so that a hub stuck while
    // holding its locks can never keep the process alive.
    Server::setShutdownTimer(2);

    std::string reason = "Server shutdown";
    if (messageId != 0)
    {
        KivUserMessage* message = getKivUserMessage(messageId);
        reason += ": '" + (message != nullptr ? message->m_text.get() : std::to_string(messageId)) + "'";
    }
    KIV_DEBUG(reason);

    VHSupport::stopVHSupport();

    Server* hub = Server::m_ServerInstance.load();
    if (hub != nullptr)
    {
        Server::shutdown(111, false);
        const bool onHubThread =
            Poco::Thread::current() != nullptr && hub->threadNumber() == std::to_string(Poco::Thread::current()->id());
        if (!onHubThread)
        {
            hub->prepareStopThread();
            if (!hub->m_workDone)
            {
                KivLogger::notice("Stopping server thread: " + reason);
                Server::shutdown(111, false);
                for (int i = 0; i < 20 && !hub->m_workDone; ++i)
                    sleepMS(25);
            }
            // The hub is never deleted: other threads may still reach it until
            // the process ends a moment later.
        }
    }

    killProcessGroup(getpid());
    KIV_DEBUG("Shutdown complete");

    if (s_isSessionChange && !s_isSessionChangeLogIn)
        kivExit(1, true, "Server session change");
    if (s_isSessionChange && s_isSessionChangeLogIn)
        kivExit(2, true, "Server user session start");
    kivExit(finalCode, true, "Server final shutdown");
}

} // namespace kiv
