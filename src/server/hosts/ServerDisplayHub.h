#pragma once
// The server's side of the display code's host interface.

#include "DisplayHub.h"

namespace kiv {

/// Connects the display registry to the hub, the client list, the
/// keep-awake process, the console session and the process exit. Stateless;
/// any thread. installServerDisplayHub() installs the process's one instance.
class ServerDisplayHub : public DisplayHub
{
public:
    void postToHub(BaseInternalEvent* event) override;
    uint64_t clientCount() override;
    void resetKeepAwake() override;
    bool atLoginWindow() override;
    [[noreturn]] void exitProcess(int status, const std::string& reason) override;
    void endWithoutDisplays() override;
};

/// Installs the server's display host (idempotent).
void installServerDisplayHub();

} // namespace kiv
