/*
 * Forwards the static calls of the video sources to one registered hub through an atomic pointer,
 * and answers by itself while none is registered. Each forwarding call loads the pointer once and
 * works with that copy, so a call already under way may still reach a hub that has just been
 * unregistered.
 */
#include "VideoHub.h"

#include "DisplayHub.h"
#include "KivLogger.h"

#include <atomic>
#include <unistd.h>

namespace kiv {

namespace {

std::atomic<VideoHub*> s_hub{nullptr};

} // namespace

void VideoHub::setInstance(VideoHub* hub)
{
    // Pairs with the acquire loads below: a thread that sees the pointer also sees everything
    // written to the hub before it was registered.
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

void VideoHub::exit(int status, const std::string& reason)
{
    DisplayHub::get()->exitProcess(status, reason);
    // Not reached: the host ends the process.
    ::_exit(status);
}

} // namespace kiv
