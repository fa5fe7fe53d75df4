#pragma once
// What the local cursor capture asks of the server hub that owns it.

#include <string>

namespace kiv {

/// Implemented by the server; the capture thread calls it. Any thread.
class CursorHub
{
public:
    virtual ~CursorHub();

    /// The installed host, or nullptr before the server installs one.
    static CursorHub* get();
    static void install(CursorHub* host);

    /// The cursor is drawn into the captured video.
    virtual bool isCapturingCursor() = 0;
    /// "Server.LocalCursor" is on.
    virtual bool localCursorEnabled() = 0;
    /// Number of connected client proxies.
    virtual int connectedClients() = 0;
    /// Tells every connected client the new cursor file name.
    virtual void updateClientCursor(const std::string& name, int x, int y) = 0;
    /// The server's in-memory file cache, which the web server serves.
    virtual bool hasCachedFile(const std::string& name) = 0;
    virtual bool addCachedFile(const std::string& name, unsigned char* data, unsigned size) = 0;
};

} // namespace kiv
