// The client proxy as far as the hub needs it: construction and naming,
// socket attachment, the messages the hub asks it to send, its event loop,
// teardown and destruction.

#include "ClientProxy.h"

#include "ClientAudioStatusChangeEvent.h"
#include "ClientInternalEventLogged.h"
#include "ClientProxyReceiveThread.h"
#include "ClientProxySender.h"
#include "ClientWarningEvent.h"
#include "KivBuildInfo.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivUserMessage.h"
#include "KivWebSocket.h"
#include "Server.h"
#include "ServerClientProxyEvent.h"
#include "webserver/OSSession.h"
#include "webserver/ServerTunnelSocketEvent.h"
#include "webserver/UserSession.h"

#include <Poco/Exception.h>

namespace kiv {

// Numbers the proxies that have no user session; read and raised under s_clientNumberMutex.
// s_liveCount is separate and atomic: it goes up in the constructor and down at the end of the
// destructor.
int32_t ClientProxy::s_clientNumber = 0;
std::atomic<int> ClientProxy::s_liveCount{0};
KivMutex ClientProxy::s_clientNumberMutex;

// Turns a reconnect count into letters: 0 gives "", 1 "a", 26 "z", 27 "aa", 28 "ab", 53 "ba".
// nameProxy() appends the result to the client name, so connections of one session can be told
// apart.
std::string clientIdSuffix(int count)
{
    if (count <= 0)
        return "";
    int letters = 1;
    long long span = 26;
    // Finds how many letters the count needs: 27 exceeds 26, so span becomes 676 and two letters
    // are used. Six letters is the limit.
    while (count > span && letters < 6)
    {
        span *= 26;
        ++letters;
    }
    // The count less one is written in base 26, last digit first: 28 gives 27, which is the digits
    // 1 and 1.
    long long v = count - 1;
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
        // The last digit counts from 'a' (97), the ones before it from the character ahead of 'a'
        // (96), because a two-letter name starts at leading digit 1. Digits 1, 1 therefore give
        // "ab".
        suffix += static_cast<char>(i == letters - 1 ? 97 + d : 96 + d);
    }
    return suffix;
}

ClientProxy::ClientProxy(const std::string& userName, bool admin, Poco::AutoPtr<GuestInvite> invite, bool videoPaused,
                         bool audioPaused, std::shared_ptr<UserSession> session, const std::string& language)
    : KivEventThreadWithTimeouts(1000, true),
      m_guestInvite(invite),
      m_userName(userName),
      m_isAdmin(admin),
      m_videoPaused(videoPaused),
      m_videoPausedPrevious(videoPaused),
      m_audioPaused(audioPaused),
      m_audioPausedPrevious(audioPaused),
      m_language(language),
      m_serverErrorCode(Server::getError()),
      m_userSession(std::move(session))
{
    s_liveCount.fetch_add(1);
    // The name comes first because the log lines below use id().
    nameProxy();
    // The receive thread and the sender are only created here; addSocket() starts them once a
    // control socket is attached.
    m_receiveThread = new ClientProxyReceiveThread(this);
    m_sender = new ClientProxySender(this);
    if (!m_guestInvite.isNull())
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_AUTH, id() + ": Guest signed on: " + m_guestInvite->toString());
        // The hub hears of the proxy last, when the name, the receiver and the sender are in
        // place. Whether there is an invite decides between guest and host, here and again in the
        // destructor.
        Server::processGuestConnect(this);
    }
    else
    {
        KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_AUTH,
                       id() + ": Host signed on: '" + m_userName + "'" + (m_isAdmin ? " (admin)" : ""));
        Server::processHostConnect(this);
    }
}

void ClientProxy::nameProxy()
{
    if (m_userSession)
    {
        // fetch_add returns the count before this connection, so the first one gets 0 and no
        // suffix, the second "a", the third "b". Being atomic, it gives two simultaneous
        // connections of a session different names.
        const int count = m_userSession->m_connectCount.fetch_add(1);
        m_id = m_userSession->m_clientName + clientIdSuffix(count);
        if (count == 0)
            KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Connected");
        else if (count == 1)
        {
            // A reconnect is logged either as component debug or as a notice, so it is not
            // reported twice.
            if (compDebugLifted(KIV_COMP_CLIENT))
                KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Reconnected");
            else
                KivLogger::notice(id() + ": Reconnected");
        }
        else
        {
            const std::string line = id() + ": Reconnected (" + std::to_string(count) + ". time)";
            if (compDebugLifted(KIV_COMP_CLIENT))
                KIV_COMP_DEBUG(KIV_COMP_CLIENT, line);
            else
                KivLogger::notice(line);
        }
        return;
    }
    // Without a session there is no client name, so a process-wide number is used: "Client_0",
    // "Client_1" and so on. The lock keeps two proxies from taking the same number.
    KivScopedLock lock(&s_clientNumberMutex);
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, "userSession == NULL");
    m_id = "Client_" + std::to_string(s_clientNumber++);
}

ClientProxy::~ClientProxy()
{
    // The loop has to end before anything is freed, since work() uses the sender, the receiver and
    // the invite.
    stopThread();
    if (!m_guestInvite.isNull())
    {
        // Only an invite that is still active is marked disconnected; any other state was set
        // elsewhere and is kept.
        if (m_guestInvite->state() == GuestActive)
        {
            KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_SMGNT, id() + ": Guest dropped off - " + m_guestInvite->toString());
            m_guestInvite->inviteStatus(GuestDisconnected);
        }
        else
            KIV_COMP_DEBUG(KIV_COMP_GUESTS | KIV_COMP_SMGNT, id() + ": Guest signed out - " + m_guestInvite->toString());
        Server::processGuestLeave(this);
    }
    else
        Server::processHostLeave(this);
    // A proxy whose loop never ran still holds its threads (never started).
    delete m_sender;
    m_sender = nullptr;
    delete m_receiveThread;
    m_receiveThread = nullptr;
    // The sockets go after the sender and the receiver, which were handed the same pointers.
    // Deleting null is harmless, so a kind of socket that was never attached needs no check.
    delete m_audioSocket.exchange(nullptr);
    delete m_ctrlSocket.exchange(nullptr);
    delete m_nativeCtrlSocket.exchange(nullptr);
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": ClientProxy deleted");
    s_liveCount.fetch_sub(1);
}

std::string ClientProxy::displayName() const
{
    if (!m_guestInvite.isNull())
        return m_guestInvite->guestName();
    return m_userName;
}

std::string ClientProxy::sessionId() const
{
    // The token of the control socket wins once one is attached; before that the id of the user
    // session is used, and with neither the result is empty.
    if (!m_sessionToken.empty())
        return m_sessionToken;
    return m_userSession ? m_userSession->m_sessionID : std::string();
}

// ---------------------------------------------------------------- sockets

bool ClientProxy::addSocket(bool video, bool audio, bool native, KivWebSocket* socket, int display)
{
    if (socket == nullptr)
    {
        KivLogger::error(id() + ": Attempted to add 'NULL' Socket to ClientProxy");
        return false;
    }
    // A proxy created without a session picks one up from the first socket that carries a token.
    // The name given in nameProxy() does not change.
    if (!m_userSession && !socket->m_sessionToken.empty())
        m_userSession = UserSession::lookupUserSession(socket->m_sessionToken);
    if (video)
    {
        // Video capture sessions belong to a subsystem not part of this build.
        KivLogger::error(id() + ": Display id '" + std::to_string(display) + "' not valid, ignoring request");
        return false;
    }
    if (audio)
    {
        // One audio socket per proxy: a second one is refused and the first stays attached.
        if (m_audioSocket.load() != nullptr)
        {
            KivLogger::critical(id() + ": audio socket already added");
            return false;
        }
        // The proxy keeps the socket, and the destructor deletes it, although audio is disabled.
        // Hence the result is true despite the error line.
        m_audioSocket.store(socket);
        KivLogger::error(id() + ": Received audio websocket, while audio is disabled.");
        return true;
    }
    if (native)
    {
        KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Adding native client ctrl socket '" + socket->id() + "'");
        delete m_nativeCtrlSocket.exchange(socket);
        // A native client's socket may stay silent ten times as long as a web client's control
        // socket before a receive times out.
        socket->setReceiveTimeout(10 * Server::m_ctrlReceiveTimeout.load());
        // A refusal by the receiver is only logged. The socket is already stored in
        // m_nativeCtrlSocket and belongs to the proxy, so the caller is still told true.
        if (!m_receiveThread->addNativeClientCtrlSocket(socket))
        {
            const std::string line = id() + ": Can't add native client ctrl socket to ClientProxyReceiver";
            if (display < 1)
                KivLogger::error(line);
            else
                KIV_DEBUG(line);
        }
        return true;
    }
    KIV_COMP_TRACE(KIV_COMP_CLIENT, id() + ": Adding ctrl socket '" + socket->id() + "'");
    socket->setReceiveTimeout(Server::m_ctrlReceiveTimeout.load());
    // The session token and the peer's address are copied before any of the threads starts, so the
    // threads find them set. From here on sessionId() returns this token.
    m_sessionToken = socket->m_sessionToken;
    m_clientAddress = socket->m_address;
    m_clientHost = socket->m_host;
    m_clientPort = socket->m_port;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Running, peer address " + m_clientAddress);
    // Receiver and sender each get the socket before their thread starts, and the proxy's own loop
    // starts last, so its first event finds a sender that is already running.
    if (!m_receiveThread->addWebClientCtrlSocket(socket))
    {
        KivLogger::error(id() + ": Error adding ctrl socket to ClientProxy receiver");
        return false;
    }
    m_receiveThread->startThread(-1);
    if (!m_sender->addCtrlSocket(socket))
    {
        KivLogger::error(id() + ": Error adding ctrl socket to ClientProxy sender");
        return false;
    }
    // Stored only after both sides accepted the socket; from now on the destructor deletes it. The
    // failing paths above return without storing it.
    m_ctrlSocket.store(socket);
    m_sender->startThread(-1);
    KIV_COMP_TRACE(KIV_COMP_CLIENT, "Ready to accept messages from client");
    startThread(-1);
    return true;
}

bool ClientProxy::addTunnelSocket(KivWebSocket* socket, std::string)
{
    // Each path returns false and leaves the socket with the caller; work() deletes it after such
    // a refusal.
    if (socket == nullptr)
    {
        KivLogger::error(id() + ": Attempted to add 'NULL' Socket to ClientProxy");
        return false;
    }
    // The tunnel ends belong to the USB forwarding subsystem, not part of this build.
    KivLogger::error(id() + ": Unsupported tunnel type, ignoring");
    return false;
}

// ---------------------------------------------------------------- messages

bool ClientProxy::sendControlMessage(std::string text, std::string name, bool log)
{
    // The sender is null only once the destructor has deleted it.
    if (m_sender == nullptr)
        return false;
    // The other send methods end here. The text is queued for the send thread, so true means
    // accepted, not delivered. The last argument says whether the message is to be logged.
    return m_sender->addControlMessage(new ClientInternalEventLogged(text, name, log));
}

bool ClientProxy::sendDisconnectMessage(int display, int code)
{
    // The exchange lets one caller through, even with several threads asking at once. Later calls
    // return true without sending, whatever their code, so a second reason does not follow the
    // first.
    if (m_disconnectMessageSent.exchange(true))
        return true;
    KivUserMessage* userMessage = getKivUserMessage(code);
    if (userMessage == nullptr)
    {
        KivLogger::critical(id() + ": Undefined message code found: '" + std::to_string(code) + "'");
        return false;
    }
    KivMessage message(KvlCSCom::SVR_ERROR);
    message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(display));
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISCONNECT, userMessage->m_text.get());
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISCONNECT_CODE, static_cast<long long>(code));
    message.addField(KvlCSCom::KIV_SVR_ERROR_DISPLAY_TIMEOUT, static_cast<long long>(userMessage->m_displayTime.get()));
    return sendControlMessage(message.toString(), "disconnect", true);
}

bool ClientProxy::sendServerWarning(int display, int code, bool set, std::string extraText)
{
    KivUserMessage* userMessage = getKivUserMessage(code);
    if (userMessage == nullptr)
    {
        KivLogger::critical(id() + ": Undefined message code found: '" + std::to_string(code) + "'");
        return false;
    }
    // A one-shot warning is raised once per proxy: its code is remembered, and a repeat counts as
    // success without being sent. Clearing a warning (set false) skips this check, so it still
    // reaches the client.
    if (userMessage->m_oneShot.get() && set)
    {
        for (int sent : m_sentWarningCodes)
        {
            if (sent == code)
            {
                KIV_DEBUG(id() + ": Suppressing warning '" + userMessage->m_text.get() + "', code '" +
                          std::to_string(code) + "'");
                return true;
            }
        }
        m_sentWarningCodes.push_back(code);
    }
    KivMessage message(KvlCSCom::SVR_WARNING);
    // A negative display means the warning concerns no particular screen, and the field is left
    // out.
    if (display >= 0)
        message.addField(KvlCSCom::KIV_MSG_SCREEN_ID, static_cast<long long>(display));
    message.addField(KvlCSCom::KIV_SVR_WARNING_CODE, static_cast<long long>(code));
    // For this code the text and the display time come from the server message settings instead of
    // the message table, and extraText is not used. The time goes out as a string here, as a
    // number for other codes. The code must still be in the table to get this far.
    if (code == 10)
    {
        message.addField(KvlCSCom::KIV_SVR_WARNING_MSG, s_serverMessage.get());
        message.addField(KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME, std::to_string(s_serverMessageTimeout.get()));
    }
    else
    {
        message.addField(KvlCSCom::KIV_SVR_WARNING_DISPLAYTIME,
                         static_cast<long long>(userMessage->m_displayTime.get()));
        message.addField(KvlCSCom::KIV_SVR_WARNING_MSG, userMessage->m_text.get() + extraText);
    }
    message.addField(KvlCSCom::KIV_SVR_WARNING_SET, static_cast<long long>(set ? 1 : 0));
    return sendControlMessage(message.toString(), "server-warning", true);
}

bool ClientProxy::sendClientID()
{
    KivMessage message(KvlCSCom::SVR_CLNT_ID);
    message.addField(KvlCSCom::KIV_NET_VERSION,
                     std::to_string(KvlCSCom::KIV_NET_MAJOR) + "." + std::to_string(KvlCSCom::KIV_NET_MINOR));
    message.addField(KvlCSCom::KIV_SVR_VERSION, versionString());
    message.addField(KvlCSCom::KIV_SVR_CLNT_ID_STR, id());
    message.addField(KvlCSCom::KIV_SVR_CLNT_ID_HOST, static_cast<long long>(isGuest() ? 0 : 1));
    message.addField(KvlCSCom::KIV_SVR_CLNT_LANGUAGE, m_language);
    // These two flags are the server-wide pause states for guests, not this proxy's own
    // m_videoPaused and m_audioPaused.
    message.addField(KvlCSCom::KIV_SVR_VIDEO_PAUSED, static_cast<long long>(Server::m_guestVideoPaused.load() ? 1 : 0));
    message.addField(KvlCSCom::KIV_SVR_AUDIO_PAUSED, static_cast<long long>(Server::m_guestAudioPaused.load() ? 1 : 0));
    return sendControlMessage(message.toString(), "client id", true);
}

bool ClientProxy::sendMUUpdate(std::string text)
{
    // The text goes out as it is, so the caller must pass a complete message. The result of
    // queueing is not passed on; the caller gets true either way.
    sendControlMessage(text, "multi-user-update", false);
    return true;
}

bool ClientProxy::sendMUErrorMsg(std::string text)
{
    // The error is both logged here and shown to the client, each time with the id in front.
    KivLogger::error(id() + ": " + text);
    KivMessage message(KvlCSCom::MU_SVR_ERROR);
    message.addField(KvlCSCom::KIV_MU_SVR_ERROR_TXT, id() + " " + text);
    return sendControlMessage(message.toString(), "multi-user-error", true);
}

bool ClientProxy::sendInviteKeyToHostMsg(std::string key)
{
    KivMessage message(KvlCSCom::MU_SVR_CREATE_INVITE);
    message.addField(KvlCSCom::KIV_MU_SVR_CREATE_INVITE_UUID, key);
    return sendControlMessage(message.toString(), "new invite key", true);
}

bool ClientProxy::sendConfirmGuestUserConnect(std::string guestName, std::string inviteKey)
{
    KivMessage message(KvlCSCom::MU_SVR_CONFIRM_INVITE);
    message.addField(KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_NAME, guestName);
    message.addField(KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_UUID, inviteKey);
    return sendControlMessage(message.toString(), "confirmation request", true);
}

bool ClientProxy::sendKBMAccessChangedMessage()
{
    KivMessage message(KvlCSCom::MU_SVR_KBM_CTRL);
    // The flag is read when the message is built, not when the event was queued. If access is
    // given and taken again before the loop gets there, both messages carry 0, the current state.
    message.addField(KvlCSCom::KIV_MU_SVR_KBM_CTRL_VAL, static_cast<long long>(m_hasKBMAccess.load() ? 1 : 0));
    return sendControlMessage(message.toString(), "control update", true);
}

bool ClientProxy::sendVideoPausedChangedMessage()
{
    KivMessage message(KvlCSCom::MU_SVR_VIDEO_PAUSE);
    // As with keyboard and mouse access, the message carries the state at the time of sending, not
    // the one that caused the event.
    message.addField(KvlCSCom::KIV_SVR_VIDEO_PAUSED, static_cast<long long>(m_videoPaused.load() ? 1 : 0));
    return sendControlMessage(message.toString(), "pause video update", true);
}

// ---------------------------------------------------------------- access and pauses

void ClientProxy::assignKBMAccess()
{
    // exchange returns the old value, so an event is queued only for a real change; giving access
    // twice sends one message. The message itself is left to the loop in work().
    if (!m_hasKBMAccess.exchange(true))
        addEvent(new ClientInternalEvent(KivEvent::SVR_KBMAccessChange, -1));
}

void ClientProxy::revokeKBMAccess()
{
    if (m_hasKBMAccess.exchange(false))
    {
        // The tunnel is tied to having access, so it is closed before the client is told.
        // assignKBMAccess() does not bring it back.
        disconnectTunnel();
        addEvent(new ClientInternalEvent(KivEvent::SVR_KBMAccessChange, -1));
    }
}

void ClientProxy::pauseVideo()
{
    // The previous state is saved on every call, changed or not. Pausing running video leaves
    // previous false and current true; pausing once more makes both true and queues nothing.
    m_videoPausedPrevious.store(m_videoPaused.load());
    if (!m_videoPaused.exchange(true))
    {
        // A paused client loses its tunnel as well, and resumeVideo() does not restore it.
        disconnectTunnel();
        addEvent(new ClientInternalEvent(KivEvent::SVR_VideoPauseChange, -1));
    }
}

void ClientProxy::resumeVideo()
{
    m_videoPausedPrevious.store(m_videoPaused.load());
    if (m_videoPaused.exchange(false))
        addEvent(new ClientInternalEvent(KivEvent::SVR_VideoPauseChange, -1));
}

void ClientProxy::pauseAudio()
{
    m_audioPausedPrevious.store(m_audioPaused.load());
    // Unlike the video event, this one carries its own text and status number, which work() passes
    // to the client unchanged: 4 here, 5 in resumeAudio().
    if (!m_audioPaused.exchange(true))
        addEvent(new ClientAudioStatusChangeEvent("Audio paused", 4));
}

void ClientProxy::resumeAudio()
{
    m_audioPausedPrevious.store(m_audioPaused.load());
    if (m_audioPaused.exchange(false))
        addEvent(new ClientAudioStatusChangeEvent("Audio resumed", 5));
}

// Fills the given object, which must not be null, with this client's status, and appends a short
// text form to summary. Successive calls build one line, with a space between the entries.
void ClientProxy::assembleClientInfo(Poco::JSON::Object::Ptr& object, std::string& summary)
{
    // Per-display figures come from the video capture sessions, which are not
    // part of this build: the five per-display members stay empty.
    const std::string name = displayName();
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_ID, id());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_IP, m_clientHost);
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_PORT, static_cast<unsigned>(m_clientPort));
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_NAME, name);
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_ISHOST, isGuest() ? 0 : 1);
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASCONTROL, m_hasKBMAccess.load() ? 1 : 0);
    // Reported the other way round: paused video gives 0.
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_HASVIDEO, m_videoPaused.load() ? 0 : 1);
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CLIENT_STATUS, std::string("active"));
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_FRAMERATE, std::string());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SUPP_FRAMERATE, std::string());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_SVR_SUPP_FRAMERATE, std::string());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_CURRENT_BITRATE, std::string());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_TARGET_BITRATE, std::string());
    object->set(KvlCSCom::KIV_MU_SVR_CLNT_STATUS_PINGTIME, m_minPing.load());
    // An entry reads like "{Xa: name@host nc host kbm ping: 12/15ms}": "nc" for a client that is
    // not a web client, then "host" and "kbm" where they apply, then the lowest ping overall and
    // the recent lowest.
    summary += summary.empty() ? "{" : " {";
    summary += id() + ": " + name + "@" + m_clientHost;
    if (!isWebClient())
        summary += " nc";
    if (!isGuest())
        summary += " host";
    if (m_hasKBMAccess.load())
        summary += " kbm";
    summary += " ping: " + std::to_string(m_minPing.load()) + "/" + std::to_string(m_recentMinPing.load()) + "ms}";
}

// ---------------------------------------------------------------- loop and teardown

void ClientProxy::work()
{
    // Each pass handles one event. The loop ends when the running flag is cleared, on an empty
    // wake-up or on a socket error, and all three lead to the cleanup below.
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        bool timedOut = false;
        BaseEvent* raw = readMessageBuffer(timedOut);
        if (raw == nullptr)
        {
            // Nothing arrived in time; going round again checks the running flag.
            if (timedOut)
                continue;
            break; // an empty wake-up: the hub asked us to stop
        }
        // An event of another kind gives null here; it is skipped but still released below.
        auto* event = dynamic_cast<BaseInternalEvent*>(raw);
        bool socketError = false;
        try
        {
            if (event != nullptr)
            {
                switch (event->m_type)
                {
                case KivEvent::CP_SVR_WarningUpdate:
                    // The type alone is not relied on: an event whose class does not match its
                    // type is ignored.
                    if (auto* warning = dynamic_cast<ClientWarningEvent*>(event))
                        sendServerWarning(warning->m_display, warning->m_code, warning->m_set, warning->m_text);
                    break;
                case KivEvent::SVR_KBMAccessChange:
                    sendKBMAccessChangedMessage();
                    break;
                case KivEvent::SVR_VideoPauseChange:
                    sendVideoPausedChangedMessage();
                    break;
                case KivEvent::SVR_AudioStatusChange:
                    if (auto* status = dynamic_cast<ClientAudioStatusChangeEvent*>(event))
                    {
                        KivMessage message(KvlCSCom::SVR_AS_STATUS);
                        message.addField(KvlCSCom::KIV_SVR_AUDIO_STATUS, static_cast<long long>(status->m_status));
                        message.addField(KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG, status->m_text);
                        sendControlMessage(message.toString(), "audio status update", true);
                    }
                    break;
                case KivEvent::WS_TunnelRequest:
                    if (auto* tunnel = dynamic_cast<ServerTunnelSocketEvent*>(event))
                    {
                        // A refused socket has no other owner, so it is deleted here. The pointer
                        // in the event is cleared so that nothing reached through the event sees a
                        // freed socket.
                        if (!addTunnelSocket(tunnel->m_socket, tunnel->m_tunnelUri))
                        {
                            KivLogger::error(id() + ": Failed to add tunnel for peer " +
                                             (tunnel->m_socket ? tunnel->m_socket->m_address : std::string()));
                            delete tunnel->m_socket;
                            tunnel->m_socket = nullptr;
                        }
                    }
                    break;
                case KivEvent::CP_SocketError:
                    // Only noted here, because the event must be released before the loop is left.
                    socketError = true;
                    break;
                default:
                    KIV_TRACE(id() + ": Received event " + event->toString());
                    break;
                }
            }
        }
        catch (const Poco::Exception& error)
        {
            // A failure in handling one event costs that event only; the loop goes on with the
            // next.
            KivLogger::error(id() + ": " + error.displayText());
        }
        // Reached after normal handling and after a caught exception alike, so the event is
        // released exactly once.
        raw->release();
        if (socketError)
            break;
    }
    cleanClientProxy();
    // Posted last, with both helper threads stopped. It hands the hub a pointer to this proxy, so
    // nothing that uses the proxy should follow it.
    Server::getServer()->addEvent(new ServerClientProxyEvent(KivEvent::CP_Terminated, id(), this));
}

// Stops the threads but frees nothing: sender, receiver and sockets stay allocated until the
// destructor, which first waits for the loop that calls this.
void ClientProxy::cleanClientProxy()
{
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Cleaning data structures");
    // The send thread goes first: it flushes what was queued before the stop
    // (such as the message that tells the client why it is disconnected)
    // while the socket is still open; ending the read marks it shut down.
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Shutting down ctrl sending thread");
    m_sender->stopThread();
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Shutdown of ctrl sending thread done");
    {
        // The inner scope releases m_socketMutex before the receive thread is stopped, so the lock
        // is not held during that wait.
        KivScopedLock lock(&m_socketMutex);
        m_receiveThread->shutdownSockets();
    }
    // Comes after the shutdown of the sockets, which ends a read the thread may be blocked in.
    m_receiveThread->stopThread(true, false);
    const std::string text = displayName() + " left the screen sharing session";
    if (userNotificationsEnabled())
        notifySessionOwner(text);
    KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": " + text);
}

} // namespace kiv
