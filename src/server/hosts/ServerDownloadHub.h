#pragma once
// The hub's and the user-space server's side of what the download monitor
// asks of the server.

#include "DownloadHub.h"

namespace kiv {

/// Forwards the monitor's requests to the server hub and to the console
/// user's user-space server; one process-wide instance. Any thread.
class ServerDownloadHub : public DownloadHub
{
public:
    void postToServer(BaseInternalEvent* event) override;
    void sendWarningToControllers(int code, const std::string& text) override;
    void sendConfigUpdateToClients() override;
    bool isUserSession() override;
    int getFileInformation(const std::string& path, FileInfoList& list, bool clipboard) override;
    bool getFileBuffer(const std::string& path, uint64_t size, uint64_t modified, char*& buffer, uint64_t& bufferSize,
                       bool& changed) override;
    bool deleteFile(const std::string& path) override;
    bool createDirectory(const std::string& path, std::string& createdPath) override;
    bool translatePath(const std::string& path, std::string& translatedPath) override;

    /// Makes the one instance the download monitor's host.
    static void install();
};

} // namespace kiv
