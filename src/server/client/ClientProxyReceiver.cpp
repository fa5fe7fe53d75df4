/*
 * Receives one client's control messages and hands them to the parts of the server that act on
 * them. The thread's loop, work(), waits on the web control socket and an optional native one,
 * reads a frame into a single buffer and passes it to processMessage(), which parses it, checks
 * whether the client may send it yet, and then queues an event on the proxy, the hub or the audio
 * session or calls the proxy directly. Silence, closed connections and errors are reported to the
 * proxy as events too. The web socket must be added before the thread starts, and the atomic
 * socket pointers decide who closes the sockets.
 */
#include "ClientProxyReceiver.h"

#include "AudioCaptureSession.h"
#include "ClientHub.h"
#include "ClientJSONMessageEvent.h"
#include "ClientPingEvent.h"
#include "ClientProxy.h"
#include "FileDownloadMonitor.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KivWebSocket.h"
#include "ServerClientMessageEvent.h"
#include "ServerClientProxyMessageEvent.h"
#include "ServerMessageDisplayEvent.h"
#include "ServerMessageEvent.h"
#include "audio/AudioSource.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#define KIV_CP_FILE 112

namespace kiv {

namespace {

// Length of one wait in select. It is also the grain in which silence is counted, and roughly how
// long an idle loop takes to notice that it should stop.
constexpr int kSliceMs = 125;
/// The largest frame accepted; the buffer has one byte more for the NUL.
constexpr int kReceiveBufferSize = 32 * 1024 * 1024;
// Compared byte for byte against the raw text, so that a ping reply can be recognised before any
// JSON is parsed. The type must therefore be the first member, written without spaces.
const char kPingPrefix[] = "{\"type\":70,";

/// Types that need keyboard-and-mouse control.
bool gated(int type)
{
    // The range test relies on the order of the enum: a type inserted between CLNT_MOUSE and
    // CLNT_CTRLALTDEL becomes gated without any change here.
    return (type >= KvlCSCom::CLNT_MOUSE && type <= KvlCSCom::CLNT_CTRLALTDEL) || type == KvlCSCom::CLNT_PASTE ||
           type == KvlCSCom::CLNT_COPY_REQ || type == KvlCSCom::CLNT_SCAN_CLIPBOARD_FILES;
}

/// What a client may send before its client information is accepted: the
/// handshake itself and what keeps the connection alive or ends it. The
/// checks of the handshake (web clients allowed, protocol version) stand
/// before everything else.
bool allowedBeforeClientInfo(int type)
{
    return type == KvlCSCom::CLNT_INFO || type == KvlCSCom::CLNT_HEARTBEAT || type == KvlCSCom::SVR_CLNT_PING ||
           type == KvlCSCom::CLNT_SIGNOUT || type == KvlCSCom::CLNT_CLOSE;
}

// Queues work for the server-wide hub, as opposed to postToProxy(), which addresses this client's
// own proxy. The event is handed over as a raw pointer and is not touched here afterwards.
void postToServer(BaseEvent* event)
{
    ClientHub::get().addEvent(event);
}

} // namespace

// The proxy is kept as a plain pointer and used throughout the thread's life, so it has to outlive
// this object. Its id must already be set, because the thread's name is built from it here.
ClientProxyReceiveThread::ClientProxyReceiveThread(ClientProxy* proxy) : KivThread(false), m_proxy(proxy)
{
    m_id = proxy->id() + " (Rcv)";
}

ClientProxyReceiveThread::~ClientProxyReceiveThread()
{
    // A thread that was started was stopped and joined by its owner; one
    // that never ran has nothing to stop.
    stopThread(true, false);
}

// The bare proxy id, without the " (Rcv)" suffix that id() carries, for log lines about the
// connection rather than this thread.
std::string ClientProxyReceiveThread::sessionId()
{
    return m_proxy->id();
}

// Installs the socket only if none is set: the compare-and-exchange succeeds against a null
// pointer and otherwise returns false, leaving the present socket in place. This has to succeed
// before the thread starts, since work() gives up at once without a web socket.
bool ClientProxyReceiveThread::addWebClientCtrlSocket(KivWebSocket* socket)
{
    KivWebSocket* expected = nullptr;
    if (!m_webClientCtrlSocket.compare_exchange_strong(expected, socket))
        return false;
    m_socketAddress = socket->m_address;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT, id() + ": Added ctrl socket to " + m_socketAddress + " (" + socket->id() + ")");
    return true;
}

// Works like addWebClientCtrlSocket() for the optional second socket. It may be added while the
// loop runs, because work() loads the pointer afresh each round. The recorded address is
// overwritten, so later log lines show the one of the socket added last.
bool ClientProxyReceiveThread::addNativeClientCtrlSocket(KivWebSocket* socket)
{
    KivWebSocket* expected = nullptr;
    if (!m_nativeClientCtrlSocket.compare_exchange_strong(expected, socket))
        return false;
    m_socketAddress = socket->m_address;
    KIV_COMP_DEBUG(KIV_COMP_SMGNT,
                   id() + ": Added native client ctrl socket to " + m_socketAddress + " (" + socket->id() + ")");
    return true;
}

// Closes both control sockets and returns true if this call did it. The loop calls it on its way
// out, and a call that finds the web socket already taken returns false and does nothing more.
bool ClientProxyReceiveThread::shutdownSockets()
{
    KivScopedLock lock(&m_proxy->m_socketMutex);
    // Swapping in null claims the socket: of several callers just one gets the pointer, so it is
    // not closed twice. The running loop sees the null on its next round and ends.
    KivWebSocket* socket = m_webClientCtrlSocket.exchange(nullptr);
    if (socket == nullptr)
        return false;
    KIV_DEBUG(id() + ": Releasing ctrl socket (" + socket->id() + ")");
    socket->close(true);
    KivLogger::notice(sessionId() + ": Closed ctrl socket to '" + m_socketAddress + "'");
    KivWebSocket* native = m_nativeClientCtrlSocket.exchange(nullptr);
    if (native != nullptr)
    {
        KIV_DEBUG(id() + ": Releasing native ctrl socket (" + native->id() + ")");
        native->close(true);
        KIV_COMP_DEBUG(KIV_COMP_SMGNT, sessionId() + ": Closed native client ctrl socket to '" + m_socketAddress + "'");
    }
    return true;
}

// Converts a receive time-out into a number of silent slices, stopping one slice short of it. For
// 1000 ms the loop ends at 7, as (7 + 1) * 125 reaches 1000, so a time-out is counted after about
// 875 ms. For 300 ms the result is 2. The result is at least 1 for a positive time-out; zero or
// less gives 0, which makes work() count each silent slice as a time-out.
int ClientProxyReceiveThread::slicesPerTimeout(int ms)
{
    int slices = 0;
    int total = 0;
    while (total < ms)
    {
        ++slices;
        total = (slices + 1) * kSliceMs;
    }
    return slices;
}

// Reports a state of the connection to the proxy's own event queue, so that the proxy reacts on
// its loop and not on this thread. The -1 means that no particular display is concerned.
void ClientProxyReceiveThread::postToProxy(int type)
{
    m_proxy->addEvent(new ClientInternalEvent(static_cast<KivEvent::KivEventType>(type), -1));
}

// Handles one frame on the receive thread. The checks run in a fixed order: readable JSON, a valid
// type, a valid display number, client information accepted, keyboard-and-mouse access. A message
// failing one of them is dropped and the connection stays open.
void ClientProxyReceiveThread::processMessage(char* text, int length)
{
    // Writes one byte past the frame, so the buffer must hold length + 1 bytes; work() allocates
    // that extra byte. The terminator also cuts off remains of a longer, earlier frame in the same
    // buffer.
    text[length] = '\0';
    // The clock is read before parsing so that the time spent on JSON does not count as network
    // delay. Messages other than ping replies leave this at 0, and the value is used in the ping
    // case alone.
    const uint32_t arrival =
        (length >= 13 && std::strncmp(text, kPingPrefix, 11) == 0) ? static_cast<uint32_t>(getTickCount()) : 0;
    KivMessage message(0u);
    try
    {
        message = KivMessage(std::string(text));
    }
    catch (const std::exception& error)
    {
        // The client is told, in the protocol's error message, and stays.
        m_proxy->sendMUErrorMsg(std::string("Unreadable client message: ") + error.what());
        return;
    }
    int type = 0;
    try
    {
        if (!message.getRoot())
            throw Poco::Exception("message empty");
        type = message.getIntValue(KvlCSCom::KIV_MSG_TYPE);
    }
    catch (const std::exception&)
    {
        m_proxy->sendMUErrorMsg("Retrieved invalid value for type (KIV_MSG_TYPE)");
        return;
    }
    // Stays -1 when the message names no display or gives null. A value that is present but not a
    // number drops the message, with a log entry and no reply to the client.
    int display = -1;
    if (message.isNotNull(KvlCSCom::KIV_MSG_SCREEN_ID))
    {
        try
        {
            display = message.getIntValue(KvlCSCom::KIV_MSG_SCREEN_ID);
        }
        catch (const std::exception&)
        {
            KivLogger::error("Retrieved invalid value for session (KIV_MSG_SCREEN_ID)");
            return;
        }
    }
    if (!m_proxy->m_clientInfoReceived.load() && !allowedBeforeClientInfo(type))
    {
        // A client may send its first requests right behind its client info:
        // those wait until the proxy's loop has decided on it.
        if (m_proxy->m_clientInfoForwarded.load())
        {
            // The wait blocks this thread, so further frames stay unread for up to five seconds.
            // The steady clock keeps the limit independent of changes to the system time.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!m_proxy->m_clientInfoReceived.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The flag is tested again because the wait may have ended by acceptance or by running out. It
    // also catches clients that sent no client information at all, for which there was no wait.
    if (!m_proxy->m_clientInfoReceived.load() && !allowedBeforeClientInfo(type))
    {
        m_proxy->sendMUErrorMsg("Message type " + std::to_string(type) +
                                " before the client information was accepted, ignored");
        return;
    }
    if (gated(type) && !m_proxy->m_hasKBMAccess.load())
    {
        // A focus message without control is dropped silently, while other gated types leave an
        // error in the log.
        if (type != KvlCSCom::CLNT_FOCUS)
            KivLogger::error(id() + ": Found unauthorized '" +
                             KvlCSCom::kivMessageTypeToShortString(static_cast<KvlCSCom::KivMessageType>(type)) +
                             "' event");
        return;
    }
    const std::string name = m_proxy->id();
    switch (type)
    {
    case KvlCSCom::CLNT_HEARTBEAT:
        return;
    case KvlCSCom::CLNT_MOUSE:
        postToServer(new ServerMessageDisplayEvent(KivEvent::CP_Mouse, display, message));
        return;
    case KvlCSCom::CLNT_KEY:
        postToServer(new ServerMessageEvent(KivEvent::CP_Key, message));
        return;
    case KvlCSCom::CLNT_FOCUS:
        postToServer(new BaseInternalEvent(KivEvent::CP_ClipboardFocus));
        return;
    case KvlCSCom::CLNT_BLUR:
        postToServer(new BaseInternalEvent(KivEvent::CP_Blur));
        return;
    case KvlCSCom::CLNT_CTRLALTDEL:
        postToServer(new BaseInternalEvent(KivEvent::CP_CtrlAltDel));
        return;
    case KvlCSCom::CLNT_INFO:
        // Set before the event is queued, so that requests right behind this one wait for the
        // proxy's decision instead of being refused.
        m_proxy->m_clientInfoForwarded = true;
        m_proxy->addEvent(new ClientJSONMessageEvent(KivEvent::RC_CP_Info, -1, message));
        return;
    case KvlCSCom::CLNT_VIDEO_SETUP:
        m_proxy->addEvent(new ClientJSONMessageEvent(KivEvent::RC_CPCS_VS_Setup, display, message));
        return;
    case KvlCSCom::CLNT_START_VS:
    case KvlCSCom::CLNT_STOP_VS:
    case KvlCSCom::CLNT_STATS:
    case KvlCSCom::CLNT_ACK_STAT:
    case KvlCSCom::CLNT_RESYNC:
    case KvlCSCom::CLNT_PARAM_CHANGE:
    {
        // These types belong to the video session of one display, and the proxy looks up that
        // session. The result only says whether one was found; the differing log lines below
        // depend on it.
        const bool found = m_proxy->routeVideoSessionMessage(type, display, message);
        // Applies whether or not a session was found, as it concerns the proxy and not the single
        // display.
        if (type == KvlCSCom::CLNT_STATS)
            m_proxy->setMinimumSessionTimeout(8);
        if (found)
            return;
        // Statistics and their acknowledgements for a missing session are dropped without a log
        // entry, and a parameter change is noted at debug level only.
        const std::string where = ": Can't find session " + std::to_string(display);
        if (type == KvlCSCom::CLNT_START_VS)
            KivLogger::error(id() + where + ", ignoring video start");
        else if (type == KvlCSCom::CLNT_STOP_VS)
            KivLogger::error(id() + where + ", ignoring video stop");
        else if (type == KvlCSCom::CLNT_RESYNC)
            KivLogger::error(id() + where + ", ignoring resync");
        else if (type == KvlCSCom::CLNT_PARAM_CHANGE)
            KIV_DEBUG("Can't find captureSession for display " + std::to_string(display));
        return;
    }
    case KvlCSCom::MU_CLNT_CREATE_INVITE:
        postToServer(new ServerClientProxyMessageEvent(KivEvent::CP_CreateInvite, name, nullptr, message));
        return;
    case KvlCSCom::MU_CLNT_REMOVE_INVITE:
        postToServer(new ServerClientProxyMessageEvent(KivEvent::CP_RemoveInvite, name, nullptr, message));
        return;
    case KvlCSCom::MU_CLNT_REMOVE_ALL_INVITES:
        postToServer(new ServerClientProxyEvent(KivEvent::CP_RemoveAllInvites, name, m_proxy));
        return;
    case KvlCSCom::MU_CLNT_CONFIRM_INVITE:
        postToServer(new ServerClientProxyMessageEvent(KivEvent::CP_ConfirmInvite, name, nullptr, message));
        return;
    case KvlCSCom::MU_CLNT_KBM_CTRL:
        postToServer(new ServerClientProxyMessageEvent(KivEvent::CP_Control, name, nullptr, message));
        return;
    case KvlCSCom::MU_CLNT_DISCONNECT_CLIENT:
        postToServer(new ServerClientProxyMessageEvent(KivEvent::CP_Disconnect, name, nullptr, message));
        return;
    case KvlCSCom::MU_CLNT_DISCONNECT_GUESTS:
        postToServer(new ServerClientProxyEvent(KivEvent::CP_DisconnectGuests, name, nullptr));
        return;
    case KvlCSCom::MU_CLNT_PAUSE_GUESTS:
        postToServer(new ServerClientProxyEvent(KivEvent::CP_PauseGuests, name, m_proxy));
        return;
    case KvlCSCom::MU_CLNT_START_GUESTS:
        postToServer(new ServerClientProxyEvent(KivEvent::CP_StartGuests, name, m_proxy));
        return;
    case KvlCSCom::SVR_CLNT_PING:
    {
        int64_t sent = 0;
        try
        {
            sent = message.getTickValue(KvlCSCom::KIV_SVR_CLNT_PING_TS);
        }
        catch (const std::exception& error)
        {
            KivLogger::error(std::string("Can't retrieve value of 'TS' received '") + error.what() + "'");
            return;
        }
        // Unsigned 32-bit subtraction keeps the difference right when the tick counter wraps
        // between sending and arrival: sent at 4294967290 and received at 10 gives 16 ms.
        const int32_t roundTrip = static_cast<int32_t>(arrival - static_cast<uint32_t>(sent));
        m_proxy->addEvent(new ClientPingEvent(roundTrip));
        return;
    }
    case KvlCSCom::CLNT_SIGNOUT:
        KIV_DEBUG(id() + ": Received sign out");
        postToServer(new ServerClientProxyEvent(KivEvent::CP_SignOut, name, m_proxy));
        return;
    case KvlCSCom::CLNT_CLOSE:
        m_proxy->addEvent(new ClientJSONMessageEvent(KivEvent::RC_ScreenClosed, display, message));
        return;
    case KvlCSCom::CLNT_PASTE:
        postToServer(new ServerClientMessageEvent(KivEvent::CP_ClipboardPaste, name, message));
        return;
    case KvlCSCom::CLNT_COPY_REQ:
        postToServer(new ServerClientEvent(KivEvent::CP_ClipboardCopy, name));
        return;
    case KvlCSCom::CLNT_AUDIO_SETUP:
        m_proxy->addEvent(new ClientJSONMessageEvent(KivEvent::RC_CPCS_AS_Setup, -1, message));
        return;
    case KvlCSCom::CLNT_START_AS:
    case KvlCSCom::CLNT_STOP_AS:
    {
        const char* what = type == KvlCSCom::CLNT_START_AS ? "start" : "stop";
        // Loaded once into a local, so that the null check and the call below see the same pointer
        // even if the proxy changes it in between.
        AudioCaptureSession* session = m_proxy->m_audioSession.load();
        if (!s_bConfigAudioEnabled.get())
            KivLogger::error(id() + ": Audio disabled, ignoring " + what);
        else if (session == nullptr)
            KivLogger::error(id() + ": Can't find connected AudioSession, ignoring " + what);
        else
            session->addEvent(new ClientInternalEvent(
                type == KvlCSCom::CLNT_START_AS ? KivEvent::RC_CS_AS_Play : KivEvent::RC_CS_AS_Stop, -1));
        return;
    }
    case KvlCSCom::VH_CONNECT_DEVICE:
    case KvlCSCom::VH_DISCONNECT_DEVICE:
    case KvlCSCom::VH_DEVICE_CONNECTED:
    case KvlCSCom::VH_DEVICE_DISCONNECTED:
    case KvlCSCom::VH_CLIENT_FORCE_BIND_REQUEST:
        // The devices travel through the client's tunnel: only its owner
        // (a guest only where guests may tunnel) may ask for them.
        if (!m_proxy->hasTunnel())
        {
            KivLogger::error(id() + ": USB forwarding request without a tunnel, ignoring message type " +
                             std::to_string(type));
            return;
        }
        // A bind request goes out with an empty server name when the message has none. The other
        // device messages are forwarded with the name of the person asking, taken from the invite
        // for a guest and from the proxy otherwise.
        if (type == KvlCSCom::VH_CLIENT_FORCE_BIND_REQUEST)
            m_proxy->m_vhThread.forceVHClientConnect(message.has(KvlCSCom::KIV_MSG_VH_SERVER_NAME)
                                                         ? message.getStringValue(KvlCSCom::KIV_MSG_VH_SERVER_NAME)
                                                         : std::string());
        else
            m_proxy->m_vhThread.forwardVHMessage(message, m_proxy->isGuest() ? m_proxy->m_guestInvite->guestName()
                                                                             : m_proxy->m_userName);
        return;
    case KvlCSCom::CLNT_SCAN_CLIPBOARD_FILES:
        FileDownloadMonitor::requestClipboardScan();
        return;
    default:
        KivLogger::error(id() + ": Unhandled message type received: " + message.toString());
        return;
    }
}

// Body of the thread. It reads until a stop is requested, the web socket is taken away, the client
// closes, an error occurs or the client has been silent for four time-outs, and then closes the
// sockets itself.
void ClientProxyReceiveThread::work()
{
    setThreadMaxOSPriority();
    KivWebSocket* web = m_webClientCtrlSocket.load();
    if (web == nullptr)
    {
        KivLogger::critical(id() + ": Need to add ctrl socket before starting thread");
        return;
    }
    int timeoutMs = 0;
    try
    {
        timeoutMs = static_cast<int>(web->m_socket->getReceiveTimeout().totalMilliseconds());
    }
    catch (const Poco::Exception&)
    {
        // Without a readable time-out on the socket, the hub's configured value serves as the
        // measure for silence.
        timeoutMs = ClientHub::get().ctrlReceiveTimeout();
    }
    const int slices = slicesPerTimeout(timeoutMs);
    // Allocated once and reused for all frames. The size passed to the read below leaves out the
    // extra byte, which processMessage() needs for its terminator.
    std::unique_ptr<char[]> buffer(new char[kReceiveBufferSize + 1]);
    int silentSlices = 0;
    int timeouts = 0;
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        // Loaded again each round because shutdownSockets() may have cleared the pointers and a
        // native socket may have been added meanwhile.
        web = m_webClientCtrlSocket.load();
        KivWebSocket* native = m_nativeClientCtrlSocket.load();
        if (web == nullptr)
            break;
        try
        {
            // TLS may hold decrypted bytes that select cannot see.
            KivWebSocket* ready = nullptr;
            if (web->m_socket->available() > 0)
                ready = web;
            else if (native != nullptr && native->m_socket->available() > 0)
                ready = native;
            bool activity = ready != nullptr;
            if (ready == nullptr)
            {
                // The list holds Poco socket handles that share the underlying connection, so
                // copying them opens nothing new. select() reduces the list to the sockets that
                // are ready, which is why it is built anew each round.
                Poco::Net::Socket::SocketList readList{*web->m_socket};
                if (native != nullptr)
                    readList.push_back(*native->m_socket);
                Poco::Net::Socket::SocketList writeList;
                Poco::Net::Socket::SocketList errorList;
                activity =
                    Poco::Net::Socket::select(readList, writeList, errorList, Poco::Timespan(0, kSliceMs * 1000)) > 0;
                for (const Poco::Net::Socket& socket : readList)
                {
                    // The web socket wins when both are ready, whatever their order in the list.
                    // The native one is then picked up in a later round.
                    if (socket == *web->m_socket)
                        ready = web;
                    else if (ready == nullptr && native != nullptr && socket == *native->m_socket)
                        ready = native;
                }
            }
            if (ready != nullptr)
            {
                bool timedOut = false;
                const int n = receiveFrameOrTimeout(*ready, buffer.get(), kReceiveBufferSize, timedOut);
                if (timedOut)
                {
                    // A frame that did not complete within the receive time-out.
                    KIV_DEBUG(id() + ": Caught timeout exception during read");
                    // The proxy is told, but this thread keeps running and the silence counters
                    // stay as they are; what follows from the time-out is left to the proxy.
                    postToProxy(KivEvent::CP_Timeout);
                    continue;
                }
                if (n > 0)
                {
                    silentSlices = 0;
                    timeouts = 0;
                    // An exception from handling one message ends here, so it costs that message
                    // and not the connection. Without this inner block it would reach the outer
                    // handlers, which treat it as a lost connection.
                    try
                    {
                        processMessage(buffer.get(), n);
                    }
                    catch (const std::exception& error)
                    {
                        KivLogger::error(id() + ": Error processing client message: " + error.what());
                    }
                }
                else if (n == 0)
                {
                    // An empty result is still a sign of life and restarts the count of silence.
                    silentSlices = 0;
                    timeouts = 0;
                }
                else if (ready->m_shutDown.load())
                {
                    // The client closed: its proxy must end too, not wait for
                    // a write that fails.
                    KIV_DEBUG(id() + ": Connection closed by client");
                    // An end without a proper close counts as a lost connection, while an orderly
                    // close does not. The flag is set before the event is posted, so the proxy
                    // finds it in place when it handles the event.
                    if (ready->m_endedWithoutClose.load())
                        m_proxy->m_connectionLost.store(true);
                    postToProxy(KivEvent::CP_SocketError);
                    requestStopIfActive();
                }
                else
                {
                    KIV_DEBUG(id() + (ready == web ? ": Received error on ctrl socket"
                                                   : ": Received error on native client ctrl socket"));
                    m_proxy->m_connectionLost.store(true);
                    postToProxy(KivEvent::CP_SocketError);
                    requestStopIfActive();
                }
            }
            else if (activity)
            {
                silentSlices = 0;
                timeouts = 0;
            }
            else
            {
                // With 7 slices per time-out, one is counted after each 875 ms of silence and the
                // fourth after 28 slices, about 3.5 seconds. Any frame in between sets both
                // counters back to zero.
                if (++silentSlices >= slices)
                {
                    ++timeouts;
                    KIV_DEBUG(id() + ": Received internal timeout no " + std::to_string(timeouts) + " on socket");
                    silentSlices = 0;
                }
                if (timeouts >= 4)
                {
                    KIV_DEBUG(id() + ": Client discconnected, shutting down");
                    postToProxy(KivEvent::CP_Timeout);
                    requestStopIfActive();
                }
            }
        }
        catch (const Poco::Exception& error)
        {
            // Closing the sockets during a stop can itself make a pending read or select throw.
            // The connection is therefore marked as lost only while the thread is still meant to
            // run; the proxy gets its event in both cases.
            if ((m_state.load() & THREAD_RUNNING) != 0)
            {
                KIV_DEBUG(id() + ": Caught exception during select '" + error.message() + "'");
                m_proxy->m_connectionLost.store(true);
                requestStopIfActive();
            }
            postToProxy(KivEvent::CP_SocketError);
        }
        catch (...)
        {
            // Same rule as above for exceptions that do not come from Poco, so that none of them
            // leaves the thread.
            if ((m_state.load() & THREAD_RUNNING) != 0)
            {
                KIV_DEBUG(id() + ": Caught unexpected exception during read '" + std::strerror(errno) + "'");
                m_proxy->m_connectionLost.store(true);
                requestStopIfActive();
            }
            postToProxy(KivEvent::CP_SocketError);
        }
    }
    // Reached by all ways out of the loop. If another caller has already taken the web socket,
    // this call finds null and changes nothing.
    shutdownSockets();
    buffer.reset();
    KIV_DEBUG(id() + ": Terminated");
}

} // namespace kiv
