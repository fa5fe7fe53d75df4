#pragma once
// What the web server needs of the hub: its listener settings, the client
// admission questions and a way to post events. The server core implements
// it; the web server never includes the hub's own headers.

#include "GuestInvite.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <string>

namespace kiv {

class BaseEvent;

/// A guest's sign-in as the hub answered it.
struct GuestAdmission
{
    bool inviteFound = false;
    /// GuestAdmitResult of the invitation, before any reconfirmation rule.
    int verdict = UnknownState;
    std::string inviteKey;
    /// The guest's entry after the admission; null when it has none.
    Poco::AutoPtr<GuestInvite> guest;
};

/// The hub as the web server sees it. One implementation is installed for
/// the process before the listener starts; every call may come from any web
/// handler thread, and settings are read at each call, so changes hold at once.
class WebHub
{
public:
    virtual ~WebHub() = default;

    /// The installed hub; throws Poco::IllegalStateException when none is.
    static WebHub& get();
    static void install(WebHub* hub);

    // Listener settings.
    virtual bool useHTTPS() = 0;
    virtual uint16_t port() = 0;
    virtual std::string pathPrefix() = 0;
    virtual std::string sameOriginHeadersMode() = 0;
    virtual std::string cookieSameSite() = 0;
    virtual int maxClientCount() = 0;
    virtual bool reconfirmGuests() = 0;

    // Client admission.
    virtual uint64_t clientListSize() = 0;
    virtual bool requestClientConnect() = 0;
    virtual bool checkClientReconnect(const Poco::Net::SocketAddress& address) = 0;
    virtual bool getConnectedHost(std::string& name) = 0;
    virtual GuestAdmission admitGuest(const std::string& inviteKey, const std::string& guestName) = 0;
    virtual bool confirmGuestUserConnect(const std::string& guestName, const std::string& inviteKey) = 0;
    virtual bool startReconnectCleanUpTimer() = 0;

    /// Hands an event to the hub thread, which owns it from then on.
    virtual bool addEvent(BaseEvent* event) = 0;

    // The download-folder monitor's offer.
    /// The key of the file the monitor offers now; empty when none.
    virtual std::string pendingDownloadKey() = 0;
    /// The offered file's bytes (malloc'ed, the caller's to free) when the key
    /// matches; on false, refusal says why when the client should be told
    /// (the file changed since it was offered).
    virtual bool getDownloadBuffer(const std::string& name, const std::string& key, char*& buffer, uint64_t& size,
                                   std::string& refusal) = 0;
    /// Applies the client's clean-up action to the offered file when the key matches.
    virtual bool handleDownload(const std::string& name, const std::string& key, int action) = 0;
    /// Lets the monitor go on scanning.
    virtual void resumeDownloadMonitor() = 0;
    /// One of the clients of that web session holds keyboard and mouse.
    virtual bool sessionHoldsKeyboardAndMouse(const std::string& sessionID) = 0;

    // Administration.
    /// The multi-user client-status text of every listed client; false when none is listed.
    virtual bool clientStatusList(std::string& text) = 0;
    /// Every client proxy sends its client the server parameters again.
    virtual void notifyClientsConfigChanged() = 0;
    /// Disconnects every client with the code, posts the shutdown and ends
    /// the process with status 0 at once. Does not return.
    [[noreturn]] virtual void endForRestart(int code) = 0;
};

} // namespace kiv
