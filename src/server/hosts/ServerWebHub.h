#pragma once
// The server core's side of WebHub.

#include "WebHub.h"

namespace kiv {

/// Answers the web server from Server's settings and client list and from
/// the invitation list. Stateless; installed once (install() is idempotent),
/// used from any web handler thread.
class ServerWebHub final : public WebHub
{
public:
    /// Installs the one instance as the web server's hub; always true.
    static bool install();

    bool useHTTPS() override;
    uint16_t port() override;
    std::string pathPrefix() override;
    std::string sameOriginHeadersMode() override;
    std::string cookieSameSite() override;
    int maxClientCount() override;
    bool reconfirmGuests() override;

    uint64_t clientListSize() override;
    bool requestClientConnect() override;
    bool checkClientReconnect(const Poco::Net::SocketAddress& address) override;
    bool getConnectedHost(std::string& name) override;
    GuestAdmission admitGuest(const std::string& inviteKey, const std::string& guestName) override;
    bool confirmGuestUserConnect(const std::string& guestName, const std::string& inviteKey) override;
    bool startReconnectCleanUpTimer() override;

    bool addEvent(BaseEvent* event) override;

    std::string pendingDownloadKey() override;
    bool getDownloadBuffer(const std::string& name, const std::string& key, char*& buffer, uint64_t& size,
                           std::string& refusal) override;
    bool handleDownload(const std::string& name, const std::string& key, int action) override;
    void resumeDownloadMonitor() override;
    bool sessionHoldsKeyboardAndMouse(const std::string& sessionID) override;

    bool clientStatusList(std::string& text) override;
    void notifyClientsConfigChanged() override;
    [[noreturn]] void endForRestart(int code) override;
};

} // namespace kiv
