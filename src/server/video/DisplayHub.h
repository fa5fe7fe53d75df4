#pragma once
// What the display code needs of the server above it: the hub's event
// queue, the client count, the keep-awake process, the login-window state
// and the process exit. The server installs its implementation at start-up.

#include <cstdint>
#include <string>

namespace kiv {

class BaseInternalEvent;

/// The server's services for the display registry. install() once before
/// the displays are loaded; every method may be called from any thread.
/// Without an installed host, events are dropped, no client counts, the
/// console is in a user session and an exit ends the process at once.
class DisplayHub
{
public:
    virtual ~DisplayHub();

    /// Hands an event to the server hub's queue, which then owns it; never
    /// blocks (a full queue deletes it).
    virtual void postToHub(BaseInternalEvent* event) = 0;
    /// The number of connected client proxies.
    virtual uint64_t clientCount() = 0;
    /// Restarts the keep-awake process after a display fell asleep.
    virtual void resetKeepAwake() = 0;
    /// True while the console shows the login window.
    virtual bool atLoginWindow() = 0;
    /// Ends the process with status, logging the reason; does not return.
    [[noreturn]] virtual void exitProcess(int status, const std::string& reason) = 0;
    /// Ends the server because no display is left (status 42): clients still
    /// connected are told the server shuts down. Does not return; called on
    /// the display monitor's thread without display locks held.
    virtual void endWithoutDisplays();

    /// Installs the host (not owned; it must outlive every display call).
    static void install(DisplayHub* host);
    /// The installed host, or the default one.
    static DisplayHub* get();
};

} // namespace kiv
