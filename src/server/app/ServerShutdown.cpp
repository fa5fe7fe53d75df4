#include "ServerShutdown.h"

#include "EventPoster.h"
#include "KivExit.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KivThread.h"
#include "KivUserMessage.h"
#include "OSSession.h"
#include "Server.h"
#include "VirtualHereSupport.h"
#include "webserver/WebSocketServer.h"

#include <unistd.h>

namespace kiv {

void orderlyShutdown(int messageId, int finalCode)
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
            // What the web server took in is answered before the end, within
            // the timer armed above (on the hub's thread its own shutdown
            // has done that).
            Server::finishWebServing(WebSocketServer::kEndingBound);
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

    // A key still held down would stay down on the desktop, and without its
    // auto-repeat, after this process is gone.
    EventPoster::releaseShared();

    killProcessGroup(getpid());
    KIV_DEBUG("Shutdown complete");

    if (s_isSessionChange && !s_isSessionChangeLogIn)
        kivExit(1, true, "Server session change");
    if (s_isSessionChange && s_isSessionChangeLogIn)
        kivExit(2, true, "Server user session start");
    kivExit(finalCode, true, "Server final shutdown");
}

} // namespace kiv
