// Where the client proxy meets its video capture sessions: the video socket,
// the video setup, the routing of a display's client messages, the video
// events of the loop, the tick's monitoring and statistics, and the sessions'
// shutdown. The capture sessions are built in capture/; until they are, no
// display ever has a session and every operation here answers accordingly.

#include "ClientProxy.h"

#include "KivLogger.h"

#define KIV_CP_FILE 111

namespace kiv {

bool ClientProxy::addVideoSocket(KivWebSocket* socket, int display)
{
    (void)socket;
    // No video capture session can take the socket: it stays the caller's.
    KivLogger::error(id() + ": Can't create capture session for display " + std::to_string(display) +
                     ", video capture is not available");
    return false;
}

bool ClientProxy::setupVideoSession(int display)
{
    KivLogger::error(id() + ": Can't create capture session for display " + std::to_string(display) +
                     ", video capture is not available");
    return false;
}

bool ClientProxy::routeVideoSessionMessage(int messageType, int display, const KivMessage& message)
{
    (void)messageType;
    (void)display;
    (void)message;
    return false;
}

bool ClientProxy::hasVideoSession(int display)
{
    KivScopedLock lock(&m_videoSessionsMutex);
    return display >= 0 && display < static_cast<int>(m_videoSessions.size()) &&
           m_videoSessions[static_cast<std::size_t>(display)] != nullptr;
}

void ClientProxy::handleVideoSourceFailure(ClientInternalEvent* event)
{
    KIV_DEBUG(id() + ": Received changed signal '" + event->toString() + "'");
    if (!hasVideoSession(event->m_display))
        KIV_DEBUG(id() + ": No capture session for display " + std::to_string(event->m_display));
}

void ClientProxy::forwardVideoSourceEvent(ClientInternalEvent* event)
{
    const int display = event->m_display;
    if (display > static_cast<int>(m_videoSessions.size()) - 1)
    {
        KivLogger::warning(id() + ": Received out-of range display id, ignoring message");
        return;
    }
    if (display >= 0 && !hasVideoSession(display))
        KivLogger::error((event->m_type == KivEvent::VS_ParameterChanged ? "Can't find capture session handler for display "
                                                                          : "Can't find capture session for display ") +
                         std::to_string(display));
}

void ClientProxy::shutdownCaptureSession(int display, int code)
{
    (void)code;
    if (!hasVideoSession(display))
        return;
}

void ClientProxy::sendEventToVideoCaptureSessions(KivEvent::KivEventType type)
{
    (void)type;
}

void ClientProxy::monitorComponents()
{
}

void ClientProxy::generateSenderStats()
{
}

void ClientProxy::shutdownVideoSessions(bool deleteSessions)
{
    (void)deleteSessions;
}

void ClientProxy::appendVideoSessionFigures(std::string lists[5])
{
    (void)lists;
}

} // namespace kiv
