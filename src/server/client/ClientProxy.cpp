// The client proxy: construction and naming, socket attachment, the client's
// own requests, keyboard-and-mouse access and pauses, the multi-user status
// entry, the event loop with its tick, teardown and destruction.

#include "ClientProxy.h"

#include "AudioCaptureSession.h"
#include "ClientAudioStatusChangeEvent.h"
#include "ClientHub.h"
#include "ClientInternalEventLogged.h"
#include "ClientJSONMessageEvent.h"
#include "ClientPingEvent.h"
#include "ClientProxyReceiver.h"
#include "ClientProxySender.h"
#include "ClientWarningEvent.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivUserMessage.h"
#include "KivWebSocket.h"
#include "OSSession.h"
#include "ServerClientProxyEvent.h"
#include "ServerCursorEvent.h"
#include "ThreadCheck.h"
#include "VirtualHereSupport.h"
#include "audio/AudioSource.h"
#include "audio/StreamAudioSource.h"
#include "checkCursorObj.h"
#include "webserver/ServerTunnelSocketEvent.h"
#include "webserver/UserSession.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include <algorithm>

// Serves one connected client from its own event thread, from the first control socket to the
// final report to the hub. The hub's thread attaches sockets through addSocket(), and the browser
// control socket starts the receive thread, the send thread and last the proxy's own loop. Other
// threads change access or pause flags and queue an event; work() takes the events one by one and
// dispatchEvent() answers or acts on them, while read timeouts drive tick(). Flags and socket
// pointers shared between threads are atomics, and the stream spec and audio session creation are
// guarded by m_videoSessionsMutex. When the loop ends it stops the helper threads, then tells the
// hub; the destructor frees what is left.
#define KIV_CP_FILE 110

namespace kiv {

// Numbers the proxies that have no web session, starting with Client_0; nameProxy() changes it
// under s_clientNumberMutex.
int32_t ClientProxy::s_clientNumber = 0;
// Raised as the first step of the constructor body and lowered as the last of the destructor's, so
// a proxy still tearing down counts as live.
std::atomic<int> ClientProxy::s_liveCount{0};
KivMutex ClientProxy::s_clientNumberMutex;

namespace {

/// Frees (and so closes) the socket of a tunnel request that reached the
/// proxy after its loop stopped taking requests; true for such a request.
bool freeUntakenTunnelSocket(BaseEvent* event)
{
    // The cast also yields null for a null event, which therefore counts as no tunnel request.
    auto* tunnel = dynamic_cast<ServerTunnelSocketEvent*>(event);
    if (tunnel == nullptr)
        return false;
    // Only the socket is freed here; the caller still has to release the event itself.
    delete tunnel->m_socket;
    // Cleared so that nobody holding the event afterwards finds a pointer to a freed socket.
    tunnel->m_socket = nullptr;
    return true;
}

} // namespace

// Turns a session's earlier connection count into letters that keep its client ids apart: 0 gives
// an empty suffix, 1 gives "a", 26 gives "z", 27 gives "aa" and 52 gives "az".
std::string clientIdSuffix(int count)
{
    if (count <= 0)
        return "";
    int letters = 1;
    long long span = 26;
    // Finds how many letters are needed: 26 still fits one letter, while 27 exceeds the span of 26
    // and takes a second.
    while (count > span && letters < 6)
    {
        span *= 26;
        ++letters;
    }
    // Counting from zero makes the last letter a plain remainder: for 27, v is 26, which leaves
    // remainder 0 and carries 1 into the letter before it.
    long long v = count - 1;
    // Holds the raw values 0 to 25, not printable characters, until the loop below turns them into
    // letters.
    std::string digits(static_cast<std::size_t>(letters), '\0');
    for (int i = letters - 1; i >= 0; --i)
    {
        digits[static_cast<std::size_t>(i)] = static_cast<char>(v % 26);
        v /= 26;
    }
    std::string suffix;
    for (int i = 0; i < letters; ++i)
    {
        const int d = digits[static_cast<std::size_t>(i)];
        // The last letter counts from zero, so 0 becomes "a" (97). With two letters the first one
        // is at least 1, so it is based on 96 and 1 becomes "a": the values 1 and 0 of count 27
        // give "aa".
        suffix += static_cast<char>(i == letters - 1 ? 97 + d : 96 + d);
    }
    return suffix;
}

// Creates the receive and send threads without starting them; addSocket() does that once a browser
// control socket arrives. The previous-pause flags start equal to the current ones, so a new
// client shows no change of state.
ClientProxy::ClientProxy(const std::string& userName, bool admin, Poco::AutoPtr<GuestInvite> invite, bool videoPaused,
                         bool audioPaused, std::shared_ptr<UserSession> session, const std::string& language)
    : KivEventThreadWithTimeouts(1000, true), m_guestInvite(invite), m_userName(userName), m_isAdmin(admin),
      m_videoPaused(videoPaused), m_videoPausedPrevious(videoPaused), m_audioPaused(audioPaused),
      m_audioPausedPrevious(audioPaused), m_language(language), m_serverErrorCode(ClientHub::get().getError()),
      m_connectInterval(s_globalIntervalCount.load()), m_userSession(std::move(session))
{
    s_liveCount.fetch_add(1);
    // The name comes first because id() goes into the statistics name and the log lines that
    // follow.
    nameProxy();
    m_clientStats.setID(id() + ": Stats");
    m_receiveThread = new ClientProxyReceiveThread(this);
    m_sender = new ClientProxySender(this);
    // The slot count is fixed for the proxy's life.
    m_videoSessions.assign(static_cast<std::size_t>(std::max(1, s_maxDisplays.get())), nullptr);
    // An invite is what makes a client a guest. The destructor tests the same pointer, so that a
    // connect reported as guest or host is matched by a leave of the same kind.
    if (!m_guestInvite.isNull())
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_AUTH, id() + ": Guest signed on: " + m_guestInvite->toString());
        ClientHub::get().processGuestConnect(this);
    }
    else
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_AUTH,
                       id() + ": Host signed on: '" + m_userName + "'" + (m_isAdmin ? " (admin)" : ""));
        ClientHub::get().processHostConnect(this);
    }
    m_vhThread.setID(id());
}

// Clients of one web session share its client name and differ by suffix; without a session a
// global number is used.
void ClientProxy::nameProxy()
{
    if (m_userSession)
    {
        // The atomic add returns the count before this connection, so two proxies of one session
        // cannot get the same number. The first keeps the bare client name, the second gets the
        // suffix "a" and is logged as a reconnect.
        const int count = m_userSession->m_connectCount.fetch_add(1);
        m_id = m_userSession->m_clientName + clientIdSuffix(count);
        if (count == 0)
            KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Connected");
        else if (count == 1)
            compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_NOTICE, id() + ": Reconnected");
        else
            compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_NOTICE,
                    id() + ": Reconnected (" + std::to_string(count) + ". time)");
        return;
    }
    KivScopedLock lock(&s_clientNumberMutex);
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, "userSession == NULL");
    m_id = "Client_" + std::to_string(s_clientNumber++);
}

// The loop has to be stopped before anything is freed, because its handlers use the sender, the
// sockets and the sessions released below.
ClientProxy::~ClientProxy()
{
    stopThread();
    // The hub hands tunnel sockets over through the queue as long as this
    // proxy is listed, which lasts until it is deleted: one that came after
    // the loop ended is still queued, and its connection must not stay open.
    BaseEvent* untaken = nullptr;
    std::size_t remaining = 0;
    // Empties the queue by hand so that each leftover event is released and a tunnel socket inside
    // it is freed first.
    while (m_eventQueue.takeFront(untaken, remaining))
    {
        if (untaken == nullptr)
            continue;
        freeUntakenTunnelSocket(untaken);
        untaken->release();
    }
    if (!m_guestInvite.isNull())
    {
        // Only an invite still marked active is moved to disconnected; another state, set earlier,
        // is kept and just logged as a sign-out.
        if (m_guestInvite->state() == GuestActive)
        {
            KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_SMGNT,
                           id() + ": Guest dropped off - " + m_guestInvite->toString());
            m_guestInvite->inviteStatus(GuestDisconnected);
        }
        else
            KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_SMGNT,
                           id() + ": Guest signed out - " + m_guestInvite->toString());
        ClientHub::get().processGuestLeave(this);
    }
    else
        ClientHub::get().processHostLeave(this);
    // A proxy whose loop never ran (its first socket was refused) still holds
    // its threads; they were never started, so deleting them is all it takes.
    delete m_sender;
    m_sender = nullptr;
    delete m_receiveThread;
    m_receiveThread = nullptr;
    // The audio sender writes to the audio socket: the session goes first.
    delete m_audioSession.exchange(nullptr);
    // The exchange leaves null behind for later loads, and deleting null does nothing, so a proxy
    // that never got one of these sockets passes through unharmed.
    delete m_audioSocket.exchange(nullptr);
    delete m_ctrlSocket.exchange(nullptr);
    delete m_nativeCtrlSocket.exchange(nullptr);
    // No queued USB request may record a device after its owner forgot them.
    m_vhThread.stopThread();
    ClientHub::get().allUsbDevicesDisconnected(m_userName, id());
    releaseTunnel();
    releaseUsbForwarding();
    // The end of the loop does this too; the call here covers a proxy whose loop never ran.
    shutdownVideoSessions();
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": ClientProxy deleted, on-line " + m_connectInterval.toString());
    s_liveCount.fetch_sub(1);
}

// Returns the one audio session, creating it on first use. Both callers hold m_videoSessionsMutex,
// which keeps the hub's thread (audio socket) and the proxy's thread (audio setup message) from
// each creating one.
AudioCaptureSession* ClientProxy::ensureAudioSession()
{
    AudioCaptureSession* session = m_audioSession.load();
    if (session != nullptr)
        return session;
    // The session gets the address of m_audioPaused, so pauseAudio() and resumeAudio() reach it
    // through the flag itself.
    session = new AudioCaptureSession(this, &m_audioPaused);
    // Started before it is published: the proxy's teardown stops whatever
    // session it finds, from its own thread.
    session->startThread(-1);
    m_audioSession.store(session);
    return session;
}

std::string ClientProxy::displayName() const
{
    if (!m_guestInvite.isNull())
        return m_guestInvite->guestName();
    return m_userName;
}

// The token taken from the browser control socket wins; before that socket arrives the web
// session's own id is used, and without either the result is empty.
std::string ClientProxy::sessionId() const
{
    if (!m_sessionToken.empty())
        return m_sessionToken;
    return m_userSession ? m_userSession->m_sessionID : std::string();
}

// True only for a proxy that had a web session which the lookup no longer finds. A proxy without
// one reports false.
bool ClientProxy::webSessionEnded() const
{
    return m_userSession && !UserSession::lookupUserSession(m_userSession->m_sessionID);
}

// ---------------------------------------------------------------- sockets

bool ClientProxy::addSocket(bool video, bool audio, bool native, KivWebSocket* socket, int display)
{
    // Runs on the hub's thread only. For audio, native and browser control sockets, true means the
    // proxy keeps the socket and its destructor frees it, while false leaves it with the caller.
    assertOnThread(ClientHub::thread(), "ClientProxy::addSocket");
    if (socket == nullptr)
    {
        compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR, id() + ": Attempted to add 'NULL' Socket to ClientProxy");
        return false;
    }
    // A socket with none of the three kinds set is the browser's control socket, the one that
    // brings the client to life.
    const bool browserControl = !video && !audio && !native;
    // The web session comes only from the browser control socket: a later
    // socket of another session must not lend this client its session.
    if (!browserControl && !m_sessionToken.empty() && socket->m_sessionToken != m_sessionToken)
    {
        KivLogger::error(id() + ": Socket of another web session refused, peer " + socket->m_address);
        return false;
    }
    // Looks the session up only when the proxy was built without one; a session passed to the
    // constructor is not replaced.
    if (browserControl && !m_userSession && !socket->m_sessionToken.empty())
        m_userSession = UserSession::lookupUserSession(socket->m_sessionToken);

    if (video)
    {
        KIV_TRACE(id() + ": Adding video socket '" + socket->id() + "', display " + std::to_string(display));
        // Checked before the slot is used: with two slots, displays 0 and 1 pass, while -1 and 2
        // are refused.
        if (display < 0 || display >= static_cast<int>(m_videoSessions.size()))
        {
            KivLogger::error(id() + ": Display id '" + std::to_string(display) + "' not valid, ignoring request");
            return false;
        }
        return addVideoSocket(socket, display);
    }
    if (audio)
    {
        // A second audio socket is refused, since replacing the first would leave the audio
        // session writing to a socket nobody owns any more.
        if (m_audioSocket.load() != nullptr)
        {
            KivLogger::critical(id() + ": audio socket already added");
            return false;
        }
        m_audioSocket.store(socket);
        // The socket is already stored at this point, so true is returned even with audio
        // disabled; false would make the caller free a socket that the destructor frees as well.
        if (!s_bConfigAudioEnabled.get())
        {
            KivLogger::error(id() + ": Received audio websocket, while audio is disabled.");
            return true;
        }
        KIV_TRACE(id() + ": Adding AudioSocket");
        // Held while the session is created, because a setup message may be creating it on the
        // proxy's own thread at the same moment.
        KivScopedLock lock(&m_videoSessionsMutex);
        if (ensureAudioSession()->addAudioSocket(socket))
            ClientHub::get().addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
        else
            KivLogger::error(id() + ": Can't add audio socket to AudioCaptureSession");
        sendAudioParameterAndWSConnected();
        return true;
    }
    if (native)
    {
        KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Adding native client ctrl socket '" + socket->id() + "'");
        // One native control socket per client: a second one is refused (and
        // freed by the caller) instead of replacing one the receive thread reads.
        if (m_nativeCtrlSocket.load() != nullptr || !m_receiveThread->addNativeClientCtrlSocket(socket))
        {
            // The same refusal is logged as an error for displays below 1 and only as a debug line
            // for higher ones.
            const std::string line = id() + ": Can't add native client ctrl socket to ClientProxyReceiver";
            if (display < 1)
                compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR, line);
            else
                KIV_COMP_DEBUG(KIV_COMP_CLIENT, line);
            return false;
        }
        socket->setReceiveTimeout(10 * ClientHub::get().ctrlReceiveTimeout());
        // Stored only after the receive thread has accepted the socket, so a refused one is not
        // freed a second time by the destructor.
        m_nativeCtrlSocket.store(socket);
        return true;
    }

    try
    {
        m_caffeinateConnection.activate();
    }
    catch (const Poco::Exception& error)
    {
        // Keeping the machine awake is best effort; the client is served anyway.
        KivLogger::error(id() + ": Can't start keep-awake process: " + error.displayText());
    }
    KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Adding ctrl socket '" + socket->id() + "'");
    socket->setReceiveTimeout(ClientHub::get().ctrlReceiveTimeout());
    // From here on, video, audio and native sockets must carry this same token, unless it is
    // empty.
    m_sessionToken = socket->m_sessionToken;
    m_clientAddress = socket->m_address;
    m_clientHost = socket->m_host;
    m_clientPort = socket->m_port;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Running, peer address " + m_clientAddress);
    // The receive thread has to know its socket before it is started, and the same order holds for
    // the sender below.
    if (!m_receiveThread->addWebClientCtrlSocket(socket))
    {
        compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR,
                id() + ": Error adding ctrl socket to ClientProxy receiver");
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Added ctrl socket to ClientProxy receiver");
    m_receiveThread->startThread(-1);
    if (!m_sender->addCtrlSocket(socket))
    {
        compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR, id() + ": Error adding ctrl socket to ClientProxy sender");
        return false;
    }
    KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Added ctrl socket to ClientProxy sender");
    // Published only when both helper threads have taken the socket; the failure returns above
    // leave m_ctrlSocket unset.
    m_ctrlSocket.store(socket);
    m_sender->startThread(-1);
    // The client gets its id before the loop starts, so answers to its first events come after it.
    sendClientID();
    KIV_COMP_TRACE(KIV_COMP_CLIENT, "Ready to accept messages from client");
    startThread(-1);
    return true;
}

// ---------------------------------------------------------------- the client's requests

void ClientProxy::rejectClient()
{
    sendDisconnectMessage(-1, 62);
    requestStopIfActive();
}

// Handles the client events that dispatchEvent() does not handle itself. The result tells whether
// the event was served, but dispatchEvent() ignores it, so a failure that must end the client has
// to call rejectClient().
bool ClientProxy::processRemoteClientEvent(ClientInternalEvent* event)
{
    assertOnThread(this, "ClientProxy::processRemoteClientEvent");
    KIV_CHECKPOINT(this);
    const int type = event->m_type;
    // An event bound to a display needs a capture session there. Setup is exempt because it is
    // what creates the session, and a negative display means the event concerns no single display.
    if (type != KivEvent::RC_CPCS_VS_Setup && event->m_display >= 0 && !hasVideoSession(event->m_display))
    {
        KivLogger::error(id() + ": Can't find capture session for display " + std::to_string(event->m_display));
        return false;
    }
    switch (type)
    {
    case KivEvent::SVR_KBMAccessChange:
    {
        KIV_CHECKPOINT(this);
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Received SVR_KBMAccessChange");
        bool sent = sendKBMAccessChangedMessage();
        // Only a client in control is sent the cursor, which it may have missed while it had no
        // access. The send stands before "&& sent" so that it is tried even if the first message
        // failed.
        if (m_hasKBMAccess.load())
            sent = sendLocalCursorURL(m_localCursorURL) && sent;
        KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Client session send last cursor '" + m_localCursorURL + "'");
        return sent;
    }
    case KivEvent::SVR_VideoPauseChange:
        KIV_CHECKPOINT(this);
        KIV_DEBUG(id() + ": Received SVR_VideoPauseChange");
        return sendVideoPausedChangedMessage();
    case KivEvent::SVR_AudioStatusChange:
        KIV_CHECKPOINT(this);
        KIV_DEBUG(id() + ": Received SVR_AudioStatusChange");
        return sendAudioStatusChangedMessage(dynamic_cast<ClientAudioStatusChangeEvent*>(event));
    case KivEvent::RC_CP_Info:
    {
        KIV_CHECKPOINT(this);
        auto* info = dynamic_cast<ClientJSONMessageEvent*>(event);
        if (info == nullptr || !processClientInfo(info->m_message))
        {
            compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_WARNING,
                    id() + ": Can't process client info, rejecting client (unsupported browser?)");
            rejectClient();
            return false;
        }
        sendServerInfo(false);
        return true;
    }
    case KivEvent::RC_CPCS_VS_Setup:
    {
        KIV_CHECKPOINT(this);
        const int display = event->m_display;
        // Setup skips the session test above, so the range is checked here. A bad display only
        // drops the message, unlike a bad stream spec, which rejects the client.
        if (display < 0 || display >= static_cast<int>(m_videoSessions.size()))
        {
            KivLogger::warning(id() + ": Received invalid display, ignoring message");
            return false;
        }
        auto* setup = dynamic_cast<ClientJSONMessageEvent*>(event);
        // An event of another class gives an empty text and so ends in the same rejection as a
        // missing spec.
        const std::string specText = setup != nullptr ? setup->m_message.getStringValue(KvlCSCom::KIV_VCONF) : "";
        if (specText.empty())
        {
            KivLogger::warning(id() + ": Null or empty stream spec found in message" +
                               (setup != nullptr ? setup->m_message.toString() : std::string()));
            KivLogger::warning(id() + ": Rejecting client (unsupported browser?)");
            rejectClient();
            return false;
        }
        KivVideoStreamSpec spec;
        bool parsed = false;
        try
        {
            parsed = spec.fromString(specText);
        }
        catch (const Poco::Exception&)
        {
            // A number that does not parse is as invalid as an unknown one.
            parsed = false;
        }
        if (!parsed)
        {
            KivLogger::warning(id() + ": Invalid stream spec found " + specText);
            KivLogger::warning(id() + ": Rejecting client (unsupported browser?)");
            rejectClient();
            return false;
        }
        {
            // The spec is shared under this mutex, and only a fully parsed one replaces the old.
            // The lock ends with the block, before setupVideoSession() is called.
            KivScopedLock lock(&m_videoSessionsMutex);
            m_videoStreamSpec = spec;
        }
        return setupVideoSession(display);
    }
    case KivEvent::RC_CPCS_AS_Setup:
        KIV_CHECKPOINT(this);
        // The setup message and the audio socket may come in either order; whichever is first
        // creates the session and the other finds it. With audio disabled the message is logged
        // but the client stays.
        if (s_bConfigAudioEnabled.get())
        {
            KivScopedLock lock(&m_videoSessionsMutex);
            ensureAudioSession();
            return true;
        }
        KivLogger::error(id() + ": Received audio setup message, while audio is disabled");
        return true;
    default:
        KIV_CHECKPOINT(this);
        KivLogger::error(id() + ": Unhandled event " + std::to_string(type) + ", " +
                         KivEvent::toString(static_cast<KivEvent::KivEventType>(type)));
        return false;
    }
}

// ---------------------------------------------------------------- access and pauses

void ClientProxy::assignKBMAccess()
{
    if (m_hasKBMAccess.load())
    {
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Keyboard access already enabled");
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Enabling keyboard access");
    // The flag changes before the event is queued, because the handler reads the flag when
    // deciding whether to send the cursor.
    m_hasKBMAccess.store(true);
    addEvent(new ClientInternalEvent(KivEvent::SVR_KBMAccessChange, -1));
}

// Does nothing without access, so repeated calls neither drop a tunnel again nor send another
// notice.
void ClientProxy::revokeKBMAccess()
{
    if (!m_hasKBMAccess.load())
    {
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Keyboard access already disabled");
        return;
    }
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Disabling keyboard access");
    // The tunnel is closed while the client still counts as in control, so it does not outlive the
    // access.
    disconnectTunnel();
    m_hasKBMAccess.store(false);
    addEvent(new ClientInternalEvent(KivEvent::SVR_KBMAccessChange, -1));
}

void ClientProxy::tellKBMTakenBy(const std::string& byName, bool whileAway)
{
    {
        // Name and flag change together under the lock, so that a reader holding it cannot pair a
        // new name with an old flag. The lock is released before the event is queued.
        std::lock_guard<std::mutex> lock(m_kbmTakenMutex);
        m_kbmTakenBy = byName;
        m_kbmTakenWhileAway = whileAway;
    }
    // A page that comes back without them learns it at once; a holder that
    // loses them learns it with the notice of its loss.
    if (whileAway)
        addEvent(new ClientInternalEvent(KivEvent::SVR_KBMAccessChange, -1));
}

void ClientProxy::pauseVideo()
{
    // Recorded before the early return, so a repeated call counts as no change: the first pause of
    // a playing client leaves previous false and current true, a second leaves both true.
    m_videoPausedPrevious.store(m_videoPaused.load());
    if (m_videoPaused.load())
    {
        KIV_DEBUG(id() + ": Video already paused");
        return;
    }
    KIV_DEBUG(id() + ": Pausing video");
    m_videoPaused.store(true);
    // Pausing the video also costs the client its tunnel, and resumeVideo() itself does not reopen
    // it.
    disconnectTunnel();
    addEvent(new ClientInternalEvent(KivEvent::SVR_VideoPauseChange, -1));
}

void ClientProxy::resumeVideo()
{
    // Mirrors pauseVideo(): resuming a client that already plays leaves previous and current both
    // false.
    m_videoPausedPrevious.store(m_videoPaused.load());
    if (!m_videoPaused.load())
    {
        KIV_DEBUG(id() + ": Video already playing");
        return;
    }
    KIV_DEBUG(id() + ": Resuming video");
    m_videoPaused.store(false);
    addEvent(new ClientInternalEvent(KivEvent::SVR_VideoPauseChange, -1));
}

void ClientProxy::pauseAudio()
{
    m_audioPausedPrevious.store(m_audioPaused.load());
    if (m_audioPaused.load())
    {
        KIV_DEBUG(id() + ": Audio already paused");
        return;
    }
    KIV_DEBUG(id() + ": Pausing audio");
    // The store alone changes what the capture session sees; the event queued next only tells the
    // client.
    m_audioPaused.store(true);
    addEvent(new ClientAudioStatusChangeEvent("Audio paused", 4));
}

void ClientProxy::resumeAudio()
{
    // As with the video, the previous state is updated even when nothing else changes and no event
    // is queued.
    m_audioPausedPrevious.store(m_audioPaused.load());
    if (!m_audioPaused.load())
    {
        KIV_DEBUG(id() + ": Audio already playing");
        return;
    }
    KIV_DEBUG(id() + ": Resuming audio");
    m_audioPaused.store(false);
    addEvent(new ClientAudioStatusChangeEvent("Audio resumed", 5));
}

void ClientProxy::disconnectVirtualHere()
{
    // The client program would otherwise keep dialling the tunnel's hub.
    VHSupport::removeManualHosts();
    disconnectTunnel();
}

// ---------------------------------------------------------------- multi-user status

bool ClientProxy::assembleClientInfo(Poco::JSON::Object::Ptr& entry, std::string& summary)
{
    // Fills one client's entry for the multi-user status and appends a short form to the summary
    // line, such as "{Client_0: Ann@desk host kbm ping: 12/15ms}". The result is true on every
    // path.
    const std::string name = displayName();
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_ID, id());
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_IP, m_clientHost);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_PORT, m_clientPort);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_NAME, name);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_ISHOST, isGuest() ? 0 : 1);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASCONTROL, m_hasKBMAccess.load() ? 1 : 0);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASVIDEO, m_videoPaused.load() ? 0 : 1);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_STATUS, std::string("active"));
    // CSFr, CSSuppFr, CSSvrFr, CSCurrBr, CSTargetBr.
    std::string lists[5];
    if (!m_videoPaused.load())
        appendVideoSessionFigures(lists);
    // For a paused client the five lists were not filled, so the keys are still set but with empty
    // strings.
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_FRAMERATE, lists[0]);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE, lists[1]);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE, lists[2]);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CURRENT_BITRATE, lists[3]);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_TARGET_BITRATE, lists[4]);
    entry->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_PINGTIME, m_minPing.load());
    // Only the first client's part starts without a space, which keeps the parts of several
    // clients apart.
    summary += summary.empty() ? "{" : " {";
    summary += id() + ": " + name + "@" + m_clientHost;
    if (!isWebClient())
        summary += " nc";
    if (!isGuest())
        summary += " host";
    if (m_hasKBMAccess.load())
        summary += " kbm";
    if (!lists[1].empty())
        summary += " fr: " + lists[1];
    // The first figure is the smallest round trip of the whole connection, the second the smallest
    // among the values currently held.
    summary += " ping: " + std::to_string(m_minPing.load()) + "/" + std::to_string(m_recentMinPing.load()) + "ms}";
    return true;
}

// ---------------------------------------------------------------- loop, tick and teardown

void ClientProxy::recordPing(int roundTripTime)
{
    // The new value goes in first, so there is at least one to start the search for the minimum
    // from. With 20, 15 and 18 held, the recent minimum is 15.
    m_pingValues.addValue(roundTripTime);
    int smallest = m_pingValues.getValue(0);
    for (int i = 1; i < m_pingValues.getCount(); ++i)
        smallest = std::min(smallest, m_pingValues.getValue(i));
    m_recentMinPing.store(smallest);
    // This minimum only falls, while the recent one may rise again once a small value is no longer
    // held.
    if (roundTripTime < m_minPing.load())
        m_minPing.store(roundTripTime);
}

// Makes sure the web session lasts at least this many seconds from now and never shortens it: with
// 60 asked for, an expiry 30 seconds away moves to 60, and one 300 seconds away stays.
void ClientProxy::setMinimumSessionTimeout(int seconds)
{
    // The local copy keeps the session alive for the whole update. A session that has already
    // expired is not revived.
    std::shared_ptr<UserSession> session = m_userSession;
    if (!session || session->isExpired())
        return;
    // The cast comes before the multiplication because more than 2147 seconds in microseconds
    // would overflow a 32-bit int.
    const Poco::Timestamp::TimeVal wanted =
        Poco::Timestamp().epochMicroseconds() + static_cast<Poco::Timestamp::TimeVal>(seconds) * 1000000;
    Poco::Timestamp::TimeVal current = session->m_expires.load();
    // A failed exchange loads the value another thread has just written into current, so the test
    // is repeated against it and a later expiry set meanwhile is kept.
    while (current < wanted && !session->m_expires.compare_exchange_weak(current, wanted))
    {
    }
}

void ClientProxy::warnUserWhenAudioServerDown()
{
    // The login window has no user-space server: the wait starts when a user signs in.
    if (OSSession::isLoginSession())
    {
        // A negative start means the wait has not begun, so time spent at the login window does
        // not count towards it.
        m_audioCheckStartInterval.store(-1);
        return;
    }
    const int64_t now = static_cast<int64_t>(s_globalIntervalCount.load());
    const int64_t start = m_audioCheckStartInterval.load();
    if (start < 0)
    {
        m_audioCheckStartInterval.store(now);
        return;
    }
    // With the start noted at interval 100, calls up to 119 return here and the one at 120 goes on
    // to check.
    if (now - start < 20)
        return;
    // Set before the outcome is known, so this check and its message happen once per proxy;
    // checkAudioServer() watches for the server afterwards.
    m_audioServerCheckDone = true;
    if (StreamAudioSource::audioSourceAccessible())
    {
        m_audioServerAvailable = true;
        return;
    }
    // A missing message text does not suppress the notice, it is then sent with an empty text. The
    // event lives on the stack because it is sent directly instead of being queued.
    KivUserMessage* message = getKivUserMessage(41);
    ClientAudioStatusChangeEvent event(message != nullptr ? message->m_text.get() : std::string(), 8);
    sendAudioStatusChangedMessage(&event);
}

// Works in two stages: until the delayed first check is done each call leads there, and after that
// a server found missing is looked for again on each tick.
void ClientProxy::checkAudioServer()
{
    if (!s_bConfigAudioEnabled.get() || !StreamAudioSource::m_useUserSpaceServer)
        return;
    if (!m_audioServerCheckDone)
    {
        warnUserWhenAudioServerDown();
        return;
    }
    if (!m_audioServerAvailable && StreamAudioSource::audioSourceAccessible())
    {
        // Withdraws warning 41 once the server can be reached. Setting the flag below ends the
        // search, so this is queued only once.
        addEvent(new ClientWarningEvent(41, false, -1, ""));
        m_audioServerAvailable = true;
    }
}

// Housekeeping on the loop's own thread, run when a read times out without an event, so what it
// calls cannot overlap with an event handler.
void ClientProxy::tick()
{
    KIV_CHECKPOINT(this);
    checkAudioServer();
    KIV_CHECKPOINT(this);
    monitorComponents();
    KIV_CHECKPOINT(this);
    generateSenderStats();
    KIV_CHECKPOINT(this);
    computeNetworkPing();
    KIV_CHECKPOINT(this);
    // A connected client keeps its web session from expiring, even if nothing else uses that
    // session.
    if (m_userSession)
        m_userSession->prolongUserSession(s_authDefaultTimeout.get());
}

// Runs on the loop's thread. clientEvent is null for events that carry no display, so each branch
// that needs one tests it first.
void ClientProxy::dispatchEvent(BaseInternalEvent* event)
{
    auto* clientEvent = dynamic_cast<ClientInternalEvent*>(event);
    switch (event->m_type)
    {
    case KivEvent::CP_Timeout:
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Connection timeout");
        // Set before the stop is requested, so that the teardown already sees the connection as
        // lost.
        m_connectionLost.store(true);
        requestStopIfActive();
        return;
    case KivEvent::PingFrame:
        if (auto* ping = dynamic_cast<ClientPingEvent*>(event))
            recordPing(ping->m_roundTripTime);
        return;
    case KivEvent::CP_UpdateConfig:
        sendServerInfo(false);
        return;
    case KivEvent::VS_ErrorNotStarting:
    case KivEvent::VS_ErrorCrashed:
    case KivEvent::VS_ErrorBlocked:
    case KivEvent::VS_ScreenOffline:
        if (clientEvent != nullptr)
            handleVideoSourceFailure(clientEvent);
        return;
    case KivEvent::VS_ParameterChanged:
    case KivEvent::VS_InitializeVideoSource:
        if (clientEvent != nullptr)
            forwardVideoSourceEvent(clientEvent);
        return;
    case KivEvent::VS_ScreenLayoutUpdate:
        // The client's web session is given at least another minute before the new layout goes
        // out. The client is told first, the capture sessions after it.
        setMinimumSessionTimeout(60);
        KIV_DEBUG(id() + ": Received layout changed signal '" + event->toString() + "'");
        sendServerInfo(true);
        KIV_DEBUG(id() + ": Display size/layout change");
        sendEventToVideoCaptureSessions(KivEvent::VS_ScreenLayoutUpdate);
        return;
    case KivEvent::VS_MultiToSingleModeChange:
    case KivEvent::VS_SingleToMultiModeChange:
    case KivEvent::VS_DisplaySwitchChange:
    {
        // A mode change extends the web session by at least a minute, but a plain display switch
        // does not.
        if (event->m_type != KivEvent::VS_DisplaySwitchChange)
            setMinimumSessionTimeout(60);
        // work() looks at the running state again only after this handler returns, so the
        // disconnect message below is still handed over before the cleanup stops the sender.
        requestStopIfActive();
        const int code = event->m_type == KivEvent::VS_MultiToSingleModeChange   ? 81
                         : event->m_type == KivEvent::VS_SingleToMultiModeChange ? 80
                                                                                 : 82;
        KIV_DEBUG(id() + ": Received " + KivEvent::toString(event->m_type));
        sendDisconnectMessage(-1, code);
        return;
    }
    case KivEvent::VS_DisplayAwakening:
        // An event without a display sends the message with -1, the value used for no particular
        // display.
        sendDisconnectMessage(clientEvent != nullptr ? clientEvent->m_display : -1, 130);
        return;
    case KivEvent::AS_ErrorCrashed:
    {
        KIV_DEBUG(id() + ": Received audio capture stopped, informing clients");
        KivUserMessage* message = getKivUserMessage(40);
        if (message != nullptr && message->m_enabled.get())
            addEvent(new ClientAudioStatusChangeEvent(message->m_text.get(), 3));
        else
            KivLogger::critical("Can't find error code KIV_MSG_CODE::KIV_WARNING_AUDIO_CAPTURE_STOPPED = 40");
        return;
    }
    case KivEvent::WS_TunnelRequest:
        if (auto* tunnel = dynamic_cast<ServerTunnelSocketEvent*>(event))
        {
            KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": New tunnel web socket event");
            // Taken out of the event at once, since the event is released after this handler. On
            // success the tunnel has the socket; on refusal it is closed and freed below.
            KivWebSocket* socket = tunnel->m_socket;
            tunnel->m_socket = nullptr;
            if (!addTunnelSocket(socket, tunnel->m_tunnelUri))
            {
                // A refused tunnel costs the client nothing but that socket.
                compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_ERROR,
                        id() + ": Failed to add tunnel for peer " + (socket ? socket->m_address : std::string()));
                if (socket != nullptr)
                    socket->close(false);
                delete socket;
            }
        }
        return;
    case KivEvent::CP_SVR_WarningUpdate:
        if (auto* warning = dynamic_cast<ClientWarningEvent*>(event))
            sendServerWarning(warning->m_display, warning->m_code, warning->m_set, warning->m_text);
        return;
    case KivEvent::SVR_CursorUpdate:
        if (auto* cursor = dynamic_cast<ServerCursorEvent*>(event))
        {
            if (m_hasKBMAccess.load())
                sendLocalCursorURL(cursor->m_name);
            KIV_TRACE(id() + ": Client session send cursor update '" + cursor->m_name + "'");
            // Remembered even for a client without control, because gaining access later sends
            // this name from the SVR_KBMAccessChange handler.
            m_localCursorURL = cursor->m_name;
        }
        return;
    case KivEvent::RC_ScreenClosed:
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Client session terminated '" + event->toString() + "'");
        if (clientEvent != nullptr)
            shutdownCaptureSession(clientEvent->m_display, 0);
        return;
    case KivEvent::CS_ConnectionClosed:
    case KivEvent::CS_Terminated:
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Client session terminated signal '" + event->toString() + "'");
        // The two events share a path and differ only in the last argument, which is true for
        // CS_Terminated.
        if (clientEvent != nullptr)
            shutdownCaptureSession(clientEvent->m_display, 101, event->m_type == KivEvent::CS_Terminated);
        return;
    case KivEvent::CP_SocketError:
        KIV_DEBUG(id() + ": Received communication channel error, terminating");
        requestStopIfActive();
        return;
    default:
        // Whatever is not listed above goes to processRemoteClientEvent() if it is a client event
        // and is otherwise logged and dropped.
        if (clientEvent != nullptr)
            processRemoteClientEvent(clientEvent);
        else
            KivLogger::error(id() + ": Unhandled event " + std::to_string(event->m_type) + ", " +
                             KivEvent::toString(event->m_type));
        return;
    }
}

void ClientProxy::work()
{
    // A new client learns the cursor shown now from the capture's next cycle.
    checkCursorObj::invalidateLastCursorName();
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        // Done at the top of each pass, so retired tunnels are collected here on the proxy's
        // thread and not in the middle of an event.
        reapRetiredTunnels();
        bool timedOut = false;
        BaseEvent* raw = readMessageBuffer(timedOut);
        if (raw == nullptr)
        {
            // A missing event has two meanings: after a timeout it is the moment for tick(),
            // without one it ends the loop.
            if (timedOut)
            {
                tick();
                continue;
            }
            KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Client proxy read empty message");
            requestStopIfActive();
            break;
        }
        KIV_CHECKPOINT(this);
        auto* event = dynamic_cast<BaseInternalEvent*>(raw);
        // Once a stop is under way, events already read are not handled any more, only released.
        if (event != nullptr && (m_state.load() & THREAD_STOPPING_MASK) == 0)
        {
            KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Client proxy processing " + event->toString());
            // A handler that throws costs just its own event: the error is logged, the event is
            // still released below and the loop goes on.
            try
            {
                KIV_CHECKPOINT(this);
                dispatchEvent(event);
            }
            catch (const Poco::Exception& error)
            {
                KivLogger::error(id() + ": Error processing " + event->toString() + ": " + error.displayText());
            }
            catch (const std::exception& error)
            {
                KivLogger::error(id() + ": Error processing " + event->toString() + ": " + error.what());
            }
        }
        else
        {
            // Taken after the stop: a tunnel's socket is still ours to free.
            freeUntakenTunnelSocket(raw);
        }
        // The single release for both branches, so a handler must not keep the event and has to
        // take out whatever should outlive it.
        raw->release();
    }
    KIV_CHECKPOINT(this);
    cleanClientProxy();
    KIV_CHECKPOINT(this);
    // Queued after the cleanup, so the hub hears of the end only when the helper threads and
    // capture sessions have been shut down.
    ClientHub::get().addEvent(new ServerClientProxyEvent(KivEvent::CP_Terminated, id(), this));
    KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Exiting");
}

void ClientProxy::cleanClientProxy()
{
    assertOnThread(this, "ClientProxy::cleanClientProxy");
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Cleaning data structures");
    // The send thread flushes what was queued before the stop (such as the
    // message that tells the client why it is disconnected) while the socket
    // is still open; the receive thread then closes the control sockets.
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Shutting down ctrl sending thread");
    m_sender->stopThread();
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Shutdown of ctrl sending thread done");
    m_receiveThread->stopThread(true, false);
    const std::string text = displayName() + " left the screen sharing session";
    if (userNotificationsEnabled())
        notifySessionOwner(text);
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": " + text);
    // The audio session is only stopped here and stays allocated until the destructor, so a
    // pointer to it remains valid meanwhile.
    if (AudioCaptureSession* audio = m_audioSession.load())
    {
        KIV_DEBUG(id() + ": Shutting down audio session");
        // The qualified name calls the base class version directly, without going through an
        // override in AudioCaptureSession.
        audio->KivEventThread::stopThread();
    }
    shutdownVideoSessions();
    // The stopped threads are freed by the destructor: the hub may still hand
    // this listed proxy a message until it has handled CP_Terminated.
    m_eventQueue.signal();
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": ClientProxy deleted");
}

} // namespace kiv
