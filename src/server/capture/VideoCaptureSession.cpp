// The video capture session: construction and destruction, the event loop
// and its handlers, the pause state machine and the adaptation of the
// session's quality spec to its display and its source.

#include "VideoCaptureSession.h"

#include "CSShutdownEvent.h"
#include "CSWarningEvent.h"
#include "CaptureSessionProxy.h"
#include "ClientJSONMessageEvent.h"
#include "ClientVideoSourceStateEvent.h"
#include "DisplayConfig.h"
#include "KivLogger.h"
#include "KivUserMessage.h"
#include "KivWebSocket.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "VFVideoFrameEvent.h"
#include "VideoCaptureSessionSender.h"
#include "VideoSource.h"
#include "VideoSourceInterface.h"

#include <Poco/Exception.h>

#include <exception>

#define KIV_CP_FILE 217

namespace kiv {

// The combined state has its own name because both pause reasons can hold at once; a value outside
// the four falls through to the last line.
std::string VCSStreamStatusToString(VCSStreamStatus status)
{
    switch (status)
    {
    case STREAM_ACTIVE:
        return "STREAM_ACTIVE";
    case CLIENT_HIDDEN:
        return "CLIENT_HIDDEN";
    case CLIENT_SLOW:
        return "CLIENT_SLOW";
    case CLIENT_HIDDEN_AND_SLOW:
        return "CLIENT_HIDDEN_AND_SLOW";
    }
    return "STATE NOT DEFINED";
}

// Creates the session together with its running sender thread. The session's own event loop is not
// started here.
VideoCaptureSession::VideoCaptureSession(CaptureSessionProxy* proxy, int displayIndex, KivVideoStreamSpec spec)
    : KivEventThread(), CaptureSession(proxy, true, displayIndex), m_displayIndex(displayIndex),
      m_decodeCaps(proxy->decodeCaps()), m_qosControl(*this, spec, proxy->isWebClient())
{
    m_id = proxy->id() + " (Video, CS " + std::to_string(displayIndex) + ")";
    KIV_TRACE(logTag() + "Created");
    auto* sender = new VideoCaptureSessionSenderThread(this);
    m_sender = sender;
    sender->startThread(-1);
    m_qosBadCycles = 0;
    m_qosGoodCycles = 0;
    m_qosControl.setId();
    // A client that reported no decode capability keeps the stream spec it asked for.
    if (!m_decodeCaps.empty())
        m_qosControl.m_vqs.setEncoding(m_decodeCaps.front());
    // work() publishes again after each event; this call gives the frame intake valid targets
    // before the first event is handled.
    m_qosControl.publishTargets();
}

// Takes the parts down in order of use: the loop uses the sender and the sender writes to the
// socket, so the loop stops first, the sender is deleted next and the socket last. Deleting the
// socket earlier could leave the sender writing to freed memory.
VideoCaptureSession::~VideoCaptureSession()
{
    KIV_TRACE(logTag() + "Deleting VideoCaptureSession");
    if ((state() & THREAD_ACTIVE_MASK) != 0)
    {
        KivLogger::warning(logTag() + "Deleting VideoCaptureSession while still active");
        shutdownVideoCaptureSession();
        KivLogger::warning(logTag() + "Stopped VideoCaptureSession");
    }
    // Stop the loop for good (a shutdown that timed out left it running).
    KivEventThread::stopThread();
    if (m_sender != nullptr)
    {
        // The sender takes m_streamMutex for every frame number, so it is
        // joined outside that lock; only the flush runs under it.
        flushVideoFrameQueue();
        delete m_sender;
        m_sender = nullptr;
    }
    delete m_videoSocket;
    m_videoSocket = nullptr;
}

std::string VideoCaptureSession::id()
{
    return m_id;
}

VideoCaptureSessionSenderThread* VideoCaptureSession::videoSender()
{
    // The static cast holds because the constructor stores exactly this type in m_sender; the
    // result is null once the destructor has deleted the sender.
    return static_cast<VideoCaptureSessionSenderThread*>(m_sender);
}

// Attaches the client's video socket. Once it is stored in m_videoSocket, the destructor deletes
// it. The lock covers the test, the attachment and the hand-over of the waiting start frame, so
// two calls cannot both attach or both queue that frame.
bool VideoCaptureSession::addVideoSocket(KivWebSocket* socket)
{
    // One video socket per display: a second one is refused so that the
    // caller frees it, instead of replacing the socket the sender writes to.
    KivScopedLock lock(&m_startFrameMutex);
    if (m_videoSocket != nullptr)
    {
        KivLogger::error(logTag() + "Video socket already attached, refusing " + socket->id());
        return false;
    }
    m_videoSocket = socket;
    const bool added = CaptureSession::addSocket(socket);
    // A start frame that arrived before the socket is the client's first
    // decodable picture: it becomes the reference frame sent ahead of the next frame.
    if (!m_pendingStartFrame.isNull())
    {
        // The local pointer takes its own reference before the member is cleared, which keeps the
        // frame alive until the event holds it.
        Poco::AutoPtr<VideoFrame> frame = m_pendingStartFrame;
        m_pendingStartFrame = nullptr;
        unsigned long length = 0;
        const std::size_t bytes = frame->m_imageDataSize;
        // Queued with flush set, so whatever was queued before is dropped and the reference frame
        // comes first; the size lets the sender charge it to its byte bound.
        m_sender->addFrame(new VFVideoSPSFrameEvent(frame, m_displayIndex), length, true, bytes);
    }
    return added;
}

// Runs the session's event loop: wait if paused as slow, take one event, dispatch it, release it,
// publish the targets. It ends when the running flag is cleared or takeEvent returns null, and
// both ways lead through the clean-up.
void VideoCaptureSession::work()
{
    m_clientUnreachable = false;
    KIV_DEBUG(logTag() + "Thread started, stats polled every " + std::to_string(QoS::g_qosClientPollInterval.get()) +
              " seconds");
    // Stays false unless a shutdown request asks to keep the socket, so a loop that ends for
    // another reason passes on that the socket need not be kept.
    bool keepSocket = false;
    while ((state() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        // A client paused as slow gets no requests, yet it must still answer
        // the one it owes within the dead interval, as an unpaused one must.
        if (!awaitEventWhilePausedAsSlow())
            continue;
        BaseEvent* event = takeEvent();
        if (event == nullptr)
            break;
        // Caught per event, so a failing handler costs that one event and not the session.
        // Poco::Exception derives from std::exception and must be caught first, or its fuller
        // displayText would be lost.
        try
        {
            dispatch(event, keepSocket);
        }
        catch (Poco::Exception& e)
        {
            KivLogger::error(logTag() + "Caught: " + e.displayText() + " handling event");
        }
        catch (std::exception& e)
        {
            KivLogger::error(logTag() + "Caught " + e.what() + " handling event");
        }
        // Reached after a caught exception as well. The loop gives up its reference here, so a
        // handler must not keep the bare pointer.
        event->release();
        // The frame intake reads the session's targets on the source's thread.
        m_qosControl.publishTargets();
    }
    cleanUpAfterLoop(keepSocket);
}

// Routes one event to its handler on the session's thread. Anything that is not a
// ClientInternalEvent is logged and dropped; cases that need the data of a derived event cast
// again and must cope with null.
void VideoCaptureSession::dispatch(BaseEvent* base, bool& keepSocket)
{
    auto* event = dynamic_cast<ClientInternalEvent*>(base);
    if (event == nullptr)
    {
        auto* typed = dynamic_cast<BaseInternalEvent*>(base);
        KivLogger::error(logTag() + "Unhandled event in loop " + (typed != nullptr ? typed->toString() : "(untyped)"));
        return;
    }
    switch (event->eventType())
    {
    case KivEvent::VS_ErrorNotStarting:
    case KivEvent::VS_ErrorCrashed:
        // The proxy is told before the stop is requested, so the cause reaches it ahead of the
        // CS_Terminated that the clean-up posts.
        m_proxy->addVideoEvent(event->eventType(), m_displayIndex);
        requestStopIfActive();
        break;
    case KivEvent::VS_ScreenOffline:
        // The proxy ends this session and tells the client that the screen
        // went offline; the video socket stays open until then.
        m_proxy->addVideoEvent(event->eventType(), m_displayIndex);
        break;
    case KivEvent::VS_ParameterChanged:
        handleParameterChange(event);
        break;
    case KivEvent::VS_ScreenLayoutUpdate:
        handleLayoutUpdate();
        break;
    case KivEvent::VS_InitializeVideoSource:
        KIV_DEBUG(logTag() + "Reinitializing VS");
        reinitializeVideoStream();
        break;
    case KivEvent::CP_SVR_WarningUpdate:
        handleWarningUpdate(event);
        break;
    case KivEvent::RC_CPCS_VS_Setup:
        handleSetup(event);
        break;
    case KivEvent::RC_CS_VS_Play:
        handlePlay();
        break;
    case KivEvent::RC_CS_VS_Stop:
        handleStop();
        break;
    case KivEvent::RC_CS_Resync:
    {
        // The client dropped frames up to the next key frame: it gets nothing
        // until the one asked for comes.
        VideoSource* source = m_connectedToVS ? vsPtr() : nullptr;
        if (source != nullptr && source->resyncAtKeyFrame(this))
            KIV_DEBUG(logTag() + "(VSLC) => Client requests resync, waiting for the next key frame");
        else
            KIV_DEBUG(logTag() + "(VSLC) => Client requests resync, not bound to a video source");
        break;
    }
    case KivEvent::RC_CS_ParamChange:
    {
        auto* message = dynamic_cast<ClientJSONMessageEvent*>(event);
        if (message == nullptr)
            break;
        if (processQualityChangeMessage(message->m_message))
            KIV_DEBUG(logTag() + "VideoSource using new parameter set");
        else
            KIV_DEBUG(logTag() + "VideoSource using old parameter set");
        break;
    }
    case KivEvent::RC_CS_Stats:
    {
        // Null for the plain event of the same type that markStatsReceived posts; only a
        // ClientStatMessageEvent brings figures.
        auto* stats = dynamic_cast<ClientStatMessageEvent*>(event);
        // Figures are also accepted in the two slow states without a connected source, because
        // handling them is what ends that pause.
        const VCSStreamStatus status = m_streamStatus;
        // Without figures it is a bare acknowledgement (quality control off):
        // it only ends a pause for slowness.
        if (stats == nullptr)
            resumeAfterSlowClient();
        else if (m_connectedToVS || status == CLIENT_SLOW || status == CLIENT_HIDDEN_AND_SLOW)
            processStatsAndHandleQoSChanges(stats);
        break;
    }
    case KivEvent::CS_SendStatRequest:
        if (m_connectedToVS && sendStatRequest())
            KIV_TRACE(logTag() + "Send stats request");
        break;
    case KivEvent::CS_QueryVSFrameRate:
    {
        VideoSource* source = vsPtr();
        // Without a source the rate falls back to 0, so no rate of an earlier source is kept.
        m_maxSvrFrameRate = source != nullptr ? static_cast<int32_t>(source->getMaxSvrFrameRate(true)) : 0;
        break;
    }
    case KivEvent::CS_ShutdownRequest:
    {
        KIV_TRACE(logTag() + "Shutting down request");
        auto* shutdown = dynamic_cast<CSShutdownEvent*>(event);
        // Each request sets the flag anew: a plain event without the CSShutdownEvent data counts
        // as not keeping the socket, even after one that asked to keep it.
        keepSocket = shutdown != nullptr && shutdown->m_keepSocket;
        requestStopIfActive();
        break;
    }
    case KivEvent::CS_ResetConnection:
        if (!m_VideoSourceInterface.isNull())
        {
            VideoSource* source = vsPtr();
            if (source != nullptr)
            {
                // Quality control starts over from the rate the source runs at now, and only then
                // are the parameters sent to the client.
                m_qosControl.resetQoSCalcHard(static_cast<int>(source->getVQS().m_frameRate));
                sendVSParameter();
            }
        }
        break;
    default:
        KivLogger::error(logTag() + "Unhandled event in loop " + event->toString());
        break;
    }
}

// Passes a source change on to the bound video source, which either restarts or processes it in
// place. Display -1 addresses every session; any other index must be this session's own.
void VideoCaptureSession::handleParameterChange(ClientInternalEvent* event)
{
    const std::string text = event->toString();
    KIV_DEBUG(logTag() + "Received param/screen changed signal '" + text + "'");
    if (event->m_display != -1 && event->m_display != m_displayIndex)
    {
        KivLogger::error(logTag() + "Invalid event '" + text + "' for display " + std::to_string(m_displayIndex) +
                         " received");
        return;
    }
    if (m_VideoSourceInterface.isNull())
    {
        KivLogger::error(logTag() + "VideoCapture session not initialized (ParamChange)");
        return;
    }
    // This reference keeps the handle, and with it the mutex, alive while the lock is held. It is
    // declared before the lock so that it is destroyed after it.
    Poco::AutoPtr<VideoSourceInterface> handle = m_VideoSourceInterface;
    KivScopedLock lock(&handle->m_handleMutex);
    // Read under the handle's lock and tested again, since a handle that is not null may have lost
    // its source.
    VideoSource* source = vsPtr();
    if (source == nullptr)
    {
        KivLogger::error(logTag() + "VideoCapture session already terminated (ParamChange)");
        return;
    }
    auto* stateEvent = dynamic_cast<ClientVideoSourceStateEvent*>(event);
    if (stateEvent == nullptr)
    {
        KivLogger::error(logTag() + "Invalid event '" + text + "' for display " + std::to_string(m_displayIndex) +
                         " received");
        return;
    }
    const VideoSourceEvent kind = stateEvent->m_event;
    const long long tick = static_cast<long long>(stateEvent->m_tick);
    // The hub posts a change to every client proxy, so it can reach one source through several
    // sessions. If the source does not report it active for the posting tick, it is only logged.
    if (source->heEventActive(kind, tick))
    {
        if (source->heRequiresExternalRestart(kind))
            source->sendRestartRequest();
        else
            source->heProcessEvent(kind);
    }
    else
    {
        KIV_DEBUG(logTag() + "Event '" + text + "' is already handled/not active");
    }
}

// Reacts to a changed screen layout in one of three ways: the source is released and acquired
// again, a position change is processed in place, or only the size is handled. A size change that
// needs a restart takes precedence, and the position is looked at only without one.
void VideoCaptureSession::handleLayoutUpdate()
{
    KIV_DEBUG(logTag() + "LayoutUpdate");
    VideoSource* source = vsPtr();
    if (source == nullptr)
    {
        KivLogger::error(logTag() + "VideoCapture session already terminated (LayoutUpdate)");
        return;
    }
    // The spec is adjusted while the old source is still bound. The result is kept so that, after
    // a restart, the client hears of new parameters once the source has been acquired again.
    const bool sizeChanged = adjustVideoSourceScreenSizeUpdate();
    bool restart =
        source->heEventActive(VSE_SCREEN_SIZE_CHANGE, 0) && source->heRequiresExternalRestart(VSE_SCREEN_SIZE_CHANGE);
    if (!restart)
    {
        if (!source->heEventActive(VSE_SCREEN_POSITION_CHANGE, 0))
        {
            KIV_DEBUG(logTag() + "Screen size update for display " + std::to_string(source->displayIndex()));
            if (adjustVideoSourceScreenSizeUpdate())
                sendVSParameter();
            return;
        }
        if (!source->heRequiresExternalRestart(VSE_SCREEN_POSITION_CHANGE))
        {
            KIV_DEBUG(logTag() + "Event '" + "VSE::SCREEN_POSITION_CHANGE" + "' is handled directly");
            source->heProcessEvent(VSE_SCREEN_POSITION_CHANGE);
            return;
        }
    }
    KIV_DEBUG(logTag() + "Screen size update for display " + std::to_string(source->displayIndex()));
    // Release must come before acquire, as the session has a single m_VideoSourceInterface to bind
    // through.
    releaseVideoSource(true);
    int code = 0;
    acquireVideoSource(code);
    if (sizeChanged)
        sendVSParameter();
}

// Sets or clears a user warning. An enabled message goes to the client through the proxy; a
// disabled one is only logged, as a warning when set and as debug text when cleared. An unknown
// code is an error and sends nothing.
void VideoCaptureSession::handleWarningUpdate(BaseEvent* base)
{
    auto* event = dynamic_cast<CSWarningEvent*>(base);
    if (event == nullptr)
        return;
    KivUserMessage* message = getKivUserMessage(event->m_code);
    if (message == nullptr)
    {
        KivLogger::error(logTag() + "Can't find warning code '" + std::to_string(event->m_code) + "'");
        return;
    }
    const std::string text = message->m_text.get();
    if (message->m_enabled)
    {
        // The client names the rate another viewer chose from the rate it was
        // told last: the new one goes first.
        VideoSource* source = (!m_connectedToVS || m_VideoSourceInterface.isNull()) ? nullptr : vsPtr();
        if (event->m_code == VideoSource::kFrameRateChosenByOtherViewer && source != nullptr)
            announceEncoderRate(source);
        m_proxy->postWarning(event->m_code, event->m_set, m_displayIndex);
        if (event->m_set)
            KIV_DEBUG(logTag() + "Send warning '" + text + "' to client");
        else
            KIV_DEBUG(logTag() + "Unset warning '" + text + "' at client");
    }
    else if (event->m_set)
    {
        KivLogger::warning(logTag() + "Set warning '" + text + "'");
    }
    else
    {
        KIV_DEBUG(logTag() + "Unset warning '" + text + "'");
    }
}

// Binds the session to its video source and sends the stream parameters. If no source results, the
// client gets the reason and is disconnected, and the session ends. reinitializeVideoStream comes
// through here too.
void VideoCaptureSession::handleSetup(ClientInternalEvent* event)
{
    // A video socket that comes before its client's information makes the
    // session without the client's decode capabilities, on the default
    // encoding; by the set-up they are known (it is taken only after the
    // information). Without this the session asks for an encoding that a
    // running source of another one does not have, and is refused.
    if (m_decodeCaps.empty() && m_VideoSourceInterface.isNull())
    {
        // Taken only while no source is bound, so the encoding is not switched under a running
        // stream.
        m_decodeCaps = m_proxy->decodeCaps();
        if (!m_decodeCaps.empty())
        {
            KIV_DEBUG(logTag() + "Decode capabilities known at the set-up, starting with " +
                      m_decodeCaps.front().toString(false));
            m_qosControl.m_vqs.setEncoding(m_decodeCaps.front());
            m_qosControl.publishTargets();
        }
    }
    int code = 0;
    acquireVideoSource(code);
    // Both tests are needed: the handle may exist while its source is already gone.
    if (!m_VideoSourceInterface.isNull() && vsPtr() != nullptr)
    {
        sendVSParameter();
        return;
    }
    KIV_DEBUG(logTag() + "Can't aquire VS, disconnecting");
    // With a single display the disconnect message alone carries the code; with two or more a
    // warning for display -1 goes out first.
    if (DisplayConfig::getDisplayCount() >= 2)
        m_proxy->postWarning(code, true, -1);
    m_proxy->sendDisconnectMessage(event->m_display, code);
    requestStopIfActive();
}

// Removes the hidden reason and starts the stream if no other reason is left. From
// CLIENT_HIDDEN_AND_SLOW it leaves CLIENT_SLOW and returns; the start then comes from
// resumeAfterSlowClient when the client answers.
void VideoCaptureSession::handlePlay()
{
    if (m_streamStatus != STREAM_ACTIVE)
    {
        unpauseVSStream(CLIENT_HIDDEN);
        // Requests from before the pause are forgotten, so their age cannot count against a client
        // that has just come back.
        m_qosControl.m_statRequestStats.clear();
        KIV_DEBUG(logTag() + "Client video resumed.");
        if (m_streamStatus != STREAM_ACTIVE)
            return;
    }
    if (processStartMessage())
        KIV_DEBUG(logTag() + "Started video source");
    else
        KIV_DEBUG(logTag() + "Can't start video source");
}

// Stops the stream if it is running and records the hidden reason in either case. A stream already
// paused as slow is not stopped again: CLIENT_SLOW just becomes CLIENT_HIDDEN_AND_SLOW.
void VideoCaptureSession::handleStop()
{
    if (m_streamStatus == STREAM_ACTIVE)
    {
        if (processStopMessage())
            KIV_DEBUG(logTag() + "Client video paused.");
        else
            KIV_DEBUG(logTag() + "Can't stop video stream.");
    }
    pauseVSStream(CLIENT_HIDDEN);
}

// Runs once on the session's thread when the loop has ended. CS_Terminated is posted last, so the
// shutdown has run by the time the proxy can handle it.
void VideoCaptureSession::cleanUpAfterLoop(bool keepSocket)
{
    KIV_DEBUG(
        logTag() + "Starting clean-up, ref count " +
        (m_VideoSourceInterface.isNull() ? std::string("(none)") : std::to_string(m_VideoSourceInterface->refCount())));
    shutdownVideoCaptureSessionInternal(!keepSocket);
    KIV_DEBUG(logTag() + "Done shutting down");
    // Marked first: the proxy tells by the mark that the display's session
    // is the one that ended, not a successor made after it.
    m_terminated = true;
    m_proxy->postEvent(new ClientInternalEvent(KivEvent::CS_Terminated, m_displayIndex));
}

// Adds a pause reason as a bit: CLIENT_HIDDEN with CLIENT_SLOW added gives CLIENT_HIDDEN_AND_SLOW,
// and a repeated reason changes nothing. Only the state changes here; stopping the stream is up to
// the caller, as in handleStop.
void VideoCaptureSession::pauseVSStream(VCSStreamStatus reason)
{
    if (QoS::g_qosDebugEnabled)
        KIV_DEBUG(logTag() + "Changing pause stream state, code = '" + VCSStreamStatusToString(reason) + "'");
    const VCSStreamStatus status = m_streamStatus;
    if ((status & reason) != 0)
    {
        KIV_DEBUG(logTag() + "State " + VCSStreamStatusToString(reason) + " is added again.");
        return;
    }
    m_streamStatus = static_cast<VCSStreamStatus>(status | reason);
}

// Clears one reason and keeps the other: CLIENT_HIDDEN_AND_SLOW without CLIENT_SLOW is
// CLIENT_HIDDEN. It does not start the stream, so callers must test for STREAM_ACTIVE afterwards
// and call processStartMessage themselves.
void VideoCaptureSession::unpauseVSStream(VCSStreamStatus reason)
{
    if (QoS::g_qosDebugEnabled)
        KIV_DEBUG(logTag() + "Removing pause condition, code = '" + VCSStreamStatusToString(reason) + "'");
    const VCSStreamStatus status = m_streamStatus;
    if ((status & reason) == 0)
    {
        KIV_DEBUG(logTag() + "Can't remove " + VCSStreamStatusToString(reason) + " in state " +
                  VCSStreamStatusToString(status) + ".");
        return;
    }
    m_streamStatus = static_cast<VCSStreamStatus>(status & ~reason);
}

void VideoCaptureSession::reinitializeVideoStream()
{
    KIV_DEBUG(logTag() + "Reinitializing VideoSource for display " + std::to_string(m_displayIndex));
    shutdownVideoCaptureSessionInternal(false);
    // Posted instead of called, so the new set-up runs in a later turn of the loop, with
    // handleSetup's handling of a failure.
    addEvent(new ClientInternalEvent(KivEvent::RC_CPCS_VS_Setup, m_displayIndex));
}

// Fits the quality spec to the display's present size and picks a matching frame rate. True means
// that the spec was changed; a missing or offline display and an unchanged size give false and
// leave it alone.
bool VideoCaptureSession::adjustVideoSourceScreenSizeUpdate()
{
    MacOSDisplayEntry* display = DisplayConfig::g_currentConfig.getDisplayByIdx(m_displayIndex, nullptr);
    if (display == nullptr)
    {
        KivLogger::warning(logTag() + "Can't access display " + std::to_string(m_displayIndex));
        return false;
    }
    if (display->m_state == 2)
    {
        KivLogger::warning(logTag() + "Display " + std::to_string(m_displayIndex) + " is offline");
        return false;
    }
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    if (spec.m_outputWidth == display->width() && spec.m_outputHeight == display->height())
        return false;
    // Start rate and old pixel count are taken before setToServerResolution overwrites the old
    // size in the spec.
    const int startRate = QoS::startFrameRate(spec, m_proxy->isWebClient());
    // Widened before the multiplication, so the product is formed in 64 bits.
    const long long oldPixels = static_cast<long long>(spec.m_outputWidth) * spec.m_outputHeight;
    const long long newPixels = static_cast<long long>(display->width()) * display->height();
    int rate = startRate;
    if (oldPixels < newPixels)
    {
        // Keeps the pixels per second about level: 30 fps at 1920x1080 moved to 3840x2160 gives
        // 7.5, less 0.5 is 7 fps. The subtraction and the cut to int lean towards the lower rate.
        // A display with fewer or equally many pixels, such as a rotated one, gets the start rate.
        rate = static_cast<int>(static_cast<double>(spec.m_frameRate) * oldPixels / newPixels - 0.5);
        KIV_DEBUG(logTag() + "Screen size change, reducing frame rate to " + std::to_string(rate) + " fps");
    }
    else
    {
        KIV_DEBUG(logTag() + "Screen size change, setting framerate to start value " + std::to_string(rate) + " fps");
    }
    spec.setToServerResolution(display);
    // A negative rate is raised to 0 first, since the cast to unsigned would turn it into a huge
    // one. setFrameRate returns the rate it applied, and quality control restarts from that value,
    // not from the requested one.
    const unsigned applied = spec.setFrameRate(m_qosControl.holdToCeiling(static_cast<unsigned>(rate < 0 ? 0 : rate)));
    m_qosControl.resetQoSCalc(static_cast<int>(applied));
    return true;
}

// Ends a pause for slowness and restarts the stream unless the client is hidden as well. The
// result tells whether the client had been slow, not whether the stream runs again.
bool VideoCaptureSession::resumeAfterSlowClient()
{
    const VCSStreamStatus status = m_streamStatus;
    const bool wasSlow = status == CLIENT_SLOW || status == CLIENT_HIDDEN_AND_SLOW;
    if (!wasSlow)
        return false;
    unpauseVSStream(CLIENT_SLOW);
    if (m_streamStatus == STREAM_ACTIVE)
    {
        if (processStartMessage())
            KIV_DEBUG(logTag() + "Restarted video stream");
        else
            KIV_DEBUG(logTag() + "Can't rstart video stream");
    }
    return true;
}

void VideoCaptureSession::processStatsAndHandleQoSChanges(ClientStatMessageEvent* event)
{
    // Done before the report is parsed, so an unreadable report still ends the pause. The result
    // goes on to doQoSChanges, which could no longer learn it from the state.
    const bool wasSlow = resumeAfterSlowClient();
    if (!m_qosControl.parseClientStatMessage(event->m_message, m_vsParamConfigNo, event->m_frameNumber, this))
    {
        // With quality control off a failed parse passes without a log entry.
        if (QoS::g_qosEnabled)
            KivLogger::critical(logTag() + "Problem parsing stats");
        return;
    }
    try
    {
        doQoSChanges(0.0, wasSlow);
    }
    catch (std::exception& e)
    {
        // A report must never end the session's loop.
        KivLogger::error(logTag() + "QoS decision failed: " + e.what());
    }
}

// Asks the source handle to update its source for the given event. False means that no handle is
// bound or that the update failed.
bool VideoCaptureSession::requestVideoSourceRestart(VideoSourceEvent event)
{
    if (m_VideoSourceInterface.isNull())
        return false;
    if (m_VideoSourceInterface->updateVideoSource(event))
    {
        // Fetched after the update, so the log names the source that is bound now.
        VideoSource* source = vsPtr();
        KIV_DEBUG(logTag() + "VideoSource restarted: " + (source != nullptr ? source->id() : std::string()));
        return true;
    }
    KivLogger::error(logTag() + "Error starting VideoSource");
    return false;
}

// Replaces the session's whole quality spec with that of its source, then sets the average bit
// rate anew. Without a source the spec stays as it is.
void VideoCaptureSession::adjustToVideoSource()
{
    VideoSource* source = vsPtr();
    if (source == nullptr)
        return;
    VideoQualitySpec& spec = m_qosControl.m_vqs;
    spec = source->getVQS();
    const long long sourceDefault =
        QoS::defaultAvgBitRate(spec.m_streamSpec).getRate(spec.m_outputWidth, spec.m_outputHeight);
    const long long sessionMinimum =
        QoS::defaultMinBitRate(spec.m_streamSpec).getRate(spec.m_outputWidth, spec.m_outputHeight);
    // The larger value wins: a default of 4,000,000 with a minimum of 5,000,000 gives 5,000,000.
    // Both were computed from the spec just copied, so they fit the source's size and encoding.
    spec.setAvgBitRate(std::max(sourceDefault, sessionMinimum));
}

// Tells whether the client has yet to report a positive decode time. Without a connected source or
// with quality control off the answer is true, and m_startingUp is then left unchanged.
bool VideoCaptureSession::startingUp()
{
    if (!m_connectedToVS || !QoS::g_qosEnabled.get())
        return true;
    const bool starting = m_qosControl.newestDecodeAvg() <= 0.0;
    m_startingUp = starting;
    return starting;
}

// Records the answer and leaves the pause state to the loop. StatRequestStats has its own lock,
// whereas m_streamStatus is changed by the posted event on the session's thread, so do not call
// resumeAfterSlowClient directly from here.
void VideoCaptureSession::markStatsReceived(int requestNumber)
{
    m_qosControl.m_statRequestStats.markStatsReceived(requestNumber);
    // The answer a slow-paused stream waits for: no further request is sent
    // while it is paused, so without this the pause would never end. Posted
    // on every answer, since the pause may be decided on this session's
    // thread just after this call.
    addEvent(new ClientInternalEvent(KivEvent::RC_CS_Stats, m_displayIndex));
}

} // namespace kiv
