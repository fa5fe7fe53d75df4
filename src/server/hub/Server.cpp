// The hub object, its client list, the events it posts to proxies, its work
// loop with the event dispatch, warnings, start-up and shutdown, and the
// one-second heartbeat with its watchdog.

#include "Server.h"

#include "CaffeinateConnection.h"
#include "ClientAudioStatusChangeEvent.h"
#include "ClientMessageEvent.h"
#include "ClientProxy.h"
#include "ClientVideoSourceStateEvent.h"
#include "ClientWarningEvent.h"
#include "ClipboardEventHandler.h"
#include "ClipboardHub.h"
#include "DisplayConfig.h"
#include "FileDownloadMonitor.h"
#include "KivAsyncJob.h"
#include "KivCompToken.h"
#include "KivExit.h"
#include "KivKeyMapper.h"
#include "KivLogger.h"
#include "KivMessage.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KvlServerWorkThread.h"
#include "LocalCursor.h"
#include "MacOSDisplayEntry.h"
#include "MouseEventHandler.h"
#include "ServerClientMessageEvent.h"
#include "ServerClientProxyDisplayEvent.h"
#include "ServerClientProxyMessageEvent.h"
#include "ServerCopyDataEvent.h"
#include "ServerCursorEvent.h"
#include "ServerDisplayEvent.h"
#include "ServerFileDownloadEvent.h"
#include "ServerKeyboard.h"
#include "ServerMessageDisplayEvent.h"
#include "ServerMessageEvent.h"
#include "ServerRequestWarningEvent.h"
#include "ServerShutdownEvent.h"
#include "ServerStats.h"
#include "ServerWarningEvent.h"
#include "ThreadCheck.h"
#include "UserSpaceServerInterface.h"
#include "VideoSourceFactory.h"
#include "audio/AudioSource.h"
#include "audio/AudioSourceFactory.h"
#include "audio/StreamAudioSource.h"
#include "webserver/CSRFTokens.h"
#include "webserver/RedirectServer.h"
#include "webserver/ServerSignOutEvent.h"
#include "webserver/ServerSocketEvent.h"
#include "webserver/ServerTunnelSocketEvent.h"
#include "webserver/UserSession.h"
#include "webserver/WebSocketServer.h"

#include "OSSessionMonitorThread.h"

#include <Poco/Timer.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

// Runs a central event loop on one thread: other threads post events to the queue, work() takes
// them one at a time, dispatch() handles the server-wide types and passes the rest to
// dispatchClientEvent(), which finds the client proxy concerned. Replies go the other way, as
// events or control messages to the proxies in m_clientList, which is walked and changed under
// m_clientListMutex. A one-second timer feeds the loop a keep-alive event and checks that the loop
// still takes events. Start-up brings up the worker, then the web server, then the loop. Shutdown
// closes access, disconnects the clients and posts a last event, on which the loop joins the jobs
// that stop the worker and the web servers.
std::atomic<Server*> Server::m_ServerInstance{nullptr};
std::list<ClientProxy*> Server::m_clientList;
KivMutex Server::m_clientListMutex;
// Mirrors m_clientList.size() so that isCapturingCursor() can read the count without taking the
// list mutex. Code that changes the list has to store the new size as well.
std::atomic<uint64_t> Server::m_clientListSize{0};
// Holds each active warning code at most once. The list has no mutex of its own; the functions
// here that touch it assert that they run on the hub's thread.
std::list<int> Server::m_activeWarningsCodes;
std::atomic<WebSocketServer*> Server::m_webSocketServer{nullptr};
std::atomic<bool> Server::m_webPortInUse{false};
std::atomic<RedirectServer*> Server::m_redirectServer{nullptr};
std::atomic<KvlServerWorkThread*> Server::m_worker{nullptr};

// A tick of the one-second interval count, not a clock time. work() stores it when it takes an
// event and ServerGlobalTimer::onTimer() compares it with the current count.
std::atomic<uint64_t> Server::m_lastEventReceived{0};
std::atomic<Poco::Timestamp::TimeVal> Server::m_userActionTimestamp{Poco::Timestamp().epochMicroseconds()};
std::atomic<unsigned int> Server::m_errorCode{0};
// -1 until the first injected move: no position is known before it.
std::atomic<int> Server::m_localCursorXPos{-1};
std::atomic<int> Server::m_localCursorYPos{-1};
std::atomic<bool> Server::m_localCursorTurnedOffByUSBDevice{false};
std::atomic<int> Server::m_clientRequestPending{0};
std::atomic<bool> Server::m_guestVideoPaused{false};
std::atomic<bool> Server::m_guestAudioPaused{false};
std::atomic<bool> Server::m_autoLockIsLimited{false};
std::atomic<int> Server::m_autoLockClientCount{-1};

std::atomic<Poco::Timer*> serverIntervalIDTimer{nullptr};

namespace {

ServerGlobalTimer serverGlobalTimerObj;
Poco::TimerCallback<ServerGlobalTimer> serverGlobalTimerCallback(serverGlobalTimerObj, &ServerGlobalTimer::onTimer);

KivShutdownTimer s_shutdownTimerEntity;
// Held while the web server is finished or shut down and deleted, so that
// one never meets the other's deleted server. A plain mutex polled with
// try_lock rather than a timed one: the timed wait goes through
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so it takes
// the later unlock for one of a mutex nobody held.
std::mutex s_webServerEndMutex;
// Set at most once and not reset, so the first shutdown deadline armed in the process is the one
// that counts.
std::atomic<Poco::Timer*> s_shutdownTimer{nullptr};

/// Records a hub checkpoint with the hub's own file token.
#define HUB_CP() checkpoint(__LINE__, Server::kCheckpointFile)

bool shutdownWorkerJob()
{
    return Server::shutdownWorkerThread();
}
bool shutdownWebServerJob()
{
    return Server::shutdownWebServer();
}
bool shutdownRedirectJob()
{
    return Server::shutdownRedirectWebServer();
}

/// Sends a message to the client that holds keyboard-and-mouse access, when
/// the named client is that one.
void sendToControllingClient(const std::string& clientId, const std::string& text, const std::string& name)
{
    // Access is looked up at the moment of sending, so a client that lost keyboard and mouse after
    // making its request gets no answer.
    ClientProxy* proxy = Server::lookupClientProxy(clientId);
    if (proxy != nullptr && proxy->m_hasKBMAccess.load())
        proxy->sendControlMessage(text, name, true);
}

} // namespace

// ---------------------------------------------------------------- hub object

Server::Server()
{
    m_workDone.store(false);
    // Published before the rest of the set-up, so that code called from here on which asks
    // getServer() finds this object instead of creating a second one.
    m_ServerInstance.store(this);
    m_id = "Server";
    forgetKeyboardMouseGrace();
    ServerStats::initInstance();
    // The audio code reports a configuration change through this hook. It only queues an event for
    // each proxy, so it can be called away from the hub's thread.
    AudioSource::s_notifyClientsOfConfigChange = [] { sendEventToClients(KivEvent::CP_UpdateConfig, -1); };
    m_mouseEventHandler =
        std::make_unique<MouseEventHandler>(LocalCursor::osPoster(), m_localCursorXPos, m_localCursorYPos);
    // The clipboard host is installed by the start-up wiring.
    ClipboardHub* clipboardHost = ClipboardHub::get();
    // Stays null when no clipboard host is installed or when both directions are off at this
    // point. The paste and copy handlers therefore test the pointer before using it.
    if (clipboardHost != nullptr && (pasteEnabled() || copyEnabled()))
        m_clipboardEventHandler = std::make_unique<ClipboardEventHandler>(*clipboardHost);
}

Server::~Server()
{
    // The monitor and a copy job post to the hub's queue; they end with it.
    FileDownloadMonitor::shutdownMonitor();
    m_clipboardEventHandler.reset();
    // work() stops the monitor too when its loop ends; this call also covers a hub whose thread
    // was never started.
    VideoSourceFactory::stopMonitor();
    Server* self = this;
    // Clears the global pointer only if it still names this object, so destroying one hub does not
    // unpublish another.
    m_ServerInstance.compare_exchange_strong(self, nullptr);
}

Server* Server::getServer()
{
    Server* server = m_ServerInstance.load();
    // The constructor stores the new object in m_ServerInstance itself, so nothing is stored here.
    if (server == nullptr)
        server = new Server();
    return server;
}

// The mutex is released on return, so it does not protect the returned proxy. On the hub's thread
// the pointer stays good for the rest of the handler, because CP_Terminated deletes proxies on
// that same thread. A caller on another thread has to hold m_clientListMutex for as long as it
// uses the result.
ClientProxy* Server::lookupClientProxy(const std::string& clientId)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (proxy->id() == clientId)
            return proxy;
    return nullptr;
}

ClientProxy* Server::lookupClientProxyByName(std::string name)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (proxy->displayName() == name)
            return proxy;
    return nullptr;
}

ClientProxy* Server::getClientProxyController()
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (proxy->m_hasKBMAccess.load())
            return proxy;
    return nullptr;
}

// Takes the proxy off the list without deleting it; the object lives on until its CP_Terminated
// event is handled. The result tells whether the proxy was still listed, so a second removal
// returns false and repeats none of the side effects. disconnectAllClients() calls this with the
// list mutex already held, which relies on the mutex letting the same thread lock it again.
bool Server::removeClientProxyFromList(ClientProxy* proxy)
{
    KivScopedLock lock(&m_clientListMutex);
    auto it = m_clientList.begin();
    for (; it != m_clientList.end(); ++it)
        if (*it == proxy)
            break;
    if (it == m_clientList.end())
        return false;
    if (proxy->m_hasKBMAccess.load())
    {
        // No key stays down for a client that is gone.
        ServerKeyboard::getKeyboard()->execClearModifiers();
        // Done while the proxy is still listed and before the caller goes on, so a caller that
        // needs to know whether it held the access must read the flag before calling.
        proxy->revokeKBMAccess();
        noteKeyboardMouseHolderLeaving(proxy);
        if (FileDownloadMonitor::enabled())
            FileDownloadMonitor::stopFileDownloadMonitor(proxy->id());
    }
    m_clientList.erase(it);
    // Stored before the cursor update is sent below, because isCapturingCursor() decides by this
    // number.
    m_clientListSize.store(m_clientList.size());
    // Going from two clients to one is the step at which isCapturingCursor() can turn false, so
    // the sources are told here. Going from one to none leaves its answer unchanged and is handled
    // by the auto-lock branch instead.
    if (m_clientList.size() == 1)
    {
        if (m_useLocalCursor.get() && !m_localCursorTurnedOffByUSBDevice.load())
        {
            KIV_DEBUG("Server: Starting VideoSources without capturing cursor");
            sendVideoSourceUpdate(VSE_CAPTURE_CURSOR_CHANGE);
        }
    }
    else if (m_clientList.empty())
    {
        if (m_autoLockActive.get())
        {
            KivLogger::notice("Last client left, starting screen-saver");
            KvlServerWorkThread* worker = m_worker.load();
            if (worker != nullptr)
                worker->addAutoLockRequest();
        }
    }
    return true;
}

void Server::sendEventToClients(KivEvent::KivEventType type, int display)
{
    KivScopedLock lock(&m_clientListMutex);
    // Each proxy gets its own event object, so none is shared between queues. Holding the mutex
    // over the loop keeps a proxy from being removed, and then deleted, while its event is being
    // added.
    for (ClientProxy* proxy : m_clientList)
        proxy->addEvent(new ClientMessageEvent(type, display));
}

void Server::sendVideoSourceUpdate(VideoSourceEvent event)
{
    // Read once, before waiting for the lock, so every client gets the same tick for the same
    // change however long the lock takes.
    const uint64_t tick = getTickCount();
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        proxy->addEvent(new ClientVideoSourceStateEvent(event, tick));
}

// The two position arguments are ignored; clients get the position stored in m_localCursorXPos and
// m_localCursorYPos, which is -1, -1 until a move has been injected.
void Server::updateClientCursor(std::string name, int, int)
{
    if (name.empty())
        return;
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        proxy->addEvent(new ServerCursorEvent(name, m_localCursorXPos.load(), m_localCursorYPos.load()));
}

bool Server::sendAudioUpdateEventToAllClients(int status, std::string text, bool guestsOnly)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (!guestsOnly || proxy->isGuest())
            proxy->addEvent(new ClientAudioStatusChangeEvent(text, status));
    return true;
}

bool Server::isCapturingCursor()
{
    // The cursor is left out of the video only when local cursor is on, fewer than two clients are
    // listed and no USB device has turned it off. With the setting on and no such device, one
    // client gives false and two give true, since a second viewer needs the pointer in the
    // picture.
    return !(m_useLocalCursor.get() && m_clientListSize.load() < 2 && !m_localCursorTurnedOffByUSBDevice.load());
}

bool Server::useHTTPS()
{
    return m_useHTTPS.get();
}

void Server::setError(unsigned int code)
{
    m_errorCode.store(code);
}

unsigned int Server::getError()
{
    return m_errorCode.load();
}

void Server::stopProxy(ClientProxy* proxy)
{
    // The stop is requested before the wake, so that a proxy thread sleeping on its queue finds
    // the request when it wakes instead of going back to sleep.
    proxy->prepareStopThread();
    proxy->wake();
}

// ---------------------------------------------------------------- work loop

void Server::work()
{
    setThreadMaxOSPriority();
    {
        Poco::Timer* timer = new Poco::Timer(1000, 1000);
        // Created here rather than in the constructor, so the ticks start together with the loop.
        // A hub whose thread never ran is not reported as unresponsive by the watchdog.
        serverIntervalIDTimer.store(timer);
        timer->start(serverGlobalTimerCallback);
    }
    HUB_CP();
    const std::string welcome = s_serverMessage.get();
    if (!welcome.empty())
    {
        KIV_DEBUG("Server message found: \"" + welcome + "\"");
        // This only queues the event. The loop below handles it like any other warning, which
        // stores code 10 for clients that ask for the active warnings later.
        setServerWarning(10, true);
    }
    int previousType = -1;
    while ((m_state.load() & THREAD_RUNNING) != 0)
    {
        HUB_CP();
        if (previousType != KivEvent::CP_Mouse && previousType != KivEvent::SVR_KeepAlive)
            KIV_TRACE("Server: Waiting for message");
        // Measured before the wait: zero means the hub was idle when the event came, anything else
        // means events were already waiting. The event carries this as m_queued, and the number
        // still behind it as m_pending.
        const std::size_t backlog = m_eventQueue.length();
        m_eventQueue.waitSignal();
        BaseEvent* raw = nullptr;
        std::size_t remaining = 0;
        HUB_CP();
        // A wake-up without an event is taken as a request to end, so waking the queue with
        // nothing in it stops the hub for good.
        if (!m_eventQueue.takeFront(raw, remaining) || raw == nullptr)
        {
            KIV_DEBUG("Server thread read empty message");
            m_state.store(THREAD_STOP_REQUESTED);
            break;
        }
        raw->m_queued = backlog != 0;
        raw->m_pending = remaining;
        // Recorded before the event is handled, so the time a handler takes counts as silence. A
        // handler that blocks for 30 ticks or more sets off the watchdog, while an idle hub is
        // kept fresh by the keep-alive events.
        m_lastEventReceived.store(getGlobalIntervalCount());
        BaseInternalEvent* event = dynamic_cast<BaseInternalEvent*>(raw);
        if (event == nullptr)
        {
            // An event that is not of the internal kind cannot be dispatched, but the loop still
            // owns it and has to release it.
            raw->release();
            continue;
        }
        // Copied out because the event may no longer exist after dispatch(); the test for a taken
        // tunnel event and the next round's trace both use this copy.
        previousType = event->m_type;
        if (event->m_type != KivEvent::CP_Mouse && event->m_type != KivEvent::SVR_KeepAlive)
            KIV_TRACE("Server: Received message type " + KivEvent::toString(event->m_type));
        // The loop releases each event it takes unless this is cleared. Handlers must therefore
        // copy what they want to keep and must not release the event themselves.
        BaseEvent* owned = raw;
        try
        {
            // Checkpoints here and in the handlers record the last line reached. The catch block
            // below and the watchdog print it, which is how a failing or blocked handler can be
            // located in the log.
            HUB_CP();
            dispatch(event);
            // A tunnel event that a proxy took is no longer ours: the proxy
            // may have freed it already, so only the type read before counts.
            if (previousType == KivEvent::WS_TunnelRequest && m_tunnelTaken)
                owned = nullptr;
        }
        catch (...)
        {
            KivLogger::error(id() + ": Internal processing error, [" + std::to_string(cpFile()) + "/" +
                             std::to_string(cpLine()) + "], continuing");
        }
        // Reset after every event, also after an exception, so that the flag cannot make a later
        // tunnel event look taken and leave it unreleased.
        m_tunnelTaken = false;
        if (owned != nullptr)
            owned->release();
    }
    KIV_DEBUG("Server thread shutting down");
    // Taken out of the global before it is stopped, so the pointer is no longer visible once the
    // timer is deleted. Poco's stop() lets a callback that is already running finish first, so the
    // delete does not pull the timer from under it.
    Poco::Timer* timer = serverIntervalIDTimer.exchange(nullptr);
    if (timer != nullptr)
    {
        timer->stop();
        delete timer;
    }
    // Only this thread starts the source monitor; it must not outlive the hub.
    VideoSourceFactory::stopMonitor();
    m_workDone.store(true);
}

// Runs on the hub's thread and handles one event to its end before the next is taken, so a slow
// case delays all clients. Exceptions may leave this method: work() logs them with the last
// checkpoint and carries on. Cases that count as user activity call userAction(); those without
// it, such as CP_Blur or the keep-alive, do not.
void Server::dispatch(BaseInternalEvent* event)
{
    const KivEvent::KivEventType type = event->m_type;
    switch (type)
    {
    case KivEvent::VS_ErrorNotStarting:
    case KivEvent::VS_ErrorCrashed:
    case KivEvent::VS_ErrorBlocked:
    case KivEvent::VS_InitializeVideoSource:
        HUB_CP();
        sendEventToClients(type, eventDisplay(event));
        return;
    case KivEvent::VS_ScreenLayoutUpdate:
        HUB_CP();
        KIV_DEBUG(id() + ": Display size/layout change");
        sendEventToClients(type, eventDisplay(event));
        return;
    case KivEvent::VS_MultiToSingleModeChange:
    case KivEvent::VS_SingleToMultiModeChange:
    case KivEvent::VS_DisplaySwitchChange:
        // The sources end instead of restarting on a display arrangement
        // that no longer exists.
        HUB_CP();
        VideoSourceFactory::lockVideoSources();
        sendEventToClients(type, -1);
        return;
    case KivEvent::VS_ScreenOffline:
        HUB_CP();
        KIV_DEBUG(id() + ": Display " + std::to_string(eventDisplay(event)) + " offline");
        sendEventToClients(type, eventDisplay(event));
        return;
    case KivEvent::CP_Mouse:
        HUB_CP();
        // Activity is noted even when mouse control is switched off, so a user who moves the mouse
        // without effect still counts as active.
        userAction();
        if (s_mouseEnabled.get())
            handleMouseEvent(event);
        return;
    case KivEvent::CP_Key:
    {
        HUB_CP();
        userAction();
        auto* keyEvent = dynamic_cast<ServerMessageEvent*>(event);
        if (keyEvent == nullptr)
            return;
        // Held for the whole keystroke, so the key map cannot change under its mutex between the
        // lookup and the key being sent.
        KivScopedLock lock(&KivKeyMapper::m_keyMapperMutex);
        ServerKeyboard::getKeyboard()->processMessage(keyEvent->m_message);
        return;
    }
    case KivEvent::CP_CtrlAltDel:
        HUB_CP();
        userAction();
        ServerKeyboard::getKeyboard()->execCtrlAltDel();
        return;
    case KivEvent::CP_Blur:
        // When the page loses focus, the key-up of a held modifier may never arrive. Without this,
        // a Shift or Command held at that moment would stay down on the server.
        ServerKeyboard::getKeyboard()->execClearModifiers();
        return;
    case KivEvent::CP_ClipboardPaste:
    case KivEvent::CP_ClipboardFocus:
        HUB_CP();
        userAction();
        handleClipboardPaste(event);
        return;
    case KivEvent::CP_ClipboardPasteAck:
    {
        HUB_CP();
        KIV_DEBUG("Received clipboard paste ack");
        auto* clientEvent = dynamic_cast<ServerClientProxyEvent*>(event);
        if (clientEvent != nullptr)
            sendToControllingClient(clientEvent->m_clientId, KivMessage(KvlCSCom::SVR_PASTE_ACK).toString(),
                                    "paste ack");
        return;
    }
    case KivEvent::CP_ClipboardCopy:
        HUB_CP();
        KIV_DEBUG(id() + ": Received clipboard copy request");
        userAction();
        if (!copyEnabled())
            KivLogger::error("Clipboard copy disabled.  Ignoring request.");
        else
            handleClipboardCopy(event);
        return;
    case KivEvent::CP_ClipboardCopyData:
        HUB_CP();
        sendCopyData(dynamic_cast<ServerCopyDataEvent*>(event));
        return;
    case KivEvent::CP_ClipboardCopyError:
    {
        HUB_CP();
        auto* messageEvent = dynamic_cast<ServerClientProxyMessageEvent*>(event);
        if (messageEvent != nullptr)
            sendToControllingClient(messageEvent->m_clientId, messageEvent->m_message.toString(), "copy error");
        return;
    }
    case KivEvent::CP_FileDownload:
        HUB_CP();
        sendFileReady(dynamic_cast<ServerFileDownloadEvent*>(event));
        return;
    case KivEvent::WS_Request:
        HUB_CP();
        KIV_DEBUG(id() + ": New web socket event");
        handleSocketConnectEvent(dynamic_cast<ServerSocketEvent*>(event));
        return;
    case KivEvent::WS_TunnelRequest:
    {
        HUB_CP();
        KIV_DEBUG(id() + ": New tunnel web socket event");
        ServerTunnelSocketEvent* tunnel = dynamic_cast<ServerTunnelSocketEvent*>(event);
        // Remembered before the call, because a failed cast also leaves a null pointer. Only a
        // pointer that was set before and is null afterwards means that the event was taken over;
        // in any other case work() must release it.
        const bool wasSet = tunnel != nullptr;
        handleSocketTunnelConnectEvent(tunnel);
        m_tunnelTaken = wasSet && tunnel == nullptr;
        return;
    }
    case KivEvent::CP_UpdateClients:
        HUB_CP();
        KIV_TRACE(id() + ": Updating all clients");
        // Settled before the update, so that what the clients are told is built after any kept
        // keyboard and mouse access has been dealt with.
        settleKeyboardMouseGrace();
        updateAllMUClients(nullptr, "");
        KIV_TRACE(id() + ": Updated all clients");
        return;
    case KivEvent::SVR_KeepAlive:
        HUB_CP();
        handleKeepAlive();
        return;
    case KivEvent::SVR_AudioStatusChange:
        HUB_CP();
        handleAudioOutputChange();
        return;
    case KivEvent::SVR_Warning:
    {
        HUB_CP();
        auto* warning = dynamic_cast<ServerWarningEvent*>(event);
        if (warning != nullptr)
        {
            // Clients connected now are told directly, and the code is then stored for those that
            // ask later through SVR_RequestWarning. Both happen within one event, so such a
            // request is handled either wholly before or wholly after this change.
            sendWarningToClients(warning->m_code, warning->m_set, false, "");
            storeOrEraseServerWarning(warning->m_code, warning->m_set);
        }
        return;
    }
    case KivEvent::SVR_RequestWarning:
    {
        HUB_CP();
        auto* request = dynamic_cast<ServerRequestWarningEvent*>(event);
        if (request != nullptr)
            sendWarningToSingleClient(request->m_clientId);
        return;
    }
    case KivEvent::SVR_SignedOut:
    {
        HUB_CP();
        auto* signedOut = dynamic_cast<ServerSignOutEvent*>(event);
        // 212: signed out in another page, which the page does not come back from.
        // Keyboard and mouse kept for that session's return are let go too.
        if (signedOut != nullptr)
        {
            endWebSessionClients(signedOut->m_sessionID, 212);
            endKeyboardMouseGrace(signedOut->m_sessionID);
        }
        return;
    }
    case KivEvent::SVR_Shutdown:
    {
        HUB_CP();
        auto* shutdownEvent = dynamic_cast<ServerShutdownEvent*>(event);
        if (shutdownEvent != nullptr)
            doShutdown(shutdownEvent->m_code, shutdownEvent->m_stopApplication);
        // Set even if the event could not be cast, so a shutdown event ends the loop in any case.
        // The loop sees the state once this event has been released.
        m_state.store(THREAD_STOP_REQUESTED);
        return;
    }
    default:
        dispatchClientEvent(event);
        return;
    }
}

// The display number sits in three separate event types, so each is tried in turn. An event of
// none of these types gives -1, the same value the mode changes send when no single display is
// meant.
int Server::eventDisplay(BaseInternalEvent* event)
{
    if (auto* display = dynamic_cast<ServerClientProxyDisplayEvent*>(event))
        return display->m_display;
    if (auto* client = dynamic_cast<ClientInternalEvent*>(event))
        return client->m_display;
    if (auto* display = dynamic_cast<ServerDisplayEvent*>(event))
        return display->m_display;
    return -1;
}

void Server::handleClipboardPaste(BaseInternalEvent* event)
{
    if (!pasteEnabled() || !m_clipboardEventHandler)
        return;
    if (event->m_type == KivEvent::CP_ClipboardFocus)
    {
        // A result of -1 is treated as a failure of the feature, not of this one request: all
        // clients get warning 50 and paste is put into its error state.
        if (m_clipboardEventHandler->handleFocus() == -1)
        {
            KivLogger::error("Server: Copy & Paste not working (no focus), disabling feature.");
            sendWarningToClients(50, true, false, "");
            pasteSetError(true);
        }
        return;
    }
    auto* paste = dynamic_cast<ServerClientMessageEvent*>(event);
    if (paste == nullptr)
        return;
    if (m_clipboardEventHandler->handlePaste(paste->m_message, paste->m_clientId) == -1)
    {
        KivLogger::error("Server: Copy & Paste not working (paste), disabling feature.");
        sendWarningToClients(50, true, false, "");
        pasteSetError(true);
    }
}

void Server::handleClipboardCopy(BaseInternalEvent* event)
{
    auto* request = dynamic_cast<ServerClientEvent*>(event);
    if (request == nullptr || !m_clipboardEventHandler)
        return;
    std::string refusal;
    // Two outcomes are kept apart. A false result means copying does not work, so all clients are
    // warned and the error state is set; a true result with text in refusal means just this
    // request was turned down, which is logged and leaves the feature on.
    if (!m_clipboardEventHandler->copyRequest(request->m_clientId, 0, refusal))
    {
        KivLogger::error(request->m_clientId + ": Copy & Paste not working (copy), disabling feature.");
        sendWarningToClients(50, true, false, "");
        copySetError(true);
    }
    if (!refusal.empty())
        KivLogger::warning("Server: Copy request ignored: " + refusal);
}

void Server::sendCopyData(ServerCopyDataEvent* fragment)
{
    if (fragment == nullptr)
        return;
    ClientProxy* proxy = lookupClientProxy(fragment->m_clientId);
    // Checked again for every fragment, because keyboard and mouse access can move to another
    // client while a large copy is being sent. The remaining fragments are then dropped, and the
    // new holder does not get them either.
    if (proxy == nullptr || !proxy->m_hasKBMAccess.load())
        return;
    KivMessage message(KvlCSCom::SVR_COPY_DATA);
    message.addField(KvlCSCom::KIV_SVR_CPY_SIZE, static_cast<long long>(fragment->m_size));
    message.addField(KvlCSCom::KIV_SVR_CPY_FRAG_NUM, static_cast<long long>(fragment->m_number));
    message.addField(KvlCSCom::KIV_SVR_CPY_FRAG_TOTAL, static_cast<long long>(fragment->m_total));
    message.addField(KvlCSCom::KIV_SVR_CPY_ENCODING, static_cast<long long>(fragment->m_encoding));
    message.addField(KvlCSCom::KIV_SVR_CPY_DATA, fragment->fragment());
    // The user's clipboard stays out of the log.
    proxy->sendControlMessage(message.toString(), "copyBuf", false);
}

void Server::sendFileReady(ServerFileDownloadEvent* offer)
{
    if (offer == nullptr)
        return;
    ClientProxy* proxy = lookupClientProxy(offer->m_clientId);
    // The offer contains the download key, so it goes only to a client that is still connected and
    // still holds keyboard and mouse access when the file is ready.
    if (proxy == nullptr || !proxy->m_hasKBMAccess.load())
    {
        KivLogger::warning("Stopping running download of " + offer->m_fileName);
        return;
    }
    KivMessage message(KvlCSCom::SVR_FILE_READY);
    message.addField(KvlCSCom::KIV_SVR_DWLD_FILENAME, offer->m_fileName);
    message.addField(KvlCSCom::KIV_SVR_DWLD_FILESIZE, static_cast<long long>(offer->m_size));
    message.addField(KvlCSCom::KIV_SVR_DWLD_KEY, offer->m_downloadKey);
    message.addField(KvlCSCom::KIV_SVR_DWLD_CLIPBOARD, static_cast<long long>(offer->m_clipboard ? 1 : 0));
    proxy->sendControlMessage(message.toString(), "download ready", true);
}

void Server::handleMouseEvent(BaseInternalEvent* event)
{
    auto* mouse = dynamic_cast<ServerMessageDisplayEvent*>(event);
    if (mouse == nullptr)
        return;
    // Entries stay valid while the lock is held; the handler only reads
    // the offsets, so it runs under it.
    KivScopedLock lock(&DisplayConfig::m_configMutex);
    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(mouse->m_display, nullptr);
    // A display can be unplugged while mouse events for it are still queued, so an unknown index
    // drops the event instead of ending the handler with an error.
    if (display == nullptr)
    {
        KivLogger::critical(id() + ": Received mouse event for unconnected display" + std::to_string(mouse->m_display));
        return;
    }
    const int width = display->width();
    const int height = display->height();
    const int outputWidth = display->m_streamWidth;
    const int outputHeight = display->m_streamHeight;
    double scaleX = 1.0;
    double scaleY = 1.0;
    // Mouse positions arrive in the pixels of the stream, which may be smaller than the display.
    // For a display 2880 wide streamed at 1440, scaleX is 2.0, so a click at 700 lands at 1400. A
    // stream size of zero, as long as none is known, keeps both factors at 1.0 and avoids a
    // division by zero.
    if ((width != outputWidth || height != outputHeight) && outputWidth > 0 && outputHeight > 0)
    {
        scaleX = static_cast<double>(width) / outputWidth;
        scaleY = static_cast<double>(height) / outputHeight;
    }
    // Caught here so that a bad mouse message ends as a warning with its own text. Left to work(),
    // it would be logged as an internal processing error with only the checkpoint.
    try
    {
        m_mouseEventHandler->process(mouse->m_message, scaleX, scaleY, display);
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::warning(id() + ": Mouse event failed: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        KivLogger::warning(id() + ": Mouse event failed: " + std::string(e.what()));
    }
}

void Server::dispatchClientEvent(BaseInternalEvent* event)
{
    auto* clientEvent = dynamic_cast<ServerClientProxyEvent*>(event);
    if (clientEvent == nullptr)
    {
        KivLogger::error("Server: Unhandled message, received " + KivEvent::toString(event->m_type));
        return;
    }
    HUB_CP();
    // A client that signed out or was disconnected is off the list already, but its last events
    // still arrive. The pointer carried by the event is then used, which is how CP_Terminated
    // reaches the proxy it has to delete. Without either, the event is logged and ignored.
    ClientProxy* proxy = lookupClientProxy(clientEvent->m_clientId);
    if (proxy == nullptr)
        proxy = clientEvent->m_clientProxy;
    if (proxy == nullptr)
    {
        KIV_DEBUG("Ignored event  \"" + KivEvent::toString(event->m_type) + "\" from defunct ClientProxy '" +
                  clientEvent->m_clientId + "'");
        return;
    }
    auto* messageEvent = dynamic_cast<ServerClientProxyMessageEvent*>(event);
    // Fetches the message only in the cases that need one, so events without a message can share
    // this method. If it is missing, the exception goes up to work(), which logs it and continues
    // with the next event.
    auto message = [&]() -> KivMessage {
        if (messageEvent == nullptr)
            throw Poco::NullPointerException("client event without message");
        return messageEvent->m_message;
    };
    HUB_CP();
    switch (event->m_type)
    {
    case KivEvent::CP_Terminated:
    {
        // Copied because the last log line is written after the proxy has been deleted.
        const std::string proxyId = proxy->id();
        KIV_DEBUG(proxyId + ": Terminating ClientProxy, received " + KivEvent::toString(event->m_type));
        assertOnThread(this, "deleting a ClientProxy");
        // Still listed: it ended by itself, not by a sign-out, kick or shutdown.
        const bool heldKBM = proxy->m_hasKBMAccess.load();
        // Keyboard and mouse are kept for the holder's return only if the proxy was still listed.
        // After a sign-out, for example, CP_SignOut has already removed it, so the removal returns
        // false here, nothing is kept and the proxy is just deleted.
        if (removeClientProxyFromList(proxy) && heldKBM)
            keepKeyboardMouseForHolder(proxy);
        delete proxy;
        KIV_DEBUG(proxyId + ": Terminated ClientProxy ");
        return;
    }
    case KivEvent::CP_SignOut:
        userAction();
        // Marked and taken off the list at once, but not deleted: its thread may still be running.
        // The delete follows when CP_Terminated arrives.
        proxy->m_signedOut.store(true);
        removeClientProxyFromList(proxy);
        stopProxy(proxy);
        return;
    case KivEvent::CP_Control:
        userAction();
        processMUMessage_Control(proxy, message());
        return;
    case KivEvent::CP_Disconnect:
        userAction();
        processMUMessage_Disconnect(proxy, message());
        return;
    case KivEvent::CP_DisconnectGuests:
        userAction();
        processMUMessage_DisconnectGuests(proxy);
        return;
    case KivEvent::CP_RemoveInvite:
        userAction();
        processMUMessage_RemoveInvite(proxy, message());
        return;
    case KivEvent::CP_RemoveAllInvites:
        userAction();
        processMUMessage_RemoveAllInvites(proxy);
        return;
    case KivEvent::CP_PauseGuests:
        userAction();
        processMUMessage_PauseGuests(proxy);
        return;
    case KivEvent::CP_StartGuests:
        KIV_DEBUG("Received start message");
        userAction();
        processMUMessage_StartGuests(proxy);
        return;
    case KivEvent::CP_CreateInvite:
        userAction();
        processMUMessage_CreateInvite(proxy, message());
        return;
    case KivEvent::CP_ConfirmInvite:
        userAction();
        processMUMessage_ConfirmInvite(proxy, message());
        return;
    default:
        KivLogger::error("Server: Unhandled message, received " + KivEvent::toString(event->m_type));
        return;
    }
}

// Runs about once a second, driven by the timer's event but on the hub's thread, so these chores
// need no extra locking against the other handlers. The time they take adds to the delay of
// waiting mouse and key events.
void Server::handleKeepAlive()
{
    HUB_CP();
    VideoSourceFactory::sendMonitorEvent();
    HUB_CP();
    ServerStats::svrStatsStorePreviousValues();
    HUB_CP();
    // The timer raises the count before it posts the event, so the first tick handled is at least
    // 1 and nothing is logged at zero. The bandwidth is logged at counts such as 60, 120 and 180.
    if (getGlobalIntervalCount() % 60 == 0)
        ServerStats::svrStatsLogBandwidth();
    HUB_CP();
    UserSession::cleanUserSessions();
    HUB_CP();
    cleanCSRFTokens();
    HUB_CP();
    settleKeyboardMouseGrace();
}

void Server::handleAudioOutputChange()
{
    // The audio device watcher saw the output's sample rate change; it asked
    // the sound server on its own thread, the hub only restarts capture.
    if (s_bConfigAudioEnabled.get() && s_bAudioSourceFound.load() && StreamAudioSource::audioSourceAccessible())
        AudioSourceFactory::instance()->restartAudioSources();
}

// ---------------------------------------------------------------- warnings

void Server::setServerWarning(int code, bool set)
{
    // Only posts an event, so it may be called from any thread. The clients are told and the code
    // is stored when the hub reaches the event, not when this returns.
    getServer()->addEvent(new ServerWarningEvent(code, set));
}

void Server::sendWarningToClients(int code, bool set, bool controllingOnly, std::string text)
{
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (!controllingOnly || proxy->m_hasKBMAccess.load())
            proxy->addEvent(new ClientWarningEvent(code, set, -1, text));
}

void Server::storeOrEraseServerWarning(int code, bool set)
{
    assertOnThread(m_ServerInstance.load(), "Server::storeOrEraseServerWarning");
    for (auto it = m_activeWarningsCodes.begin(); it != m_activeWarningsCodes.end(); ++it)
    {
        if (*it == code)
        {
            // The erase invalidates the iterator, so the method must return without moving it on.
            // Setting a code that is already stored changes nothing: setting 10 twice and clearing
            // it once leaves it cleared.
            if (!set)
                m_activeWarningsCodes.erase(it);
            return;
        }
    }
    if (set)
        m_activeWarningsCodes.push_back(code);
    else
        KIV_DEBUG(getServer()->id() + ": Can't find warning to erase, code = '" + std::to_string(code) + "'");
}

void Server::requestSendWarningToSingleClient(std::string clientId)
{
    // Goes through the queue because the list of active codes belongs to the hub's thread, while
    // the request may come from another one.
    getServer()->addEvent(new ServerRequestWarningEvent(clientId));
}

void Server::sendWarningToSingleClient(std::string clientId)
{
    assertOnThread(m_ServerInstance.load(), "Server::sendWarningToSingleClient");
    KivScopedLock lock(&m_clientListMutex);
    for (ClientProxy* proxy : m_clientList)
        if (proxy->id() == clientId)
            for (int code : m_activeWarningsCodes)
                proxy->addEvent(new ClientWarningEvent(code, true, -1, ""));
}

// ---------------------------------------------------------------- start-up and shutdown

bool Server::initialize()
{
    // Started before the web server, so clean-ups and updates requested by the first clients
    // already find the worker running.
    KvlServerWorkThread* worker = m_worker.load();
    if (worker != nullptr)
        worker->startThread();
    if (startWebSocketServer(WEBSERVER_MODE_ONLINE))
    {
        // The hub's thread starts only after the web server is up. Events posted in between wait
        // in the queue and are handled once the loop runs.
        getServer()->startThread(-1);
        OSSessionMonitorThread::initInstance(
            [](int event, const std::string& user) { updateComponents(static_cast<SessionChangeEvent>(event), user); });
        return true;
    }
    shutdown(117, false);
    // The hub thread that would carry the shutdown out never started: the
    // worker started above is stopped here, or it would still run while the
    // process ends.
    shutdownWorkerThread();
    return false;
}

bool Server::startWebSocketServer(ServerWebMode mode)
{
    KIV_DEBUG("Server: Starting WebSocketServer in mode '" + webServerModeToString(static_cast<WebServerMode>(mode)) +
              "'");
    configureNetInstance();
    // The mode is static state of WebSocketServer and is set before the object is created, so that
    // construction and start already see it.
    WebSocketServer::setServerMode(static_cast<WebServerMode>(mode));
    WebSocketServer* server = nullptr;
    try
    {
        server = new WebSocketServer();
    }
    catch (...)
    {
        KivLogger::error("Failed to create WebSocketServer");
        return false;
    }
    m_webSocketServer.store(server);
    if (server->start())
    {
        // The result is deliberately not passed on: a redirect that cannot start is logged, but
        // the server counts as started.
        startRedirectServer();
        return true;
    }
    // Kept so that a port already taken by another program can be told from other start failures
    // after this method has returned false.
    m_webPortInUse.store(server->portInUse());
    KivLogger::error("Failed to initialize WebSocketServer on port " + m_port.value());
    return false;
}

// Returns true also when there is nothing to do, either because a redirect is already running or
// because HTTPS or the redirect is switched off. False means that one was wanted and could not be
// created or started.
bool Server::startRedirectServer()
{
    if (m_redirectServer.load() != nullptr)
        return true;
    if (!m_useHTTPS.get() || !s_bRedirectHTTPPortEnabled.get())
        return true;
    KIV_COMP_DEBUG(KIV_COMP_HTTPRD | KIV_COMP_WEBSVR, "Initializing redirection of port " + std::to_string(80));
    RedirectServer* server = nullptr;
    try
    {
        server = new RedirectServer();
    }
    catch (...)
    {
        KivLogger::error("Failed to create redirection of port " + std::to_string(80));
        return false;
    }
    m_redirectServer.store(server);
    if (!server->start())
    {
        KivLogger::error("Failed to initialize redirection of port " + std::to_string(80));
        // The pointer is withdrawn before the delete, so that shutdownRedirectWebServer() does not
        // find a deleted object and a later start can try again.
        m_redirectServer.store(nullptr);
        delete server;
        return false;
    }
    return true;
}

void Server::shutdown(int code, bool stopApplication)
{
    KIV_DEBUG("Starting server shutdown");
    // Access is closed first, so that no client can connect between the disconnect pass and the
    // shutdown event. The event goes last and only asks for the end; the actual stopping happens
    // in doShutdown() on the hub's thread.
    WebSocketServer::disableAccess();
    disconnectAllClients(code);
    getServer()->addEvent(new ServerShutdownEvent(code, stopApplication));
    KIV_DEBUG("Server shutdown initialized");
}

bool Server::disconnectAllClients(int code)
{
    const std::string hubId = getServer()->id();
    if (code != 0)
        KivLogger::notice(hubId + ": Disconnecting all clients (" + std::to_string(code) + ")");
    else
    {
        KivLogger::notice(hubId + ": Disconnecting all clients");
        // Zero stands for no particular reason: it is logged without a number, and the clients are
        // sent 111 in its place.
        code = 111;
    }
    disconnectGuests(true, code);
    KivScopedLock lock(&m_clientListMutex);
    // Removal erases from m_clientList, which would break a loop over that same list, so the
    // proxies are collected first. They are then removed from the newest entry back: with A, B and
    // C listed, C goes first and A last.
    std::vector<ClientProxy*> collected;
    for (ClientProxy* proxy : m_clientList)
    {
        // Sent to every client before the first proxy is stopped, while all of them can still
        // deliver it.
        proxy->sendDisconnectMessage(-1, code);
        collected.push_back(proxy);
    }
    int count = 0;
    for (auto it = collected.rbegin(); it != collected.rend(); ++it)
    {
        // Each removal has its usual effects, so the last one also asks for the auto lock if that
        // is active. The proxies are not deleted here, only told to stop.
        removeClientProxyFromList(*it);
        stopProxy(*it);
        ++count;
    }
    if (count > 0)
        KivLogger::warning("Disconnected " + std::to_string(count) + " clients");
    m_clientListSize.store(m_clientList.size());
    return true;
}

void Server::doShutdown(int code, bool stopApplication)
{
    Server* hub = getServer();
    KivLogger::notice(">>> Server is shutting down");
    auto* workerJob = new KivAsyncJob("Shutdown WorkerThread", &shutdownWorkerJob);
    auto* webJob = new KivAsyncJob("Shutdown WebSocketServer", &shutdownWebServerJob);
    auto* redirectJob = new KivAsyncJob("Shutdown Redirect WebSocketServer", &shutdownRedirectJob);
    {
        // The wait for the list is bounded and the result is checked, so a thread that holds the
        // mutex cannot hang the shutdown. Skipping the pass is acceptable because shutdown() has
        // already disconnected the clients once; this one catches those that were added since.
        KivScopedLock lock(&m_clientListMutex, 100);
        if (!lock.held())
            KIV_DEBUG(hub->id() + ": Client list busy");
        else if (!m_clientList.empty())
        {
            KIV_DEBUG(hub->id() + ": Disconnecting all clients, code " + std::to_string(code));
            disconnectAllClients(code);
        }
    }
    CaffeinateConnection::stop();
    KIV_DEBUG(hub->id() + ": Stopping main server thread");
    hub->m_state.store(THREAD_STOP_REQUESTED);
    KIV_DEBUG(hub->id() + ": Server shutdown");
    // The list lock must be released by now. shutdownWebServer() needs the same mutex to take the
    // server pointer, so joining its job with the lock held would leave the two waiting for each
    // other.
    workerJob->join();
    webJob->join();
    redirectJob->join();
    if (stopApplication)
    {
        // work() would set this only after the current event is finished, but shutdownServer() is
        // called from inside that event, so it is set early here.
        hub->m_workDone.store(true);
        KIV_DEBUG(hub->id() + ": Stopping main app");
        shutdownServer(code, 0);
    }
    delete workerJob;
    delete webJob;
    delete redirectJob;
}

bool Server::shutdownWorkerThread()
{
    // The exchange hands the worker to exactly one caller, so it is stopped and deleted once even
    // if this is called again. A repeated call still closes the link to the user-space server.
    KvlServerWorkThread* worker = m_worker.exchange(nullptr);
    if (worker != nullptr)
    {
        KIV_DEBUG("Server: Terminating worker thread");
        worker->stopWorkerThread();
        delete worker;
    }
    // Only the worker's ping (re)connects, so with it gone the link to the
    // user-space server can be closed for good.
    UserSpaceServerInterface::shutdown();
    return true;
}

bool Server::shutdownWebServer()
{
    // Held until the server is deleted, so finishWebServing() either works on a live server or
    // finds the pointer null.
    std::lock_guard<std::mutex> ending(s_webServerEndMutex);
    WebSocketServer* server = nullptr;
    {
        KivScopedLock lock(&m_clientListMutex);
        server = m_webSocketServer.exchange(nullptr);
    }
    // Joined without the client-list lock: the handler threads and the
    // shutdown's own disconnect pass need it meanwhile.
    if (server != nullptr)
    {
        KIV_DEBUG("Server: Shutting down websocket server");
        server->shutdown();
        delete server;
    }
    return true;
}

void Server::finishWebServing(std::chrono::milliseconds bound)
{
    // A shutdown under way does the same; one that hangs is not waited for
    // beyond the bound.
    std::unique_lock<std::mutex> ending(s_webServerEndMutex, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The lock is tried at least once, even with a bound of zero, and then every 5 ms until the
    // deadline.
    while (!ending.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WebSocketServer* server = m_webSocketServer.load();
    // finish() is given the full bound again, not what is left of it. With a bound of 200 ms, the
    // wait for the mutex and the finish can together take about 400 ms. The mutex stays held
    // meanwhile, which keeps shutdownWebServer() from deleting the server during the call.
    if (server != nullptr && !server->finish(bound))
        KivLogger::warning("Web requests still in progress are cut off at the server's end");
}

bool Server::shutdownRedirectWebServer()
{
    RedirectServer* server = m_redirectServer.exchange(nullptr);
    if (server != nullptr)
    {
        KIV_DEBUG("Server: Shutting down redirect server");
        server->shutdown();
        delete server;
    }
    return true;
}

// Arms the process's single shutdown deadline. Calls after the first change nothing, whether they
// ask for a shorter or a longer time.
void Server::setShutdownTimer(int seconds)
{
    if (s_shutdownTimer.load() != nullptr)
        return;
    // The cast comes before the multiplication, so the milliseconds are computed as long. Ten
    // seconds give a start interval of 10000, and the periodic interval of 0 makes the timer fire
    // once.
    auto* timer = new Poco::Timer(static_cast<long>(seconds) * 1000, 0);
    Poco::Timer* expected = nullptr;
    if (!s_shutdownTimer.compare_exchange_strong(expected, timer))
    {
        delete timer; // another thread armed it first; its deadline stays
        return;
    }
    KIV_DEBUG("Server: Setting shutdown timer, " + std::to_string(seconds) + " seconds");
    static Poco::TimerCallback<KivShutdownTimer> callback(s_shutdownTimerEntity, &KivShutdownTimer::onTimer);
    timer->start(callback);
}

// Runs on the timer's thread, not the hub's, so it ends the process even when the hub is blocked
// and the orderly shutdown does not get through.
void KivShutdownTimer::onTimer(Poco::Timer&)
{
    KivLogger::warning("Server: Shutdown timer fired");
    kivExit(-1, true, "Shutdown timer fired");
}

// ---------------------------------------------------------------- one-second timer

void ServerGlobalTimer::onTimer(Poco::Timer&)
{
    if (getGlobalIntervalCount() == 0)
        KIV_DEBUG("ServerGlobalTimer: Started");
    incrGlobalIntervalCount();
    const uint64_t n = getGlobalIntervalCount();
    Server* hub = Server::getServer();
    // Posted on every tick, so a healthy hub refreshes m_lastEventReceived even when no client
    // sends anything. Without it, a quiet server would look blocked.
    hub->addEvent(new BaseInternalEvent(KivEvent::SVR_KeepAlive));
    const uint64_t last = Server::m_lastEventReceived.load();
    // The hub counts as blocked after 30 ticks without taking an event, tested on every fifth
    // tick. With last at 100 this holds at n = 130; with last at 101 it first holds at n = 135, so
    // a block is noticed after 30 to 34 ticks. While it lasts, the error is repeated every five
    // ticks.
    if (n % 5 == 0 && last + 30 <= n)
    {
        KivLogger::error("Server not responding, last time active " + std::to_string(n - last) + " seconds ago");
        if (s_bRestartOnError.get())
        {
            KivLogger::error("ServerThread (" + hub->id() + ") blocked, at " + std::to_string(hub->cpLine()));
            // Called directly instead of through a shutdown event, because a blocked hub would not
            // take that event from its queue. Without the restart setting, the block is only
            // logged.
            shutdownServer(113, -1);
        }
        return;
    }
    if (n % 300 == 0)
        KIV_TRACE("Adding server keep alive event, " + std::to_string(last) + ", now " + std::to_string(n));
}

} // namespace kiv
