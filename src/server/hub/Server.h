#pragma once
// The server hub: one event thread that owns the list of connected client
// proxies, admits new WebSockets, dispatches every server-wide event, runs
// the multi-user rules of hosts, guests, invitations and keyboard-and-mouse
// control, and keeps the server's settings, heartbeat and shutdown.

#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "ConfigTimeValue.h"
#include "ConfigUShortValue.h"
#include "KivEventThread.h"
#include "KivMutex.h"
#include "KvlCSCom.h"
#include "VideoSourceEvent.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Poco {
class Timer;
}

namespace kiv {

class ClipboardEventHandler;
class ServerCopyDataEvent;
class ServerFileDownloadEvent;

class ClientProxy;
class KivMessage;
class KvlServerWorkThread;
class MouseEventHandler;
class RedirectServer;
class ServerSocketEvent;
class ServerTunnelSocketEvent;
class WebSocketServer;

/// Kinds of console session change handed to Server::updateComponents.
enum SessionChangeEvent : int
{
    SessionChangeUpdate = 0,  ///< log-in or user switch: update in place
    SessionChangeRestart = 1, ///< log-out, or a restart is needed: stop the server
    SessionChangeLogIn = 2,   ///< a user session started: stop and restart at once
};

/// Web server mode passed to startWebSocketServer: 0 "online", 1 "waiting".
typedef int ServerWebMode;

/// The single hub (thread "Server"). Only the hub thread inserts proxies into
/// m_clientList and deletes them; every walk of the list, on any thread, holds
/// the recursive m_clientListMutex, which is taken before a proxy's queue
/// mutex, never after. Other threads reach the hub by posting events to its
/// queue or through the static operations below.
class Server : public KivEventThread
{
public:
    Server();
    ~Server() override;

    /// The hub; created on first call (the start-up makes it before other
    /// threads can call this).
    static Server* getServer();

    // ---- hub and client list ----
    static ClientProxy* lookupClientProxy(const std::string& clientId);
    static ClientProxy* lookupClientProxyByName(std::string name);
    static ClientProxy* getClientProxyController();
    /// Takes the proxy off the list (never deletes it); false when not listed.
    static bool removeClientProxyFromList(ClientProxy* proxy);
    static void sendEventToClients(KivEvent::KivEventType type, int display);
    static void sendVideoSourceUpdate(VideoSourceEvent event);
    static void updateClientCursor(std::string name, int x, int y);
    static bool sendAudioUpdateEventToAllClients(int status, std::string text, bool guestsOnly);
    static bool isCapturingCursor();
    static bool useHTTPS();
    static void setError(unsigned int code);
    static unsigned int getError();
    /// Number of listed clients (the copy kept beside the list).
    static uint64_t clientListSize() { return m_clientListSize.load(std::memory_order_relaxed); }

    void work() override;

    // ---- start-up and shutdown ----
    static bool initialize();
    static bool startWebSocketServer(ServerWebMode mode);
    /// After a failed start: the web server found its port taken.
    static bool webPortInUse() { return m_webPortInUse.load(); }
    static bool startRedirectServer();
    static void shutdown(int code, bool stopApplication);
    static bool disconnectAllClients(int code);
    static void doShutdown(int code, bool stopApplication);
    static bool shutdownWorkerThread();
    static bool shutdownWebServer();
    /// For a process about to end: the web server takes no new connection
    /// and answers what it holds, waiting for requests in progress up to
    /// bound (WebSocketServer::finish); a shutdown of it under way is
    /// waited for instead, also up to bound.
    static void finishWebServing(std::chrono::milliseconds bound);
    static bool shutdownRedirectWebServer();
    static void setShutdownTimer(int seconds);

    // ---- warnings ----
    static void setServerWarning(int code, bool set);
    static void sendWarningToClients(int code, bool set, bool controllingOnly, std::string text);
    static void storeOrEraseServerWarning(int code, bool set);
    static void requestSendWarningToSingleClient(std::string clientId);
    static void sendWarningToSingleClient(std::string clientId);

    // ---- admission ----
    static void handleSocketConnectEvent(ServerSocketEvent* event);
    static void handleSocketTunnelConnectEvent(ServerTunnelSocketEvent*& event);
    static bool requestClientConnect();
    static bool checkClientReconnect(Poco::Net::SocketAddress address);

    // ---- hosts, guests, keyboard and mouse ----
    static bool keyboardMouseControlIsAquired();
    static int getHostCount();
    static bool getConnectedHost(std::string& name);
    static void updateClientKBMStatus(ClientProxy* proxy, bool give);
    /// A client of that web session holds keyboard and mouse. Any thread.
    static bool sessionHoldsKBM(const std::string& sessionID);
    static bool enableKBMAccess(const std::string& clientId);
    static bool disableKBMAccess(const std::string& clientId);
    static bool revokeKBMGuestAccess();
    static bool pauseGuestStreams(bool video, bool audio);
    static bool resumeGuestStreams(bool video, bool audio);
    static bool processHostConnect(ClientProxy* proxy);
    static bool processGuestConnect(ClientProxy* proxy);
    static bool processHostLeave(ClientProxy* proxy);
    static bool processGuestLeave(ClientProxy* proxy);
    /// Ends every guest: told 70 when a host disconnected them all; at the
    /// server's end (serverShutdown, the hosts told shutdownCode) told 72
    /// when access was withdrawn (shutdownCode 72), else 74, that their visit
    /// ended with the server, since a guest cannot come back to a new one.
    static bool disconnectGuests(bool serverShutdown, int shutdownCode = 0);
    static bool confirmGuestUserConnect(std::string guestName, std::string inviteKey);
    static bool startReconnectCleanUpTimer();
    /// Hub thread, as the holder of keyboard and mouse leaves the list: when
    /// its client ended by a hiccup its page recovers from (a reconnect code,
    /// a lost connection), keeps them for its web session (with sign-in off:
    /// its host) for "Server.MultiUser.KeyboardMouseGrace".
    static void keepKeyboardMouseForHolder(ClientProxy* holder);
    /// Hub thread: ends a grace whose time is up and then gives keyboard and
    /// mouse, when nobody holds them, to the earliest listed host that may
    /// have them.
    static void settleKeyboardMouseGrace();
    /// Ends the grace kept for that web session at once (its sign-out); the
    /// hub then gives keyboard and mouse as settleKeyboardMouseGrace does.
    /// Any thread.
    static void endKeyboardMouseGrace(const std::string& webSessionId);
    /// The holder of keyboard and mouse leaves the list: unless a grace or a
    /// new holder follows, the client list says that they are free since
    /// its end (how, once it has gone). Called with the client list held.
    static void noteKeyboardMouseHolderLeaving(ClientProxy* holder);

    // ---- multi-user control messages ----
    static bool processMUMessage_Control(ClientProxy* sender, KivMessage message);
    static bool processMUMessage_Disconnect(ClientProxy* sender, KivMessage message);
    static bool processMUMessage_RemoveInvite(ClientProxy* sender, KivMessage message);
    static bool processMUMessage_CreateInvite(ClientProxy* sender, KivMessage message);
    static bool processMUMessage_ConfirmInvite(ClientProxy* sender, KivMessage message);
    static bool processMUMessage_RemoveAllInvites(ClientProxy* sender);
    static bool processMUMessage_DisconnectGuests(ClientProxy* sender);
    static bool processMUMessage_PauseGuests(ClientProxy* sender);
    static bool processMUMessage_StartGuests(ClientProxy* sender);
    static bool processMUMessage_PauseVideoGuests(ClientProxy* sender, bool updateAll);
    static bool processMUMessage_PauseAudioGuests(ClientProxy* sender, bool updateAll);
    static bool processMUMessage_StartVideoGuests(ClientProxy* sender, bool updateAll);
    static bool processMUMessage_StartAudioGuests(ClientProxy* sender, bool updateAll);
    static bool sendKeyboardLayoutUpdateClients();

    // ---- multi-user status broadcast ----
    static bool genMUClientList(std::string& message, ClientProxy* exclude, std::string& summary);
    static bool updateAllMUClients(ClientProxy* exclude, const std::string& reason);
    static bool updateAllClients(std::string text, std::string name, bool hostsOnly);

    // ---- forwarded USB devices (any thread; one lock) ----
    /// The allow list: true when no tag is set or the name matches one.
    static bool usbDeviceAllowedToConnect(std::string name);
    /// Records a device of owner (a client id; the user name when empty);
    /// true when it needs the server cursor in the video.
    static bool usbDeviceConnected(std::string userName, std::string address, std::string name, std::string serverName,
                                   std::string owner = "");
    static bool usbDeviceDisconnected(std::string userName, std::string address, std::string name,
                                      std::string serverName);
    /// Forgets the devices of owner (the user name when empty) only.
    static bool allUsbDevicesDisconnected(std::string userName, std::string owner = "");
    static void disableUSBForwarding();
    /// Addresses of the forwarded devices, in connect order.
    static std::list<std::string> usbDevicesConnected();
    /// Names of the devices that keep the server cursor in the video.
    static std::list<std::string> usbRemoteCursorList();
    /// Forgets every device and the tag lists (read again on next use).
    static void resetUsbDeviceRecords();

    // ---- network settings ----
    static bool configureInstance();
    static bool configureServerVariables();
    static bool configureNetInstance();
    static bool configureNetInstanceBase();
    static std::string getCookieSameSite();
    static bool reregisterDownloadConfigValue(const std::string& key, std::string& value, bool& needsRestart,
                                              bool& needsNewSession);
    /// The path-prefix rules of configureNetInstanceBase: normalises text in
    /// place; false with the reason in error when it is no plain URI path or
    /// 2048 characters or longer.
    static bool normalizePathPrefix(std::string& text, std::string& error);
    /// The prefix the web server serves under: the one it started with, kept
    /// until the next start whatever a run-time change stores (before the
    /// start has fixed it, the configured one).
    static std::string servedPathPrefix();
    /// Run-time change of "Server.PathPrefix": normalised and stored for the
    /// next start, refused with the reason when it is no usable prefix.
    static bool pathPrefixChange(const std::string& key, std::string& value, bool& needsRestart, bool& needsNewSession);

    // ---- resolution access limit ----
    static bool accessLimited(bool limitedOnly);
    static bool enableAccessLimitation(bool fromTimer);
    static bool disableAccessLimitation(bool fromTimer);
    /// The maximum client count admission goes by: 0 while access is
    /// revoked, the configured maximum otherwise.
    static int effectiveMaxClientCount();

    // ---- console session changes ----
    static void updateComponents(SessionChangeEvent event, std::string userName);
    static bool disconnectOtherOSClients(std::string userName);
    /// Ends every client connected under the signed-out web session (native
    /// ones too): marked signed out, off the list (which releases keyboard
    /// and mouse), told code, stopped. Leaves the session itself alone; the
    /// number of clients ended.
    static int endWebSessionClients(const std::string& webSessionId, int code);
    static void doAutoLock();
    static void cleanUserSessionCache();

    // ---- state ----
    std::atomic<bool> m_workDone{false};

    static std::atomic<Server*> m_ServerInstance;
    static std::list<ClientProxy*> m_clientList;
    static KivMutex m_clientListMutex;
    static std::atomic<uint64_t> m_clientListSize;
    /// Hub thread only.
    static std::list<int> m_activeWarningsCodes;
    static std::atomic<WebSocketServer*> m_webSocketServer;
    static std::atomic<bool> m_webPortInUse;
    static std::atomic<RedirectServer*> m_redirectServer;
    static std::atomic<KvlServerWorkThread*> m_worker;
    static std::atomic<uint64_t> m_lastEventReceived;
    /// Microseconds of the last user action (Poco::Timestamp value).
    static std::atomic<Poco::Timestamp::TimeVal> m_userActionTimestamp;
    static void userAction() { m_userActionTimestamp.store(Poco::Timestamp().epochMicroseconds()); }
    static std::atomic<unsigned int> m_errorCode;
    static std::atomic<int> m_localCursorXPos;
    static std::atomic<int> m_localCursorYPos;
    static std::atomic<bool> m_localCursorTurnedOffByUSBDevice;
    static std::atomic<int> m_clientRequestPending;
    static std::atomic<bool> m_guestVideoPaused;
    static std::atomic<bool> m_guestAudioPaused;
    static std::atomic<bool> m_autoLockIsLimited;
    static std::atomic<int> m_autoLockClientCount;

    // Plain values derived from the settings (milliseconds).
    static std::atomic<int32_t> m_videoSendTimeout;
    static std::atomic<int32_t> m_ctrlSendTimeout;
    static std::atomic<int32_t> m_ctrlReceiveTimeout;
    static std::atomic<int32_t> m_serverCPUCores;

    // Settings.
    static ConfigUShortValue m_port;                       ///< "Server.Port"
    static ConfigBoolValue m_useHTTPS;                     ///< "Server.Secure"
    static ConfigStringValue m_pathPrefix;                 ///< "Server.PathPrefix"
    static ConfigStringValue m_ipAllowListString;          ///< "Server.Security.IPAllowList"
    static ConfigStringValue m_ipDenyListString;           ///< "Server.Security.IPDenyList"
    static ConfigStringValue m_cookieSameSite;             ///< "Server.Security.SameSite"
    static ConfigStringValue m_sameOriginHeadersMode;      ///< "Server.Security.SameOriginHeaders"
    static ConfigBoolValue m_useLocalCursor;               ///< "Server.LocalCursor"
    static ConfigIntValue m_localCursorInterval;           ///< "Server.LocalCursorInterval"
    static ConfigIntValue m_idleUserTimeout;               ///< "Server.IdleUserTimeout"
    static ConfigBoolValue m_autoLockActive;               ///< "Server.AutoLock"
    static ConfigIntValue m_maxClientCount;                ///< "Server.MultiUser.MaxClientCount"
    static ConfigBoolValue m_muGuestsEnabled;              ///< "Server.MultiUser.GuestsEnabled"
    static ConfigIntValue m_muGuestReconnectedInterval;    ///< "Server.MultiUser.GuestReconnectInterval"
    static ConfigIntValue m_muHostReconnectedInterval;     ///< "Server.MultiUser.HostReconnectInterval"
    static ConfigIntValue m_muConnectRequestCleanInterval; ///< "Server.MultiUser.ConfirmConnectInterval"
    static ConfigIntValue m_muClientUpdateInterval;        ///< "Server.MultiUser.ClientUpdateInterval"
    static ConfigIntValue m_muMaxInviteTime;               ///< "Server.MultiUser.MaxInviteTime"
    static ConfigBoolValue m_muKickGuestWhenNoHost;        ///< "Server.MultiUser.KickGuestWhenNoHost"
    static ConfigBoolValue m_muReconfirmGuests;            ///< "Server.MultiUser.ReconfirmGuests"
    static ConfigTimeValue m_muKeyboardMouseGrace;         ///< "Server.MultiUser.KeyboardMouseGrace"

    /// Source-file token of the hub's checkpoints.
    static constexpr int kCheckpointFile = 153;

private:
    void dispatch(BaseInternalEvent* event);
    void dispatchClientEvent(BaseInternalEvent* event);
    void handleKeepAlive();
    /// SVR_AudioStatusChange from the audio device watcher: the output's sample
    /// rate changed, so the capture programs are restarted.
    void handleAudioOutputChange();
    static int eventDisplay(BaseInternalEvent* event);
    /// Drops any keyboard-and-mouse grace: a new hub starts without one.
    static void forgetKeyboardMouseGrace();
    /// Hands a client mouse event to the mouse handler with its display's scale.
    /// Message 360 to the client the offer names, when it holds keyboard-and-mouse control.
    void sendFileReady(ServerFileDownloadEvent* offer);
    /// The hub's clipboard cases: a client's paste, focus and copy request,
    /// and the copy job's fragments (206).
    void handleClipboardPaste(BaseInternalEvent* event);
    void handleClipboardCopy(BaseInternalEvent* event);
    void sendCopyData(ServerCopyDataEvent* fragment);
    void handleMouseEvent(BaseInternalEvent* event);
    /// Built with the server; posts on the process's input poster.
    std::unique_ptr<MouseEventHandler> m_mouseEventHandler;
    /// Built when pasting or copying is enabled at construction.
    std::unique_ptr<ClipboardEventHandler> m_clipboardEventHandler;
    /// A proxy took over the tunnel event being dispatched.
    bool m_tunnelTaken = false;

public:
    /// Requests a proxy's stop and wakes its loop (an empty event).
    static void stopProxy(ClientProxy* proxy);
};

/// The one-second heartbeat: advances the interval count, posts the
/// keep-alive and runs the watchdog. Runs on a POCO timer thread.
class ServerGlobalTimer
{
public:
    void onTimer(Poco::Timer& timer);
};

/// The POCO timer that drives ServerGlobalTimer; null while none runs.
extern std::atomic<Poco::Timer*> serverIntervalIDTimer;

/// Ends the process when the orderly shutdown hangs.
class KivShutdownTimer
{
public:
    void onTimer(Poco::Timer& timer);
};

/// Callback of the resolution access-limit timer (name as the system spells it).
class AccesssLimitTimer
{
public:
    void onTimer(Poco::Timer& timer);
    static std::atomic<bool> m_first;
};

} // namespace kiv
