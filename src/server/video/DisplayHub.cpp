/*
 * Holds the process-wide pointer to the server's services and a fallback that stands in while none
 * is installed, so callers of get() need no null check.
 */
#include "DisplayHub.h"

#include "KivEvent.h"
#include "KivLogger.h"

#include <atomic>
#include <unistd.h>

namespace kiv {

namespace {

/// Used until the server installs its own (and in tools without a hub).
class DefaultDisplayHub : public DisplayHub
{
public:
    // The caller has handed over ownership, so the dropped event must be released here.
    void postToHub(BaseInternalEvent* event) override { event->release(); }
    uint64_t clientCount() override { return 0; }
    void resetKeepAwake() override {}
    bool atLoginWindow() override { return false; }
    [[noreturn]] void exitProcess(int status, const std::string& reason) override
    {
        KivLogger::critical("Exiting - " + reason + " (" + std::to_string(status) + ")");
        // Skips exit handlers and static destructors, which could otherwise run while other
        // threads still use the displays.
        _exit(status);
    }
};

DefaultDisplayHub s_defaultHost;
std::atomic<DisplayHub*> s_host{nullptr};

} // namespace

DisplayHub::~DisplayHub() = default;

void DisplayHub::endWithoutDisplays()
{
    exitProcess(42, "No displays found");
}

void DisplayHub::install(DisplayHub* host)
{
    s_host.store(host);
}

DisplayHub* DisplayHub::get()
{
    DisplayHub* host = s_host.load();
    return host != nullptr ? host : &s_defaultHost;
}

} // namespace kiv
