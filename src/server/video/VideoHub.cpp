#include "VideoHub.h"

#include "KivLogger.h"

#include <atomic>
#include <unistd.h>

namespace kiv {

namespace {

std::atomic<VideoHub*> s_hub{nullptr};

} // namespace

void VideoHub::setInstance(VideoHub* hub)
{
    s_hub.store(hub, std::memory_order_release);
}

bool VideoHub::capturingCursor()
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    return hub == nullptr || hub->isCapturingCursor();
}

bool VideoHub::isAccessLimited(bool limitedOnly)
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    return hub != nullptr && hub->accessLimited(limitedOnly);
}

bool VideoHub::limitAccess(bool fromTimer)
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    return hub != nullptr && hub->enableAccessLimitation(fromTimer);
}

bool VideoHub::unlimitAccess(bool fromTimer)
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    return hub != nullptr && hub->disableAccessLimitation(fromTimer);
}

void VideoHub::reportVideoSource(KivEvent::KivEventType type, const std::string& sourceId, int display)
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    if (hub != nullptr)
        hub->postVideoSourceEvent(type, sourceId, display);
    else
        KivLogger::debug(sourceId + ": No hub for " + KivEvent::toString(type));
}

void VideoHub::exit(int status, bool immediate, const std::string& reason)
{
    VideoHub* hub = s_hub.load(std::memory_order_acquire);
    if (hub != nullptr)
        hub->exitProcess(status, immediate, reason);
    // No server application: end as it would, without running exit handlers
    // on a thread that is not the main thread.
    if (!reason.empty())
        KivLogger::critical("Exiting - " + reason + " (" + std::to_string(status) + ")");
    ::_exit(status);
}

} // namespace kiv
