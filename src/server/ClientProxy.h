#pragma once
// The server's object for one connected client: its event loop, its control
// receive and send threads, its sockets, and what the hub reads and sets for
// the multi-user rules (keyboard-and-mouse access, pauses, guest entry).

#include "GuestInvite.h"
#include "KivEventThread.h"
#include "KivMutex.h"

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace kiv {

class ClientProxyReceiveThread;
class ClientProxySender;
class KivWebSocket;
class UserSession;

/// One client (browser or native). Created and deleted only by the hub
/// thread; its own thread runs the event loop, which ends on a stop request,
/// an empty wake-up or a socket error and then reports CP_Terminated to the
/// hub. Flags the hub reads from other threads are atomics.
class ClientProxy : public KivEventThreadWithTimeouts
{
public:
    ClientProxy(const std::string& userName, bool admin, Poco::AutoPtr<GuestInvite> invite, bool videoPaused,
                bool audioPaused, std::shared_ptr<UserSession> session, const std::string& language);
    ~ClientProxy() override;

    /// Attaches a socket by kind; on true the proxy owns it.
    bool addSocket(bool video, bool audio, bool native, KivWebSocket* socket, int display);
    /// Attaches a tunnel socket; tunnels are not carried by this server yet,
    /// so the socket is refused (false) and stays the caller's.
    bool addTunnelSocket(KivWebSocket* socket, std::string uri);

    bool sendControlMessage(std::string text, std::string name, bool log);
    bool sendDisconnectMessage(int display, int code);
    bool sendServerWarning(int display, int code, bool set, std::string extraText);
    bool sendClientID();
    bool sendMUUpdate(std::string text);
    bool sendMUErrorMsg(std::string text);
    bool sendInviteKeyToHostMsg(std::string key);
    bool sendConfirmGuestUserConnect(std::string guestName, std::string inviteKey);
    bool sendKBMAccessChangedMessage();
    bool sendVideoPausedChangedMessage();

    void assignKBMAccess();
    void revokeKBMAccess();
    void pauseVideo();
    void resumeVideo();
    void pauseAudio();
    void resumeAudio();
    void disconnectTunnel() {}

    void assembleClientInfo(Poco::JSON::Object::Ptr& object, std::string& summary);

    bool isGuest() const { return !m_guestInvite.isNull(); }
    bool isWebClient() const { return m_nativeCtrlSocket.load() == nullptr; }
    /// The guest name for a guest, else the user name.
    std::string displayName() const;
    std::string sessionId() const;
    std::string clientHost() const { return m_clientHost; }
    int clientPort() const { return m_clientPort; }
    std::string clientAddress() const { return m_clientAddress; }

    void work() override;
    /// Orderly teardown on the proxy's own thread after its loop ended.
    void cleanClientProxy();

    /// Wakes the loop after a stop request (an empty event).
    void wake() { addEvent(nullptr); }

    // Facts read and set by the hub.
    std::atomic<bool> m_hasKBMAccess{false};
    Poco::AutoPtr<GuestInvite> m_guestInvite;
    const std::string m_userName;
    std::atomic<bool> m_signedOut{false};
    const bool m_isAdmin;
    std::atomic<bool> m_isLocalHost{false};
    std::atomic<bool> m_videoPaused;
    std::atomic<bool> m_videoPausedPrevious;
    std::atomic<bool> m_audioPaused;
    std::atomic<bool> m_audioPausedPrevious;
    std::atomic<bool> m_disconnectMessageSent{false};
    std::atomic<int32_t> m_minPing{100000};
    std::atomic<int32_t> m_recentMinPing{100000};
    const std::string m_language;
    const unsigned int m_serverErrorCode;

    /// Proxies constructed and not yet destroyed.
    static std::atomic<int> s_liveCount;
    /// Number for the next proxy without a web session.
    static int32_t s_clientNumber;
    static KivMutex s_clientNumberMutex;

private:
    void nameProxy();

    std::shared_ptr<UserSession> m_userSession;
    std::string m_sessionToken;
    std::string m_clientAddress;
    std::string m_clientHost;
    int32_t m_clientPort = 0;
    ClientProxySender* m_sender = nullptr;
    ClientProxyReceiveThread* m_receiveThread = nullptr;
    std::atomic<KivWebSocket*> m_ctrlSocket{nullptr};
    std::atomic<KivWebSocket*> m_nativeCtrlSocket{nullptr};
    std::atomic<KivWebSocket*> m_audioSocket{nullptr};
    std::list<int> m_sentWarningCodes;
    KivMutex m_socketMutex;
};

/// The client-ID suffix for a web session's connection count: "" for 0, then
/// "a".."z", "aa".. (bijective base 26 as the naming rule writes it).
std::string clientIdSuffix(int count);

} // namespace kiv
