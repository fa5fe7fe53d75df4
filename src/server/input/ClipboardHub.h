#pragma once
// What the clipboard handler asks of the server that owns it: the hub's
// queue and warnings, and the console user's clipboard through the
// user-space server.

#include <string>

namespace kiv {

class BaseInternalEvent;
class KivMessage;

/// Implemented by the server; called from the hub thread and the copy job's
/// thread. Any thread.
class ClipboardHub
{
public:
    virtual ~ClipboardHub();

    /// The installed host, or nullptr before the server installs one.
    static ClipboardHub* get();
    static void install(ClipboardHub* host);

    /// Hands an event to the server's queue, which owns it from then on.
    virtual void postToServer(BaseInternalEvent* event) = 0;
    /// Queues the copy error message (207) for the client.
    virtual void postCopyError(const std::string& clientId, const KivMessage& message) = 0;
    /// Queues the paste acknowledgement (205) for the client.
    virtual void postPasteAck(const std::string& clientId) = 0;
    /// A user message to the clients that hold keyboard-and-mouse control.
    virtual void sendWarningToControllers(int code) = 0;

    /// True while the client is still one of the hub's clients; a copy for
    /// a client that left ends early.
    virtual bool hasClient(const std::string& clientId) = 0;

    virtual bool isConnected() = 0;
    /// The console user's clipboard text; a heap buffer the caller frees.
    virtual bool getClipboardBuffer(char*& buffer, int& length) = 0;
    virtual bool updatePasteBuffer(const std::string& text) = 0;
};

} // namespace kiv
