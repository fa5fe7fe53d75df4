#pragma once
// The hub's side of what the local cursor capture asks of it.

#include "CursorHub.h"

namespace kiv {

/// Answers the cursor capture from the server's state, settings and file
/// cache; one process-wide instance. Any thread.
class ServerCursorHub : public CursorHub
{
public:
    bool isCapturingCursor() override;
    bool localCursorEnabled() override;
    int connectedClients() override;
    void updateClientCursor(const std::string& name, int x, int y) override;
    bool hasCachedFile(const std::string& name) override;
    bool addCachedFile(const std::string& name, unsigned char* data, unsigned size) override;

    static ServerCursorHub& instance();
};

} // namespace kiv
