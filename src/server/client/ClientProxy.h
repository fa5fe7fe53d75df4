#pragma once
// The server's object for one connected client: its event loop with a
// one-second tick, its control receive and send threads, its sockets, the
// client-info handshake, the control messages it sends, and what the hub
// reads and sets for the multi-user rules (keyboard-and-mouse access, pauses,
// guest entry).

#include "CaffeinateConnection.h"
#include "CaptureSessionProxy.h"
#include "ClientInfo.h"
#include "ClientProxyVHThread.h"
#include "GuestInvite.h"
#include "KivEventThread.h"
#include "KivMessage.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "QoSIntervalStats.h"
#include "ServerIntervalType.h"
#include "ValueContainer.h"

#include <Poco/AutoPtr.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

class AudioCaptureSession;
class ClientAudioStatusChangeEvent;
class ClientProxyReceiveThread;
class ClientProxySender;
class KivTunnelInterface;
class KivWebSocket;
class UserSession;
class VideoCaptureSession;

/// One client (browser or native). Created and deleted only by the hub
/// thread; its own thread runs the event loop and the tick, and tears the
/// client down when the loop ends, then reports CP_Terminated to the hub.
/// Flags the hub and other threads read are atomics; the video session slots
/// are guarded by m_videoSessionsMutex.
class ClientProxy : public KivEventThreadWithTimeouts, public CaptureSessionProxy
{
public:
    ClientProxy(const std::string& userName, bool admin, Poco::AutoPtr<GuestInvite> invite, bool videoPaused,
                bool audioPaused, std::shared_ptr<UserSession> session, const std::string& language);
    ~ClientProxy() override;

    // Socket attachment (hub thread; tunnels on the proxy's thread).
    /// Attaches a socket by kind; on true the proxy (or what it handed the
    /// socket to) owns it, on false it stays the caller's.
    bool addSocket(bool video, bool audio, bool native, KivWebSocket* socket, int display);
    /// Attaches a tunnel socket; on false the socket stays the caller's.
    bool addTunnelSocket(KivWebSocket* socket, std::string uri);

    // The handshake and the client's own requests (proxy thread).
    bool processClientInfo(KivMessage& message);
    bool processRemoteClientEvent(ClientInternalEvent* event);

    // Messages to the client (any thread unless noted).
    bool sendControlMessage(std::string text, std::string name, bool log);
    int computeNetworkPing();
    bool sendDisconnectMessage(int display, int code);
    /// The text of message 109 with that user message for a display (-1: all);
    /// empty for a code without a user message.
    static std::string disconnectMessageText(int display, int code);
    /// Proxy thread only (one-shot bookkeeping).
    bool sendServerWarning(int display, int code, bool set, std::string extraText);
    bool sendClientID();
    /// Proxy thread: the server information, 103 for a layout update, else 101.
    bool sendServerInfo(bool layoutUpdate);
    bool sendLocalCursorURL(std::string url);
    bool sendMUUpdate(std::string text);
    bool sendMUErrorMsg(std::string text);
    bool sendInviteKeyToHostMsg(std::string key);
    bool sendConfirmGuestUserConnect(std::string guestName, std::string inviteKey);
    bool sendKBMAccessChangedMessage();
    bool sendVideoPausedChangedMessage();
    bool sendAudioStatusChangedMessage(ClientAudioStatusChangeEvent* event);
    bool sendVideoWSConnected(int display);
    bool sendAudioParameterAndWSConnected();

    // Rights and pauses (the hub's rules; the worker also revokes a guest it
    // removes, so the flags are atomics and the change is queued as an event).
    void assignKBMAccess();
    void revokeKBMAccess();
    /// Names, in the next keyboard-and-mouse notice (156), the client that
    /// has them now; whileAway: they went there while this user's page was
    /// away, and the notice is sent now. Any thread.
    void tellKBMTakenBy(const std::string& byName, bool whileAway);
    void pauseVideo();
    void resumeVideo();
    void pauseAudio();
    void resumeAudio();
    /// Drops the tunnel without waiting for it (any thread, any lock held).
    void disconnectTunnel();
    void disconnectVirtualHere();
    /// True while the proxy holds a tunnel end (any thread).
    bool hasTunnel();

    /// Fills a multi-user status entry and appends this client's summary part; true.
    bool assembleClientInfo(Poco::JSON::Object::Ptr& entry, std::string& summary);
    /// The client kind as of the last handshake; safe from any thread.
    bool isWebClient() const { return m_webClient.load(); }

    bool isGuest() const { return !m_guestInvite.isNull(); }
    /// The guest name for a guest, else the user name.
    std::string displayName() const;
    std::string sessionId() const;
    /// The client was made under a web session that has ended since (never
    /// with sign-in off). Hub thread.
    bool webSessionEnded() const;
    std::string clientHost() const { return m_clientHost; }
    int clientPort() const { return m_clientPort; }
    std::string clientAddress() const { return m_clientAddress; }

    void work() override;
    /// Orderly teardown on the proxy's own thread after its loop ended.
    void cleanClientProxy();
    /// Keeps the web session valid for at least seconds from now (any thread).
    void setMinimumSessionTimeout(int seconds);

    /// Wakes the loop after a stop request (an empty event).
    void wake() { addEvent(nullptr); }

    // The video paths: the capture sessions of the client's displays live in
    // capture/; these operations are where the proxy meets them.
    /// Hands a video socket to the display's session, creating it first.
    bool addVideoSocket(KivWebSocket* socket, int display);
    /// Finds or creates the display's session after a valid video setup and
    /// posts the setup to it.
    bool setupVideoSession(int display);
    /// Routes a display's client message (start, stop, statistics, ACK,
    /// resync, parameter change) to its session; false when it has none.
    bool routeVideoSessionMessage(int messageType, int display, const KivMessage& message);
    bool hasVideoSession(int display);
    /// Ends the display's session and, with a code, tells the client why;
    /// onlyIfEnded leaves a session that is still running (the report of an
    /// ended one came after a newer session took its display).
    void shutdownCaptureSession(int display, int code, bool onlyIfEnded = false);
    void sendEventToVideoCaptureSessions(KivEvent::KivEventType type);
    /// Queues a ClientInternalEvent of that type and display at the proxy.
    bool addVideoEvent(KivEvent::KivEventType type, int display) override;

    // What the capture sessions ask of their proxy (any thread).
    std::string id() override { return KivThread::id(); }
    bool postEvent(BaseEvent* event) override { return addEvent(event); }
    bool postWarning(int code, bool set, int display) override;
    KivMutex& socketMutex() override { return m_socketMutex; }
    void reportSendIntervalBytes(int videoBytes, int audioBytes) override;
    int minPing() override { return m_minPing.load(); }
    int recentMinPing() override { return m_recentMinPing.load(); }
    bool videoPaused() override { return m_videoPaused.load(); }
    std::list<KivVideoStreamSpec> decodeCaps() override;
    long long audioBitsPerInterval() override;
    /// The stat request's audio figure for a ring of audio bits per
    /// interval: the average plus 0.49, truncated, and 0 when that is below
    /// 25 or the ring is empty.
    static long long statAudioBits(const ValueContainer<long long>& ring);

    // Facts read and set by the hub and the other threads.
    std::atomic<bool> m_hasKBMAccess{false};
    /// A guest's web session holds keyboard and mouse, so it may upload;
    /// set by the hub whenever that changes.
    std::atomic<bool> m_sessionMayUpload{false};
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
    /// The code of the one disconnect message sent to the client; 0 while none.
    std::atomic<int> m_disconnectCode{0};
    /// The control connection failed, fell silent or ended without the
    /// client's closing frame (set by the receive thread).
    std::atomic<bool> m_connectionLost{false};
    std::atomic<bool> m_clientIdSent{false};
    std::atomic<int32_t> m_minPing{100000};
    std::atomic<int32_t> m_recentMinPing{100000};
    const std::string m_language;
    /// The hub's error bits at construction; the handshake may set 2.
    unsigned int m_serverErrorCode;
    /// Set on the proxy's thread by the first accepted handshake; the
    /// receive thread reads it to hold back everything but the handshake.
    std::atomic<bool> m_clientInfoReceived{false};
    // Set by the receive thread when it hands a client info to the proxy's
    // loop, which accepts it a moment later.
    std::atomic<bool> m_clientInfoForwarded{false};
    /// Written by the proxy's thread during the handshake only.
    ClientInfo m_clientInfo;
    /// m_clientInfo's kind test, published for the hub's status lists.
    std::atomic<bool> m_webClient{true};
    /// Bytes sent to this client per interval (total, video, audio).
    QoSIntervalStats m_clientStats{4, 12};
    /// Held while the client's sockets are closed, one at a time.
    KivMutex m_socketMutex;
    /// Guards m_videoSessions, m_videoStreamSpec and the audio session's creation.
    KivMutex m_videoSessionsMutex;
    std::vector<VideoCaptureSession*> m_videoSessions;
    KivVideoStreamSpec m_videoStreamSpec{0, 0, 8};
    std::atomic<AudioCaptureSession*> m_audioSession{nullptr};
    /// The client's only tunnel end; created on the proxy's thread, dropped
    /// by the hub's (pause, access revoked) or the destructor, under the lock.
    KivMutex m_tunnelMutex;
    KivTunnelInterface* m_tunnel = nullptr;
    /// Dropped tunnels asked to stop and not yet joined: the proxy's thread
    /// (or the destructor) deletes them, never the dropping thread, which may
    /// hold the client list. Guarded by m_tunnelMutex.
    std::list<KivTunnelInterface*> m_retiredTunnels;
    /// The client's USB forwarding requests; fed by the receive thread.
    ClientProxyVHThread m_vhThread;
    /// The hub's interval count when the proxy was built.
    const ServerIntervalType m_connectInterval;
    /// Where the wait for the user-space audio server began in the global
    /// interval count; -1 while not waiting. Written by the proxy's thread.
    std::atomic<int64_t> m_audioCheckStartInterval{-1};

    /// The most display slots a proxy has (the largest Server.MaxScreens).
    static constexpr int kMaxDisplaySlots = 32;
    /// Forgets the video-source failure counts (tests).
    static void resetVideoSourceFailures();

    /// Proxies constructed and not yet destroyed.
    static std::atomic<int> s_liveCount;
    /// Number for the next proxy without a web session.
    static int32_t s_clientNumber;
    static KivMutex s_clientNumberMutex;

private:
    /// Stops and deletes the tunnel end at the proxy's end of life.
    void releaseTunnel();
    /// Deletes (joins) the dropped tunnels; with no lock held.
    void reapRetiredTunnels();
    /// At a client's end: stops the USB forwarding client program when no
    /// remaining client holds keyboard and mouse or a tunnel.
    void releaseUsbForwarding();
    /// True when a client other than leaving holds keyboard and mouse or a tunnel.
    static bool usbForwardingInUse(const ClientProxy* leaving);
    void nameProxy();
    /// One event of the loop; false when the loop is to end.
    void dispatchEvent(BaseInternalEvent* event);
    void tick();
    /// The tick's audio-server step: waits for the user-space audio server
    /// and tells the client when it does not come, or clears the warning
    /// when it comes later.
    void checkAudioServer();
    void warnUserWhenAudioServerDown();
    void recordPing(int roundTripTime);
    void rejectClient();
    bool readVersion(KivMessage& message, const std::string& key, int32_t& major, int32_t& minor);
    /// The video paths of the loop, the tick and the teardown.
    void handleVideoSourceFailure(ClientInternalEvent* event);
    void forwardVideoSourceEvent(ClientInternalEvent* event);
    void monitorComponents();
    void generateSenderStats();
    /// Takes every video session out of its slot, then shuts it down and
    /// frees it without the slots' lock.
    void shutdownVideoSessions();
    /// Shuts down, joins and frees a session already out of its slot.
    static void endVideoSession(VideoCaptureSession* session);
    /// Creates and starts the audio session when there is none; call with
    /// m_videoSessionsMutex held.
    AudioCaptureSession* ensureAudioSession();
    /// Appends this client's per-session figures to the five status lists.
    void appendVideoSessionFigures(std::string lists[5]);
    /// Creates the display's session unless it exists; false (with the
    /// display's event posted) for an unknown or sleeping display. Called
    /// with m_videoSessionsMutex held.
    VideoCaptureSession* findOrCreateVideoSession(int display, const std::string& creationLine);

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
    /// What the next keyboard-and-mouse notice says of where they went;
    /// guarded by m_kbmTakenMutex (set by the hub, read by the proxy).
    std::mutex m_kbmTakenMutex;
    std::string m_kbmTakenBy;
    bool m_kbmTakenWhileAway = false;
    std::string m_localCursorURL;
    bool m_usbLibWarningSent = false;
    /// The audio-server wait ended (proxy thread only), and whether the
    /// server was there then or came later.
    bool m_audioServerCheckDone = false;
    bool m_audioServerAvailable = false;
    ValueContainer<int> m_pingValues{3};
    CaffeinateConnection m_caffeinateConnection;
    /// Video bytes that senders reported from their own threads, folded into
    /// m_clientStats by the proxy's thread.
    std::atomic<int64_t> m_pendingVideoBytes{0};
    /// statAudioBits of m_clientStats' audio ring, published by the proxy's
    /// thread at each closed interval for the video sessions' threads.
    std::atomic<long long> m_statAudioBits{0};
    /// Failed video sources per display slot, counted across all proxies
    /// (a client that reconnects after a failure goes on counting), and the
    /// failures before the stream source ever delivered a frame.
    static std::atomic<int> m_iNumVideoConnectTries[kMaxDisplaySlots];
    static std::atomic<int> s_iCPVideoSourceConnectTries;
};

/// The client-ID suffix for a web session's connection count: "" for 0, then
/// "a".."z", "aa".. (bijective base 26 as the naming rule writes it).
std::string clientIdSuffix(int count);

} // namespace kiv
