#pragma once
// The download monitor's offer of one file to the client that holds
// keyboard-and-mouse control; the hub turns it into message 360.

#include "KivEvent.h"

#include <cstdint>
#include <string>

namespace kiv {

/// Posted by the download monitor to the hub's queue (CP_FileDownload).
class ServerFileDownloadEvent : public BaseInternalEvent
{
public:
    ServerFileDownloadEvent(std::string clientId, std::string fileName, uint64_t size, std::string downloadKey,
                            bool clipboard)
        : BaseInternalEvent(KivEvent::CP_FileDownload), m_fileName(std::move(fileName)), m_size(size),
          m_downloadKey(std::move(downloadKey)), m_clientId(std::move(clientId)), m_clipboard(clipboard)
    {
    }
    ~ServerFileDownloadEvent() override = default;

    std::string m_fileName;
    uint64_t m_size;
    std::string m_downloadKey;
    std::string m_clientId;
    bool m_clipboard;
};

} // namespace kiv
