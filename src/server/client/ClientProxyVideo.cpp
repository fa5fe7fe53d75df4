// Where the client proxy meets its video capture sessions: the video socket,
// the video setup, the routing of a display's client messages, the video
// events of the loop, the tick's monitoring and statistics, and the sessions'
// shutdown.

#include "ClientProxy.h"

#include "AudioCaptureSession.h"

#include "ClientHub.h"
#include "ClientJSONMessageEvent.h"
#include "ClientProxyHandOverHook.h"
#include "ClientVideoSourceStateEvent.h"
#include "ClientWarningEvent.h"
#include "DisplayConfig.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "KvlCSCom.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "QoSClock.h"
#include "ServerStats.h"
#include "StreamVideoSourceH264.h"
#include "VideoCaptureSession.h"
#include "VideoCaptureSessionSender.h"

#include <Poco/Message.h>

#define KIV_CP_FILE 111

namespace kiv {

// Null unless something installs a hook. addVideoSocket passes the hook the sessions mutex while
// holding it, and decodeCaps does the same for the reading hook, together with the list about to
// be copied.
std::atomic<VideoHandOverHook*> g_videoHandOverHook{nullptr};
std::atomic<DecodeCapsReadHook*> g_decodeCapsReadHook{nullptr};

// Both counters are static and so shared by every client proxy. The first counts source failures
// across displays as long as no valid frame has been captured, the array counts them per display;
// handleVideoSourceFailure weighs the two against each other.
std::atomic<int> ClientProxy::s_iCPVideoSourceConnectTries{0};
std::atomic<int> ClientProxy::m_iNumVideoConnectTries[ClientProxy::kMaxDisplaySlots];

// Clears the failure history of all displays and all proxies at once, not that of one client.
void ClientProxy::resetVideoSourceFailures()
{
    for (std::atomic<int>& tries : m_iNumVideoConnectTries)
        tries.store(0);
    s_iCPVideoSourceConnectTries.store(0);
}

// Returns the display's session, or creates and starts one. The caller must hold
// m_videoSessionsMutex, since the slot is read and filled here without locking, and display must
// be a valid slot index. On null an event has been queued to this proxy instead:
// VS_ErrorNotStarting when the display has no entry, VS_DisplayAwakening when it is asleep.
VideoCaptureSession* ClientProxy::findOrCreateVideoSession(int display, const std::string& creationLine)
{
    // A reference, so that the assignment further down fills the slot itself and the next call
    // finds the session.
    VideoCaptureSession*& slot = m_videoSessions[static_cast<std::size_t>(display)];
    if (slot != nullptr)
        return slot;
    MacOSDisplayEntry* entry = DisplayConfig::g_currentConfig.getDisplayByIdx(display, nullptr);
    if (entry == nullptr)
    {
        addEvent(new ClientInternalEvent(KivEvent::VS_ErrorNotStarting, display));
        return nullptr;
    }
    if (entry->m_asleep.load())
    {
        KIV_DEBUG(id() + ": Waiting for display " + std::to_string(display) + " to wake up");
        addEvent(new ClientInternalEvent(KivEvent::VS_DisplayAwakening, display));
        return nullptr;
    }
    KIV_DEBUG(id() + creationLine + std::to_string(display));
    slot = new VideoCaptureSession(this, display, m_videoStreamSpec);
    slot->startThread(-1);
    return slot;
}

// Gives the socket to the display's session, which is created first if need be. False leaves the
// socket with the caller, whether no session could be had or the session refused it.
bool ClientProxy::addVideoSocket(KivWebSocket* socket, int display)
{
    {
        // The sessions lock stays held across the hand-over: the proxy's
        // teardown takes its sessions out under it and then deletes them.
        KivScopedLock lock(&m_videoSessionsMutex);
        VideoCaptureSession* session = findOrCreateVideoSession(display, ": Creating capture session for display ");
        if (session == nullptr)
            return false;
        if (VideoHandOverHook* hook = g_videoHandOverHook.load())
            (*hook)(m_videoSessionsMutex);
        if (!session->addVideoSocket(socket))
        {
            // A second socket for the display: refused, so that the caller frees it.
            KivLogger::error(id() + ": Can't add video socket to VideoCaptureSession");
            return false;
        }
    }
    // Reached only once the session has taken the socket, and after the lock is released, so the
    // client is not told of a connection that was refused.
    sendVideoWSConnected(display);
    ClientHub::get().addEvent(new BaseInternalEvent(KivEvent::CP_UpdateClients));
    return true;
}

// True means that the setup event was handed to the session, not that the setup has finished.
bool ClientProxy::setupVideoSession(int display)
{
    // Held while the event is queued, for the same reason as above.
    KivScopedLock lock(&m_videoSessionsMutex);
    VideoCaptureSession* session =
        findOrCreateVideoSession(display, ": Client setup, creating capture session for display ");
    if (session == nullptr)
        return false;
    session->addEvent(new ClientInternalEvent(KivEvent::RC_CPCS_VS_Setup, display));
    return true;
}

// Turns a client's message into an event for the session of that display. False means that nothing
// was done: the display is out of range, it has no session, or the message type is none of those
// below.
bool ClientProxy::routeVideoSessionMessage(int messageType, int display, const KivMessage& message)
{
    KivScopedLock lock(&m_videoSessionsMutex);
    if (display < 0 || display >= static_cast<int>(m_videoSessions.size()))
        return false;
    VideoCaptureSession* session = m_videoSessions[static_cast<std::size_t>(display)];
    if (session == nullptr)
        return false;
    switch (messageType)
    {
    case KvlCSCom::CLNT_START_VS:
        session->addEvent(new ClientInternalEvent(KivEvent::RC_CS_VS_Play, display));
        return true;
    case KvlCSCom::CLNT_STOP_VS:
        session->addEvent(new ClientInternalEvent(KivEvent::RC_CS_VS_Stop, display));
        return true;
    case KvlCSCom::CLNT_RESYNC:
        session->addEvent(new ClientInternalEvent(KivEvent::RC_CS_Resync, display));
        return true;
    case KvlCSCom::CLNT_PARAM_CHANGE:
        session->addEvent(new ClientJSONMessageEvent(KivEvent::RC_CS_ParamChange, display, message));
        return true;
    case KvlCSCom::CLNT_STATS:
        // The frame number is read here, on receipt, so the event carries the number that was
        // current when the statistics arrived and not the one reached when the session gets to
        // them.
        session->addEvent(new ClientStatMessageEvent(display, message, session->m_frameNumber.load()));
        return true;
    case KvlCSCom::CLNT_ACK_STAT:
        // Takes effect at once on the calling thread; no event is queued for an acknowledgement.
        session->markStatsReceived(0);
        return true;
    default:
        return false;
    }
}

// The answer holds only for the moment: once the lock is released another thread may open or end
// the session, so a caller must not reach for the slot on the strength of it.
bool ClientProxy::hasVideoSession(int display)
{
    KivScopedLock lock(&m_videoSessionsMutex);
    return display >= 0 && display < static_cast<int>(m_videoSessions.size()) &&
           m_videoSessions[static_cast<std::size_t>(display)] != nullptr;
}

// Queues the event to this proxy's own loop, not to a capture session.
bool ClientProxy::addVideoEvent(KivEvent::KivEventType type, int display)
{
    return addEvent(new ClientInternalEvent(type, display));
}

bool ClientProxy::postWarning(int code, bool set, int display)
{
    return addEvent(new ClientWarningEvent(code, set, display, std::string()));
}

void ClientProxy::reportSendIntervalBytes(int videoBytes, int audioBytes)
{
    // m_clientStats belongs to the proxy's thread; a sender that ends on its
    // own thread leaves its bytes for the next interval's fold.
    if (Poco::Thread::current() != &m_thread)
    {
        if (videoBytes > 0)
            m_pendingVideoBytes.fetch_add(videoBytes);
        return;
    }
    m_clientStats.reportSendIntervalBytes(videoBytes, audioBytes);
}

// Returns a copy made under the sessions lock, so the caller can walk it without holding anything.
std::list<KivVideoStreamSpec> ClientProxy::decodeCaps()
{
    KivScopedLock lock(&m_videoSessionsMutex);
    if (DecodeCapsReadHook* hook = g_decodeCapsReadHook.load())
        (*hook)(m_videoSessionsMutex, m_clientInfo.m_decodeCaps);
    return m_clientInfo.m_decodeCaps;
}

// The check for a session keeps the last stored figure from being reported on after the audio has
// ended.
long long ClientProxy::audioBitsPerInterval()
{
    return m_audioSession.load() == nullptr ? 0 : m_statAudioBits.load();
}

long long ClientProxy::statAudioBits(const ValueContainer<long long>& ring)
{
    if (ring.getCount() == 0)
        return 0;
    const long long rounded = static_cast<long long>(ring.getAvgDbl(-1, false) + 0.49);
    return rounded >= 25 ? rounded : 0;
}

// Chooses the disconnect code under the lock and ends the session after releasing it, because
// shutdownCaptureSession must stop the session's thread without the lock held. A display without a
// session is only logged, so a late failure report changes no counter.
void ClientProxy::handleVideoSourceFailure(ClientInternalEvent* event)
{
    KIV_DEBUG(id() + ": Received changed signal '" + event->toString() + "'");
    const int display = event->m_display;
    int code = 0;
    bool restartServer = false;
    {
        KivScopedLock lock(&m_videoSessionsMutex);
        VideoCaptureSession* session = (display >= 0 && display < static_cast<int>(m_videoSessions.size()))
                                           ? m_videoSessions[static_cast<std::size_t>(display)]
                                           : nullptr;
        if (session == nullptr)
        {
            KIV_DEBUG(id() + ": No capture session for display " + std::to_string(display));
            return;
        }
        if (event->m_type != KivEvent::VS_ScreenOffline)
            KivLogger::warning(id() + ": Video Source not responding");
        // Tested first: without a socket the failure is not held against the video source, and
        // neither counter moves. An offline screen leaves them alone too.
        if (session->m_sender == nullptr || !session->m_sender->hasSocket())
        {
            code = 100;
        }
        else if (event->m_type == KivEvent::VS_ScreenOffline)
        {
            code = 94;
        }
        else
        {
            std::atomic<int>& tries = m_iNumVideoConnectTries[display];
            const int failures = tries.fetch_add(1) + 1;
            // Grows only until some source has captured a valid frame; from then on the count is
            // read but stays as it is. Counting from zero on one display with no frame ever
            // captured, failures one and two give code 91 and the third gives 94 and a restart.
            // With a frame captured and this count at 0, the third failure gives 90 instead.
            const int sourceFailures = StreamVideoSourceH264::m_bValidFrameCaptured.load()
                                           ? s_iCPVideoSourceConnectTries.load()
                                           : s_iCPVideoSourceConnectTries.fetch_add(1) + 1;
            if (sourceFailures < 3)
            {
                if (failures > 2)
                {
                    // Starts the display's count afresh, so a client that connects again gets the
                    // full number of tries.
                    tries.store(0);
                    code = 90;
                }
                else
                {
                    code = 91;
                }
            }
            else
            {
                KivLogger::critical("Can't spawn working VideoSource, need restart to restart server");
                code = 94;
                restartServer = true;
            }
        }
    }
    shutdownCaptureSession(display, code);
    // A stream source that never delivered a frame does not recover within
    // this run: end the run as a log-out does.
    if (restartServer)
        ClientHub::get().requestRestart();
}

// Passes a source event on to one session, or to every open session when the display is negative.
// The event itself stays with the caller; each session receives a copy of its own that carries its
// own display number.
void ClientProxy::forwardVideoSourceEvent(ClientInternalEvent* event)
{
    const bool parameterChange = event->m_type == KivEvent::VS_ParameterChanged;
    if (parameterChange)
        KIV_COMP_DEBUG(KIV_COMP_CLIENT, id() + ": Received param/screen changed signal '" + event->toString() + "'");
    else
        KIV_DEBUG(id() + ": Start fresh videosource VS_InitializeVideoSource");
    const int display = event->m_display;
    KivScopedLock lock(&m_videoSessionsMutex);
    // Compared as signed numbers, so that a negative display passes this test and reaches the
    // branch for all sessions.
    if (display > static_cast<int>(m_videoSessions.size()) - 1)
    {
        KivLogger::warning(id() + ": Received out-of range display id, ignoring message");
        return;
    }
    // A parameter change that arrived as a ClientVideoSourceStateEvent keeps its state and tick in
    // the copy. Any other event is reduced to its type and the target display.
    auto copyFor = [&](int target) -> BaseEvent* {
        auto* state = dynamic_cast<ClientVideoSourceStateEvent*>(event);
        if (parameterChange && state != nullptr)
        {
            auto* copy = new ClientVideoSourceStateEvent(state->m_event, state->m_tick);
            copy->m_display = target;
            return copy;
        }
        return new ClientInternalEvent(event->m_type, target);
    };
    if (display < 0)
    {
        for (std::size_t i = 0; i < m_videoSessions.size(); ++i)
            if (m_videoSessions[i] != nullptr)
                m_videoSessions[i]->addEvent(copyFor(static_cast<int>(i)));
        return;
    }
    VideoCaptureSession* session = m_videoSessions[static_cast<std::size_t>(display)];
    if (session != nullptr)
        session->addEvent(copyFor(display));
    else
        KivLogger::error((parameterChange ? "Can't find capture session handler for display "
                                          : "Can't find capture session for display ") +
                         std::to_string(display));
}

// Ends the session of one display and, on a machine with a single display, the proxy as well once
// no session is left. A code of 0 sends the client no disconnect message. A second call for the
// same session finds the slot empty and returns before any message goes out.
void ClientProxy::shutdownCaptureSession(int display, int code, bool onlyIfEnded)
{
    // The session is taken out under the lock and ended outside it: its
    // thread may be waiting for this proxy, and the hub reads the slots
    // under its client list.
    VideoCaptureSession* session = nullptr;
    {
        KivScopedLock lock(&m_videoSessionsMutex);
        if (display < 0 || display >= static_cast<int>(m_videoSessions.size()))
            return;
        VideoCaptureSession*& slot = m_videoSessions[static_cast<std::size_t>(display)];
        // A late end report of a session closed before must not end the
        // display's newer session.
        if (slot == nullptr || (onlyIfEnded && !slot->m_terminated.load()))
            return;
        session = slot;
        // With the slot emptied under the lock no other thread can find the session here, which
        // leaves this thread as the one that deletes it.
        slot = nullptr;
    }
    KIV_CHECKPOINT(this);
    KIV_DEBUG(id() + ": Shutting down VideoCaptureSession " + session->id());
    endVideoSession(session);
    KIV_CHECKPOINT(this);
    const int displays = DisplayConfig::getDisplayCount();
    // With a single display the message carries -1 in place of the display number.
    if (code != 0)
        sendDisconnectMessage(displays == 1 ? -1 : display, code);
    bool any = false;
    {
        // The slots are read again because the lock was free while the session ended, and another
        // one may have been opened meanwhile.
        KivScopedLock lock(&m_videoSessionsMutex);
        for (VideoCaptureSession* remaining : m_videoSessions)
            any = any || remaining != nullptr;
    }
    if (!any && displays == 1)
    {
        KIV_DEBUG(id() + ": No more active video session, shutting down ClientProxy");
        requestStopIfActive();
    }
}

// The order matters: the session shuts down, then its thread is stopped, and only then is the
// object deleted, so that the thread never runs on freed memory. The caller must have taken the
// session out of its slot and must not hold the sessions lock, as the session's thread may be
// waiting for this proxy.
void ClientProxy::endVideoSession(VideoCaptureSession* session)
{
    session->shutdownVideoCaptureSession();
    session->stopThread();
    delete session;
}

// Each session gets an event object of its own; the display in it is -1, so receivers cannot tell
// from it which display is meant.
void ClientProxy::sendEventToVideoCaptureSessions(KivEvent::KivEventType type)
{
    KivScopedLock lock(&m_videoSessionsMutex);
    for (VideoCaptureSession* session : m_videoSessions)
        if (session != nullptr)
            session->addEvent(new ClientInternalEvent(type, -1));
}

// The tick's check of the active sessions: it warns about a client that takes no frames and
// triggers a new stat request when the last one is old enough. Nothing is checked during the first
// intervals of a connection.
void ClientProxy::monitorComponents()
{
    if (m_connectInterval.elapsed() < 4)
        return;
    KivScopedLock lock(&m_videoSessionsMutex);
    // The stat-request send times come from the quality control's clock.
    const uint64_t now = QoSClock::tickCount();
    if (m_videoPaused.load())
    {
        // Moves the newest send time along with the clock, so that after the pause the paused time
        // does not count as time since the last request.
        for (VideoCaptureSession* session : m_videoSessions)
            if (session != nullptr)
                session->m_qosControl.m_statRequestStats.touchNewestSendTime(static_cast<int64_t>(now));
        return;
    }
    for (std::size_t i = 0; i < m_videoSessions.size(); ++i)
    {
        VideoCaptureSession* session = m_videoSessions[i];
        if (session == nullptr || session->streamStatus() != STREAM_ACTIVE)
            continue;
        double queueLength = 0.0;
        bool unreachable = false;
        {
            // The ring lock is taken inside the sessions lock, and code that needs both must keep
            // that order. It covers just the two reads and is free again before anything is logged
            // or queued.
            KivScopedLock ringLock(&session->m_sendQoS.m_mutex);
            const CaptureSessionQoSControl& rings = session->m_sendQoS;
            if (rings.m_fpInt.getCount() > 0 && rings.m_queAvgLen.getCount() > 0)
            {
                queueLength = rings.m_queAvgLen.getValue(0);
                // A zero in m_fpInt alone may only mean that there was nothing to send; a queue
                // above zero is needed as well to call the client unreachable.
                unreachable = rings.m_fpInt.getValue(0) == 0 && queueLength > 0.0;
            }
        }
        // Warns only when the previous check found the same, so a single bad interval stays
        // silent. The flag must therefore be updated after this test.
        if (unreachable && session->m_clientUnreachable.load())
            compLog(KIV_COMP_CLIENT, Poco::Message::PRIO_WARNING,
                    id() + ": Client can't be reached at the moment. Backlog at sender " +
                        std::to_string(static_cast<int>(queueLength)) + " frames, at frame no. " +
                        std::to_string(session->m_frameNumber.load()));
        session->m_clientUnreachable = unreachable;

        int64_t response = 0, last = 0;
        int32_t frame = 0, config = 0;
        session->m_qosControl.m_statRequestStats.newest(response, frame, last, config);
        const int64_t tick = static_cast<int64_t>(now);
        // A last send time of zero counts as no request so far. As now was read before the loop, a
        // send recorded since can lie ahead of it; such a time takes the initial branch too, so
        // the difference below is never negative.
        if (last > 0 && tick >= last)
        {
            const int64_t diff = tick - last;
            // Five percent short of the poll interval, so that a tick that comes slightly early
            // does not put the request off by a whole tick. With an interval of 1000 the limit is
            // 950: a request sent 960 ms ago triggers the next one, one sent 900 ms ago does not.
            const int64_t period = static_cast<int64_t>(QoS::g_qosClientPollInterval.get() * 0.95);
            if (diff >= period)
            {
                KIV_TRACE(session->id() + ": Triggering stat request, last one send " + std::to_string(diff) +
                          "ms ago");
                session->addEvent(new ClientInternalEvent(KivEvent::CS_SendStatRequest, static_cast<int>(i)));
            }
            else
            {
                KIV_TRACE(session->id() + ": Not triggering stat request, last one send " + std::to_string(diff) +
                          "ms ago");
            }
        }
        else
        {
            KIV_TRACE(session->id() + ": Triggering initial stat request");
            session->addEvent(new ClientInternalEvent(KivEvent::CS_SendStatRequest, static_cast<int>(i)));
        }
    }
}

// Closes one statistics interval of this client. Bytes left behind by ended senders must be added
// before storePreviousValues closes the interval, and the rings are read only after it, when they
// hold the closed interval.
void ClientProxy::generateSenderStats()
{
    // Taken and cleared in one atomic step, so bytes that a sender adds at this moment are kept
    // for the next call.
    const int64_t pending = m_pendingVideoBytes.exchange(0);
    if (pending > 0)
        m_clientStats.reportSendIntervalBytes(static_cast<int>(pending), -1);
    bool active = false;
    {
        KivScopedLock lock(&m_videoSessionsMutex);
        const uint64_t interval = s_globalIntervalCount.load();
        for (std::size_t i = 0; i < m_videoSessions.size(); ++i)
        {
            VideoCaptureSession* session = m_videoSessions[i];
            if (session == nullptr || session->streamStatus() != STREAM_ACTIVE)
                continue;
            active = true;
            session->storeSenderStats();
            // Spreads the frame rate queries over the intervals, so that the displays are not all
            // asked at once: display 0 is asked at count 20, display 1 at count 19, and each again
            // ten counts later.
            if ((interval + i) % 10 == 0)
                session->addEvent(new ClientInternalEvent(KivEvent::CS_QueryVSFrameRate, static_cast<int>(i)));
        }
        if (AudioCaptureSession* audio = m_audioSession.load())
            audio->storeSenderStats();
    }
    // With neither an audio session nor an active video session the interval is not closed, and
    // the rings stay as they are.
    if (m_audioSession.load() == nullptr && !active)
        return;
    m_clientStats.storePreviousValues();
    // Stored as an atomic so that audioBitsPerInterval can answer without touching m_clientStats,
    // which belongs to this thread.
    m_statAudioBits.store(statAudioBits(m_clientStats.audioRing()));
    // The interval just closed, in bytes, into the server's statistics.
    const auto& video = m_clientStats.videoRing();
    const auto& audio = m_clientStats.audioRing();
    // The rings count bits, so a value of 8000 is reported as 1000 bytes. An empty ring has no
    // value to read and reports 0.
    ServerStats::svrStatsReportSendIntervalBytes(video.getCount() == 0 ? 0 : static_cast<int>(video.getValue(0) / 8),
                                                 audio.getCount() == 0 ? 0 : static_cast<int>(audio.getValue(0) / 8));
}

// Empties all slots in one locked step, then ends the sessions one by one without the lock. Unlike
// shutdownCaptureSession it sends no disconnect message and does not ask the proxy to stop.
void ClientProxy::shutdownVideoSessions()
{
    std::vector<VideoCaptureSession*> sessions;
    {
        KivScopedLock lock(&m_videoSessionsMutex);
        for (VideoCaptureSession*& slot : m_videoSessions)
        {
            if (slot != nullptr)
                sessions.push_back(slot);
            slot = nullptr;
        }
    }
    for (VideoCaptureSession* session : sessions)
        endVideoSession(session);
}

// Adds one value per session to each of the five lists, so their entries line up by position:
// sessions at 30 and 25 frames append "30, 25" to the first. Separators are set only between the
// sessions of this call. While the video is paused nothing is added.
void ClientProxy::appendVideoSessionFigures(std::string lists[5])
{
    KivScopedLock lock(&m_videoSessionsMutex);
    bool first = true;
    for (VideoCaptureSession* session : m_videoSessions)
    {
        if (session == nullptr)
            continue;
        if (m_videoPaused.load())
            break;
        const VideoCaptureSession::StatusFigures figures = session->statusFigures();
        // Dividing bytes by 128 is the same as multiplying by 8 and dividing by 1024: 128000 bytes
        // in the last interval show as 1000.
        const std::string values[5] = {
            std::to_string(figures.effectiveFrameRate), std::to_string(figures.supportedFrameRate),
            std::to_string(figures.serverFrameRate), std::to_string(figures.lastIntervalBytes / 128),
            std::to_string(figures.targetAvgBitRate / 128)};
        for (int i = 0; i < 5; ++i)
            lists[i] += (first ? "" : ", ") + values[i];
        first = false;
    }
}

} // namespace kiv
