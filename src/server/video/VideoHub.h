#pragma once
// What the video sources and their factory need of the server hub, which
// lives in a higher folder: the cursor-capture answer, the access limitation
// and the report of a stalled source.

#include "KivEvent.h"

#include <string>

namespace kiv {

/// The hub's side, registered once at start-up by the hub (setInstance) and
/// called from video source threads, the factory thread and the main thread.
/// Without a registered hub the answers are those of a server with no
/// clients: the cursor is captured, access is never limited, reports are
/// only logged.
class VideoHub
{
public:
    virtual ~VideoHub() = default;

    virtual bool isCapturingCursor() = 0;
    virtual bool accessLimited(bool limitedOnly) = 0;
    virtual bool enableAccessLimitation(bool fromTimer) = 0;
    virtual bool disableAccessLimitation(bool fromTimer) = 0;
    /// A source stopped responding: a ServerClientProxyDisplayEvent of that
    /// type for the source's display.
    virtual void postVideoSourceEvent(KivEvent::KivEventType type, const std::string& sourceId, int display) = 0;

    /// Registers the hub (null unregisters); the caller keeps it alive.
    static void setInstance(VideoHub* hub);

    // Calls on the registered hub, or the defaults above.
    static bool capturingCursor();
    static bool isAccessLimited(bool limitedOnly);
    static bool limitAccess(bool fromTimer);
    static bool unlimitAccess(bool fromTimer);
    static void reportVideoSource(KivEvent::KivEventType type, const std::string& sourceId, int display);
    /// Ends the process through the display host (the server's exit).
    [[noreturn]] static void exit(int status, const std::string& reason);
};

} // namespace kiv
