#pragma once
// What the download monitor asks of the server that owns it: the hub's
// queue and warnings, and the console user's files through the user-space
// server.

#include <cstdint>
#include <string>

namespace kiv {

class BaseInternalEvent;
class FileInfoList;

/// Implemented by the server; called from the monitor thread, the client
/// connections' threads and the download handler's web threads. Any thread.
class DownloadHub
{
public:
    virtual ~DownloadHub();

    /// Hands an event to the server's queue, which owns it from then on.
    virtual void postToServer(BaseInternalEvent* event) = 0;
    /// A user message to the clients that hold keyboard-and-mouse control.
    virtual void sendWarningToControllers(int code, const std::string& text) = 0;
    /// Every connected client reloads its settings.
    virtual void sendConfigUpdateToClients() = 0;
    /// A user is signed in on the console.
    virtual bool isUserSession() = 0;

    /// Merges a listing of the directory (or of the files on the clipboard)
    /// into list; the number of entries appended or re-marked, 0 on failure.
    virtual int getFileInformation(const std::string& path, FileInfoList& list, bool clipboard) = 0;
    /// Reads a file that still has the size and modification time it was
    /// listed with; the bytes are the caller's (free). changed is set when
    /// the file was refused for having changed since.
    virtual bool getFileBuffer(const std::string& path, uint64_t size, uint64_t modified, char*& buffer,
                               uint64_t& bufferSize, bool& changed) = 0;
    virtual bool deleteFile(const std::string& path) = 0;
    /// Creates a folder and its parents in the console user's session;
    /// createdPath receives the expanded path.
    virtual bool createDirectory(const std::string& path, std::string& createdPath) = 0;
    /// Expands a path ("${HOME}/...") as the console user sees it.
    virtual bool translatePath(const std::string& path, std::string& translatedPath) = 0;
};

} // namespace kiv
