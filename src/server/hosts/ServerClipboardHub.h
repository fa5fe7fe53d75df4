#pragma once
// The hub's and the user-space server's side of what the clipboard handler
// asks of the server.

#include "ClipboardHub.h"

namespace kiv {

/// Forwards the clipboard handler's events to the hub and its clipboard
/// requests to the console user's user-space server. Any thread.
class ServerClipboardHub : public ClipboardHub
{
public:
    void postToServer(BaseInternalEvent* event) override;
    void postCopyError(const std::string& clientId, const KivMessage& message) override;
    void postPasteAck(const std::string& clientId) override;
    void sendWarningToControllers(int code) override;
    bool hasClient(const std::string& clientId) override;
    bool isConnected() override;
    bool getClipboardBuffer(char*& buffer, int& length) override;
    bool updatePasteBuffer(const std::string& text) override;

    static ServerClipboardHub& instance();
};

} // namespace kiv
