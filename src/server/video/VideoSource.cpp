/*
 * Runs the thread that produces one display's video and shares its frames among the sessions bound
 * to it. work() sets the pipeline up, fetches frames, passes them to distributeVideoFrame and,
 * when the global interval changes, checks quality and frame rate; a restart request makes the
 * same thread clean up and set up again. m_captureSessionsMutex guards the shared spec, the
 * sessions, the user count and the key-frame bookkeeping, while m_controlMutex orders starts
 * against stops. Sessions that join, pause or fall behind wait in m_awaitingKeyFrame for a start
 * frame. The thread uses the object, so teardown has to end it before destruction.
 */
#include "VideoSource.h"

#include "DisplayConfig.h"
#include "DisplayList.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "StreamVideoSourceH264.h"
#include "ValueContainer.h"
#include "VideoSourceClient.h"

#include <Poco/Thread.h>

#include <algorithm>

#define KIV_CP_FILE 140

namespace kiv {

namespace {

constexpr unsigned long long VS = KIV_COMP_VS;

// Numbers sources in creation order; taken under the new source's control mutex.
std::atomic<int> sVsId{0};

bool debugOn()
{
    return KivLogger::debugOn(KivLogger::m_kivPocoLogger);
}

} // namespace

std::atomic<int> g_currentVideoSourceType{0};
std::atomic<uint64_t> VideoSource::m_maxServerFrameRateSet{0};
std::atomic<uint32_t> VideoSource::s_encoderGenerations{0};

ConfigBoolValue VideoSource::m_iIntraRefresh("Server.Video.IntraRefresh", false, 6, VS);
ConfigIntValue VideoSource::m_iIFrameRate("Server.Video.IFrameRate", 0, -1, 128, 6, VS);
ConfigBitRateValue VideoSource::m_iBufferSize("Server.Video.BufferSize", "2m", 2, VS);
ConfigIntValue VideoSource::m_videoErrorReCheckInterval("Server.Video.ProtectedContentCheck", 60, 1, 120, 6, VS);
ConfigBoolValue VideoSource::m_bLowLatency("Server.Video.LowLatency.Enabled", true, 6, VS);

// Copies the spec but keeps the display pointer, which the thread reads later; the display must
// not be null and has to live as long as the source.
VideoSource::VideoSource(VideoSourceTypes::VSType type, VideoQualitySpec& spec, KivVideoStreamSpec,
                         MacOSDisplayEntry* display)
    : VideoSourceStats(getGlobalIntervalCount()), KivThread(true), m_type(type), m_display(display),
      m_displayIndex(display->m_displayIdx), m_xOffset(display->xoffset()), m_yOffset(display->yoffset()),
      m_typeName(VideoSourceTypes::toString(type)), m_vqs(spec)
{
    {
        KivScopedLock lock(&m_controlMutex);
        m_vsNumber = std::to_string(sVsId.fetch_add(1));
        setIDString();
    }
    // Uses id(), so the number has to be drawn and the name built before this call.
    DisplayConfig::registerDisplay(m_display, id(), false);
    // Starts the settling period: allowedVQSChange() refuses until enough intervals have passed
    // since this one.
    m_lastSetupInterval = getGlobalIntervalCount();
    m_displayCount = DisplayConfig::getDisplayCount();
    // The exchange stores the new type and returns the last one in a single step, so a change of
    // type is logged as information and a repetition only for debugging.
    if (static_cast<int>(type) != g_currentVideoSourceType.exchange(static_cast<int>(type)))
        KivLogger::information(id() + ": New " + m_typeName + " VideoSource created, display " +
                               std::to_string(m_displayIndex));
    else
        KIV_COMP_DEBUG(VS, id() + ": New VideoSource created, display " + std::to_string(m_displayIndex));
}

// A thread that is still active gets a full teardown; one that stopped by itself only needs its
// join. Both happen before the display is unregistered.
VideoSource::~VideoSource()
{
    KIV_COMP_DEBUG(VS, id() + ": ~VideoSource()");
    if ((state() & THREAD_ACTIVE_MASK) != 0)
    {
        KivLogger::warning(id() + ": Attempting to destroy a " + m_typeName + " VideoSource without teardown (" +
                           threadNumber() + ")");
        teardown();
    }
    else if (started() && state() != THREAD_JOINED)
    {
        joinThread(-1, false);
    }
    DisplayConfig::unregisterDisplay(m_display, id(), false);
    KIV_COMP_DEBUG(VS, id() + ": Deleted");
}

// Source 3, started once and with two users, is named "VS:3.1/2". The name has its own mutex,
// taken last, so id() can be called for a log line with the session lock held. Once the source is
// shared, callers hold that session lock, because m_users is read here.
void VideoSource::setIDString()
{
    KivScopedLock lock(&m_idMutex);
    m_vsId = "VS:" + m_vsNumber + "." + std::to_string(m_startCount.load()) + "/" + std::to_string(m_users);
}

std::string VideoSource::id()
{
    KivScopedLock lock(&m_idMutex);
    return m_vsId;
}

std::string VideoSource::vsIdAndState(bool withSpec)
{
    const VideoQualitySpec spec = getVQS();
    std::string text = id() + " " + m_typeName + ", (" + spec.m_streamSpec.toString(false) + "), used by " +
                       std::to_string(users()) + ", display " + std::to_string(m_displayIndex);
    if (withSpec)
        text += " " + spec.toString();
    return text;
}

// Hands out a copy, so a caller can judge several fields that belong together. Two calls may
// return different specs, which is why longer decisions keep one copy.
VideoQualitySpec VideoSource::getVQS()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return m_vqs;
}

std::pair<int, int> VideoSource::serverSize()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return {m_vqs.m_serverWidth, m_vqs.m_serverHeight};
}

int VideoSource::users()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return m_users;
}

void VideoSource::configureInstance()
{
    m_iIntraRefresh.registerValue(2, false, true, nullptr);
    m_iIFrameRate.registerValue(2, false, true, nullptr);
    m_iBufferSize.registerValue(2, false, true, nullptr);
    m_videoErrorReCheckInterval.registerValue(2, false, false, nullptr);
    if (m_iIntraRefresh.get())
        KivLogger::notice("IntraRefresh enabled");
    if (m_iIFrameRate.get() != 0)
        KivLogger::notice("IDR-rate changed to " + std::to_string(m_iIFrameRate.get()));
    if (m_iBufferSize.get() != m_iBufferSize.m_default.load())
        KivLogger::notice("Video evaluation buffer changed to '" + m_iBufferSize.configValue() + "'");
}

// Walks the format list up to its end entry, whose bits are 0, and appends what the encoder
// supports. The list is not cleared first, and true does not mean that something was added.
bool VideoSource::getSupportedEncodings(std::list<KivVideoStreamSpecDescription>& list, DisplayEntry* display)
{
    if (display == nullptr)
        return false;
    for (int i = 0; gEncodingFormatList[i].spec.bits != 0; ++i)
    {
        if (StreamVideoSourceH264::supportsEncoding(gEncodingFormatList[i].spec, display->m_displayIdx))
            list.push_back(gEncodingFormatList[i]);
    }
    return true;
}

bool VideoSource::doLogAdapters()
{
    return true;
}

int VideoSource::frameTimeMS()
{
    // safeFrameRate() keeps the divisor at 1 or more. Whole numbers are divided: 60 fps give 16 ms
    // and 30 fps give 33 ms.
    return static_cast<int>(1000 / getVQS().safeFrameRate() + 0.5);
}

unsigned int VideoSource::getMaxSvrFrameRate(bool)
{
    return QoS::maxFrameRate(getVQS().m_streamSpec);
}

// Drops the value: getMaxSvrFrameRate() here answers from the limits of the stream spec, not from
// a stored figure.
void VideoSource::setMaxSvrFrameRate(unsigned int) {}

unsigned int VideoSource::getImplementedMaxFrameRate()
{
    return getMaxSvrFrameRate(true);
}

unsigned int VideoSource::encoderFrameRate()
{
    return getVQS().safeFrameRate();
}

// A ceiling of 0 means that the session set none and is skipped: 0, 30 and 24 give 24. The result
// is 0 when no session has one.
unsigned int VideoSource::lowestSessionCeiling()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    unsigned int lowest = 0;
    for (VideoSourceClient* session : m_captureSessions)
    {
        const unsigned int ceiling = session->frameRateCeiling();
        if (ceiling != 0 && (lowest == 0 || ceiling < lowest))
            lowest = ceiling;
    }
    return lowest;
}

// Tells each session whether the stream's rate is held by a ceiling that another session chose.
// m_toldRateChosenElsewhere remembers the last answer, so only a change is sent.
void VideoSource::tellFrameRateChoices()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    const unsigned int rate = m_vqs.m_frameRate;
    const unsigned int lowest = QoS::minFrameRate(m_vqs.m_streamSpec);
    const unsigned int highest = QoS::maxFrameRate(m_vqs.m_streamSpec);
    // Ceilings are kept to only by the multi-user control.
    const bool shared = m_users >= 2 && QoS::g_qosEnabled.get();
    for (VideoSourceClient* session : m_captureSessions)
    {
        unsigned int chosen = 0;
        for (VideoSourceClient* other : m_captureSessions)
        {
            const unsigned int ceiling = other != session ? other->frameRateCeiling() : 0;
            if (ceiling != 0 && (chosen == 0 || ceiling < chosen))
                chosen = ceiling;
        }
        const unsigned int own = session->frameRateCeiling();
        // With limits of 5 and 60, a session without a ceiling, and another that chose 30, the
        // first gets a limit of 30. It is told once the stream runs at exactly 30. A later drop to
        // 20 keeps the message, a rise to 31 takes it back. The session that chose 30 sees no
        // ceiling but its own and is told nothing.
        const unsigned int limit = std::min(std::max(chosen, lowest), highest);
        // Creates the entry as false for a session seen for the first time; removeCaptureSession
        // erases it.
        bool& told = m_toldRateChosenElsewhere[session];
        // The choice holds the stream once the stream runs at it, and while
        // nothing raises it past it: a page that falls behind may hold the
        // stream lower meanwhile.
        const bool held = shared && chosen != 0 && limit < highest && (told ? rate <= limit : rate == limit) &&
                          (own == 0 || own > chosen);
        // For a paused session the remembered answer stays false, so the message follows at a
        // check after the pause. Taking a message back is not held up by a pause.
        if (held == told || (held && session->getVideoPaused()))
            continue;
        told = held;
        KIV_COMP_DEBUG(VS, id() + ": " + session->id() +
                               (held ? " told that another viewer chose " + std::to_string(rate) + " fps"
                                     : " told that another viewer's frame rate no longer holds"));
        session->addCaptureSessionWarning(kFrameRateChosenByOtherViewer, held, m_displayIndex, std::string());
    }
}

bool VideoSource::heRequiresExternalRestart(VideoSourceEvent event)
{
    switch (static_cast<int>(event))
    {
    case VSE_CAPTURE_CURSOR_CHANGE:
        return m_restartOnCursorChange;
    case VSE_SCREEN_SIZE_CHANGE:
        return m_restartOnSizeChange;
    case VSE_SCREEN_POSITION_CHANGE:
        return m_restartOnPositionChange;
    case VSE_GENERATE_IDFRAME:
        return m_restartOnIdFrame;
    case VSE_RESET_STREAM:
        return m_restartOnStreamReset;
    // An event without a flag of its own is answered with a restart.
    default:
        KIV_COMP_DEBUG(VS, "Restart request for other reasons, " + vseToString(event));
        return true;
    }
}

bool VideoSource::checkScreenSizeChanged()
{
    const VideoQualitySpec spec = getVQS();
    return spec.m_serverWidth != m_display->width() || spec.m_serverHeight != m_display->height();
}

bool VideoSource::checkScreenPositionChanged()
{
    return m_xOffset != m_display->xoffset() || m_yOffset != m_display->yoffset();
}

// Size and position are compared with the display as it is now. Events that cannot be checked
// count as active, so they are not lost.
bool VideoSource::heEventActive(VideoSourceEvent event, long long tick)
{
    switch (static_cast<int>(event))
    {
    case VSE_SCREEN_SIZE_CHANGE:
        return checkScreenSizeChanged();
    case VSE_SCREEN_POSITION_CHANGE:
        return checkScreenPositionChanged();
    case VSE_GENERATE_IDFRAME:
        return tick < m_startTick.load();
    case VSE_RESET_STREAM:
        KIV_COMP_DEBUG(VS, id() + ": Can't check event " + vseToString(event));
        return true;
    default:
        KivLogger::error(id() + ": Can't check event " + vseToString(event));
        return true;
    }
}

// Only raises the flag. The restart happens on the source's own thread, when work() next looks at
// it, and the caller does not wait for it.
bool VideoSource::sendRestartRequest()
{
    KIV_COMP_DEBUG(VS, id() + ": Requesting VS restart");
    m_restartRequested = true;
    return true;
}

bool VideoSource::setup()
{
    const VideoQualitySpec spec = getVQS();
    KIV_COMP_DEBUG(VS, "Bitrate: " + std::to_string(spec.m_avgBitRate) + " (avg), " +
                           std::to_string(spec.m_peakBitRate) + " (peak)");
    const bool result = doSetup();
    if (result)
    {
        // The key-frame flags change together under this lock, so a session that joins meanwhile
        // either sees the key frame as due or has its request covered by it. After a failed setup
        // nothing is changed here, and work() cleans up.
        KivScopedLock lock(&m_captureSessionsMutex);
        // A new encoder begins with a key frame; it serves what was asked.
        m_keyFrameDue = true;
        m_keyFrameRequested = false;
        m_setupDone = true;
        ++m_setupCount;
    }
    return result;
}

bool VideoSource::cleanup()
{
    doCleanup();
    m_setupDone = false;
    return true;
}

// Holds the control lock for the whole start, so a teardown can mark its stop only before or after
// it. A source that already runs counts as a success; one whose thread ended but was not joined is
// refused.
bool VideoSource::play()
{
    KivScopedLock lock(&m_controlMutex);
    KIV_COMP_TRACE(VS, id() + ": Play VideoSource (" + m_typeName + ")");
    if ((state() & THREAD_ACTIVE_MASK) != 0)
    {
        KivLogger::error(id() + ": Attempted to start a VideoSource that is already running (" + threadNumber() + ")");
        return true;
    }
    if (started() && state() != THREAD_JOINED)
    {
        // A stopped thread not yet joined belongs to the teardown, which
        // joins it without the control lock.
        KIV_COMP_DEBUG(VS, id() + ": VideoSource (" + m_typeName + ") stopped, thread not joined");
        return false;
    }
    KIV_COMP_TRACE(VS, id() + ": Starting thread");
    // Waits for work() to open m_startGate. Running out of time is only logged; the state test
    // that follows decides, so a slow setup with an active thread still counts as started.
    if (!startThread(750))
        KIV_COMP_DEBUG(VS, id() + ": VideoSource is not starting in time");
    if ((state() & THREAD_ACTIVE_MASK) != 0)
    {
        ++m_startCount;
        {
            // The name includes m_users, which this lock guards.
            KivScopedLock lock(&m_captureSessionsMutex);
            setIDString();
        }
        KIV_COMP_DEBUG(VS, id() + ": Started VideoSource (" + m_typeName + ")");
        return true;
    }
    KivLogger::error(id() + ": Failed to setup VideoSource (" + m_typeName + ")");
    postToSessions(KivEvent::VS_ErrorNotStarting);
    return false;
}

// Stops in stages: mark the stop, end the pipeline, try up to six joins of limited length, and at
// last wait without a limit. When it returns, no thread uses the object any more.
bool VideoSource::teardown()
{
    {
        // The stop is marked under the control lock, so that a start that
        // comes later finds the source stopping; the joins below run without
        // it.
        KivScopedLock lock(&m_controlMutex);
        KIV_COMP_DEBUG(VS, id() + ": Started teardown of " + m_typeName + " VideoSource (" + threadNumber() + ")");
        KivThread::prepareStopThread();
    }
    // A subclass ends its pipeline here (a scraper joins its threads).
    prepareStopThread();
    if ((state() & THREAD_ACTIVE_MASK) == 0)
        KIV_COMP_DEBUG(VS, id() + ": " + m_typeName + " VideoSource is stopped (" + threadNumber() + ")");
    // Five frame times per attempt: 5 * 16 = 80 ms at 60 fps, 5 * 33 = 165 ms at 30 fps.
    const int wait = 5 * static_cast<int>(1000 / getVQS().safeFrameRate() + 0.5);
    // A source that was never started counts as joined, so teardown passes straight through for
    // it.
    auto joined = [this]() { return !started() || state() == THREAD_JOINED; };
    for (int attempt = 0; attempt < 3 && !joined(); ++attempt)
    {
        if (stopAndJoinThread(wait, false))
            break;
    }
    if (!joined())
    {
        KIV_COMP_DEBUG(VS, id() + ": Couldn't join thread");
        for (int attempt = 0; attempt < 3 && !joined(); ++attempt)
        {
            if (stopAndJoinThread(wait, false))
                break;
        }
    }
    // The object is deleted after teardown: it must not outlive its thread,
    // so a thread that is still running is waited for.
    if (!joined())
    {
        KivLogger::warning(id() + ": Waiting for the VideoSource thread to end (" + threadNumber() + ")");
        prepareStopThread();
        joinThread(-1, false);
    }
    m_setupDone = false;
    KIV_COMP_DEBUG(VS, id() + ": Finished teardown of " + m_typeName + " VideoSource");
    return true;
}

// Calls the sessions with the lock held, which keeps a session from being removed while its event
// is delivered.
void VideoSource::postToSessions(KivEvent::KivEventType type)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    for (VideoSourceClient* session : m_captureSessions)
        session->addCaptureSessionVideoEvent(type);
}

// The caller holds m_captureSessionsMutex. True in the map means that a key frame was asked for on
// the session's behalf; false means that it waits without asking, because it is paused or its
// queue is still full. While a key frame is already due, no second one is requested.
void VideoSource::awaitKeyFrameLocked(VideoSourceClient* session, bool request)
{
    m_awaitingKeyFrame[session] = request;
    if (request && !m_keyFrameDue)
        m_keyFrameRequested = true;
}

// Spec and number are taken under the lock that updateVSCaptureQualityData changes them under. If
// the counter stands at 7 when the output changes, the first valid generation becomes 8; the next
// encoder draws 8 or, if another source was quicker, 9, and has the new spec. An encoder that drew
// 7 had the old one and is filtered out.
VideoQualitySpec VideoSource::specForNewEncoder(uint32_t& generation)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    generation = ++s_encoderGenerations;
    m_latestGeneration = generation;
    return m_vqs;
}

uint32_t VideoSource::firstValidGeneration()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return m_firstValidGeneration;
}

// Moves a request from asked to due in one locked step, so that it is acted on once.
// distributeVideoFrame clears the due flag when the newest encoder's start frame arrives, or asks
// again if an ordinary frame comes instead.
bool VideoSource::takeKeyFrameRequest()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    if (!m_keyFrameRequested.exchange(false))
        return false;
    m_keyFrameDue = true;
    return true;
}

bool VideoSource::keyFrameOutstanding()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return m_keyFrameDue || m_keyFrameRequested;
}

// Makes a bound session skip ahead to a key frame. A paused one is noted as waiting without a
// request; a session that is not bound gets false.
bool VideoSource::resyncAtKeyFrame(VideoSourceClient* session)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    if (std::find(m_captureSessions.begin(), m_captureSessions.end(), session) == m_captureSessions.end())
        return false;
    awaitKeyFrameLocked(session, !session->getVideoPaused());
    return true;
}

// Counts paused sessions too, once distributeVideoFrame has put them into the same map.
int VideoSource::sessionsAwaitingKeyFrame()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return static_cast<int>(m_awaitingKeyFrame.size());
}

// The outer loop runs once per setup and the inner one once per frame. Leaving the inner loop ends
// the thread unless a restart was requested; a changed screen size or an invalid frame therefore
// stops the source for good.
void VideoSource::work()
{
    const unsigned int startRate = getVQS().safeFrameRate();
    // Holds two seconds of frame intervals at the starting rate: 60 entries at 30 fps.
    ValueContainer<long long> intervals(static_cast<int>(2 * startRate));
    m_framesDistributed = 0;
    bool ended = false;
    bool screenChanged = false;
    bool invalidFrame = false;
    // The restart only made a key frame: the stream's parameters stay, and
    // so do the quality controls' settling periods.
    bool keyFrameRestart = false;
    while (!ended)
    {
        KIV_CHECKPOINT(this);
        if (m_restartRequested)
            KIV_COMP_DEBUG(VS, id() + ": VideoSource (" + m_typeName + ") restarting");
        else
            KIV_COMP_DEBUG(VS, id() + ": VideoSource  (" + m_typeName + ") started");
        if (m_setupDone)
        {
            KivLogger::error(id() + ": Error - VideoSource is already setup");
        }
        else if (!setup())
        {
            KIV_COMP_DEBUG(VS, id() + ": Failed to configure, shutting down");
            // State and cleanup come before the gate opens, so that play() judges the final state
            // when it wakes.
            m_state = THREAD_STOP_REQUESTED;
            doCleanup();
            m_setupDone = false;
            m_startGate.set();
            return;
        }
        m_intervalCount = getGlobalIntervalCount();
        // After a restart nobody waits at the gate any more. The flag is cleared only after this
        // test, which needs it to tell a first start from a restart.
        if (!m_restartRequested)
            m_startGate.set();
        m_restartRequested = false;
        KIV_COMP_DEBUG(VS, id() + ": Setup completed");
        if (!keyFrameRestart)
        {
            m_lastSetupInterval = getGlobalIntervalCount();
            m_muQoSGoodIntervals = 0;
            m_muQoSBadIntervals = 0;
        }
        keyFrameRestart = false;
        // A new encoder's start-up is not judged as silence.
        m_lastFrameTick = 0;
        rollOverInterval();
        unsigned int maxServerFrameRate = getMaxSvrFrameRate(false);
        int slowCount = 1;
        // Starting as already warned keeps the slow-capture count from growing for this source
        // type.
        bool warned = m_type == VideoSourceTypes::OSXQuartzVideoSource;
        // Makes the first rate check after a setup throw away the intervals collected so far,
        // since they include the pause of the setup itself.
        bool ringResetPending = true;
        screenChanged = false;
        invalidFrame = false;
        uint64_t lastTick = 0;

        while ((state() & THREAD_ACTIVE_MASK) != 0)
        {
            KIV_CHECKPOINT(this);
            if (m_restartRequested)
                break;
            // Without sessions no frame is fetched; the loop only looks again every 50 ms.
            // Clearing the tick keeps this idle time from being reported as a silent encoder.
            if (activeConnectedClients() == 0)
            {
                m_lastFrameTick = 0;
                sleepMS(50);
                continue;
            }
            const uint64_t tick = getTickCount();
            // Measures from one pass to the next, so the wait inside getNextVideoFrame is part of
            // the interval. The first pass has nothing to compare with.
            if (lastTick > 0)
                intervals.addValue(static_cast<long long>(tick - lastTick));
            const VideoQualitySpec spec = getVQS();
            // Acts only while the number of displays is the one seen at construction; during other
            // changes of the display setup a size mismatch is left alone here.
            if ((spec.m_serverWidth != m_display->width() || spec.m_serverHeight != m_display->height()) &&
                DisplayConfig::getDisplayCount() == m_displayCount)
            {
                KivLogger::information(id() + ": Screen resolution changed: " + std::to_string(spec.m_serverWidth) +
                                       "x" + std::to_string(spec.m_serverHeight) + " -> " +
                                       std::to_string(m_display->width()) + "x" + std::to_string(m_display->height()));
                screenChanged = true;
                break;
            }
            KIV_CHECKPOINT(this);
            // The order matters: takeKeyFrameRequest uses the request up, so it runs only once
            // keyFrameRequestAllowed has agreed. Until then the request stays pending and is tried
            // at each pass.
            if (m_keyFrameRequested && keyFrameRequestAllowed() && takeKeyFrameRequest())
            {
                KIV_COMP_DEBUG(VS, id() + ": Key frame requested");
                forceKeyFrame();
                // forceKeyFrame may have asked for a restart to get its key frame. Remembering
                // that keeps the counters of the quality control through the next setup.
                if (m_restartRequested)
                {
                    keyFrameRestart = true;
                    break;
                }
            }
            Poco::AutoPtr<VideoFrame> frame = getNextVideoFrame();
            KIV_CHECKPOINT(this);
            // An empty frame is normal while the source stops or restarts, so that case is tested
            // below before the frame's status is taken as a size change or an error.
            if (!frame.isNull() && frame->hasData())
            {
                frameTaken(frame->m_captureTick);
                ++m_framesDistributed;
                distributeVideoFrame(frame);
                const uint64_t interval = getGlobalIntervalCount();
                if (m_intervalCount != interval)
                {
                    m_intervalCount = interval;
                    if (users() >= 2 && QoS::g_qosEnabled.get())
                        applyMultiUserQoS();
                    // Runs after the multi-user control, so that the sessions hear about the rate
                    // it has just set.
                    tellFrameRateChoices();
                    serverFrameRateCheck(interval, maxServerFrameRate, ringResetPending, intervals);
                    // With a restart pending this is left to the outer loop, which rolls over
                    // after the new setup.
                    if (!m_restartRequested)
                        rollOverInterval();
                }
                // Four frame times, 4 * 33 = 132 ms at 30 fps. The count has to pass 10 without an
                // interval inside the limit between, as that resets it. The message goes out once
                // per setup, because warned then stays set.
                const long long limit = 4 * static_cast<long long>(1000 / getVQS().safeFrameRate());
                if (intervals.getCount() > 0 && intervals.getValue(0) > limit)
                {
                    if (!warned)
                        ++slowCount;
                    if (slowCount > 10)
                    {
                        KivLogger::warning(id() + ": Capture is taking very long, please check setup");
                        warned = true;
                        distributeErrorMessage(19);
                        slowCount = 0;
                    }
                }
                else
                {
                    slowCount = 0;
                }
            }
            else if ((state() & (THREAD_STOPPING_MASK)) != 0 || m_restartRequested)
            {
                // The loop head decides.
            }
            else if (!frame.isNull() && frame->m_status == VideoFrame::FS_SIZE_CHANGED)
            {
                KivLogger::notice(id() + ": Detected screen size change (frame #" + std::to_string(m_frameCounter) +
                                  ")");
                screenChanged = true;
                break;
            }
            else
            {
                KivLogger::error(id() + ": Invalid frame from scraper/encoder (frame #" +
                                 std::to_string(m_frameCounter) + ")");
                invalidFrame = true;
                break;
            }
            lastTick = tick;
        }

        // A locked source ends instead of restarting, and so does one that was told to stop while
        // a restart was pending.
        if (!m_restartRequested || (state() & THREAD_ACTIVE_MASK) == 0 || m_locked)
        {
            ended = true;
        }
        else
        {
            KIV_COMP_DEBUG(VS, id() + ": VideoSource now restarting");
            doCleanup();
            // Without this the next pass would take the pipeline for one that is still set up and
            // skip setup().
            m_setupDone = false;
        }
    }

    m_state = THREAD_STOP_REQUESTED;
    {
        KivScopedLock lock(&m_captureSessionsMutex);
        for (VideoSourceClient* session : m_captureSessions)
            session->flushVideoFrameQueue();
    }
    // A changed screen size is an ordinary end of the source and is not reported as an error.
    if (invalidFrame && !screenChanged)
    {
        KIV_COMP_DEBUG(VS, id() + ": VideoSource stopped, reporting error to clients");
        // Without the display server the screen is gone, not the source broken.
        postToSessions(DisplayList::connectionLost() ? KivEvent::VS_ScreenOffline : KivEvent::VS_ErrorCrashed);
    }
    KIV_COMP_DEBUG(VS, id() + ": Frame capture session ended, stopping");
    doCleanup();
    m_setupDone = false;
    KIV_COMP_DEBUG(VS, id() + ": VideoSource stopped");
}

// Sessions and sharing.

int VideoSource::acquire()
{
    // The user count is kept apart from the session list: acquire and release change m_users,
    // while adding and removing sessions changes the list. Both appear under the same lock because
    // the name shows the count.
    KivScopedLock lock(&m_captureSessionsMutex);
    ++m_users;
    setIDString();
    return m_users;
}

int VideoSource::release()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    if (m_users > 0)
        --m_users;
    const std::string oldId = id();
    setIDString();
    KIV_COMP_DEBUG(VS, id() + ": Client removed from VideoSource, " + std::to_string(m_users) +
                           " clients connected (prev. Id: " + oldId + ")");
    if (m_users == 1 && !m_locked)
        KIV_COMP_DEBUG(VS, id() + ": Single client VideoSource");
    return m_users;
}

// Returns the number of starts so far, or 4294967295 if the session is already bound, in which
// case nothing changes.
unsigned int VideoSource::addCaptureSession(VideoSourceClient* session)
{
    {
        KivScopedLock lock(&m_captureSessionsMutex);
        for (VideoSourceClient* bound : m_captureSessions)
        {
            if (bound == session)
                return 4294967295U;
        }
        // Listing the session, setting its first accepted generation and marking it as waiting
        // happen under one lock, so no frame can reach it in between and start its stream in the
        // middle.
        m_captureSessions.push_back(session);
        session->acceptFramesFrom(m_firstValidGeneration, false);
        // The newcomer must start at a key frame; the others' stream and
        // frame rate stay as they are.
        awaitKeyFrameLocked(session, !session->getVideoPaused());
        // A newcomer to a silent encoder waits as the others do, and is told
        // so; the frame that ends the silence clears it with the others.
        if (m_silenceWarned.load() && !session->getVideoPaused())
            session->addCaptureSessionWarning(kEncoderSilentMessage, true, m_displayIndex, std::string());
    }
    KIV_COMP_DEBUG(VS, id() + ": " + session->id() + " added to VideoSource");
    return static_cast<unsigned int>(m_startCount.load());
}

bool VideoSource::removeCaptureSession(VideoSourceClient* session)
{
    // Copied while the session is still bound, so the last log line does not touch it after it has
    // left the list.
    const std::string sessionId = session->id();
    KIV_COMP_DEBUG(VS, id() + ": Removing client " + sessionId + " from VideoSource");
    {
        KivScopedLock lock(&m_captureSessionsMutex);
        bool found = false;
        for (auto it = m_captureSessions.begin(); it != m_captureSessions.end(); ++it)
        {
            if (*it == session)
            {
                m_captureSessions.erase(it);
                found = true;
                break;
            }
        }
        // Both maps are keyed by the session's address. An entry left behind would be taken over
        // by a later session created at the same address.
        m_awaitingKeyFrame.erase(session);
        m_toldRateChosenElsewhere.erase(session);
        if (!found)
            return false;
        // The name shows the count of users, which is guarded here.
        setIDString();
    }
    KIV_COMP_DEBUG(VS, id() + ": Client " + sessionId + " removed from VideoSource");
    return true;
}

int VideoSource::activeConnectedClients()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return static_cast<int>(m_captureSessions.size());
}

// Sorts each session into one of three cases under a single lock: paused, following the stream, or
// waiting for a key frame. Before that it settles which key-frame requests this frame fulfils.
void VideoSource::distributeVideoFrame(Poco::AutoPtr<VideoFrame> frame)
{
    const bool start = frame->isStartFrame();
    const uint32_t generation = frame->m_encoderGeneration;
    KivScopedLock lock(&m_captureSessionsMutex);
    // Generation 0 means untracked and passes this filter.
    if (generation != 0 && generation < m_firstValidGeneration)
        return; // an encoder of the previous output size or stream spec
    if (start)
    {
        // This one serves every waiting session; an encoder that is being
        // replaced still delivers until its successor does, and its key
        // frames serve too, but the successor's is still on its way.
        m_keyFrameRequested = false;
        // If generation 5 is being replaced by 6, a start frame of 5 serves the waiting sessions
        // but leaves the flag set until the one from 6 arrives.
        if (generation == m_latestGeneration)
            m_keyFrameDue = false;
    }
    else if (generation == m_latestGeneration && m_keyFrameDue)
    {
        // The key frame counted on did not come: ask again for those waiting.
        m_keyFrameDue = false;
        // Only sessions that had asked bring about a new request; paused ones and those with a
        // full queue do not cost the others a key frame.
        for (const auto& waiting : m_awaitingKeyFrame)
        {
            if (waiting.second)
                m_keyFrameRequested = true;
        }
    }
    // Until the change is applied the frames made with the old parameters are
    // held back, except where the old encoder goes on after a restart: its
    // frames follow on from each other, and those of a new output are
    // dropped by their generation.
    if (m_vqsChangePending && !newOutputNeedsNewEncoder())
    {
        // While the change is pending, ordinary frames are dropped and only start frames are
        // passed on, as references. Paused sessions stay in the waiting map, since they still need
        // a fresh start after their pause.
        if (start)
        {
            // Every session now holds this as the reference its sender puts
            // first, a waiting one included.
            for (VideoSourceClient* session : m_captureSessions)
            {
                session->addSPSFrame(frame);
                if (!session->getVideoPaused())
                    m_awaitingKeyFrame.erase(session);
            }
        }
        else if (debugOn())
        {
            KIV_COMP_DEBUG(VS, id() + ": Ignoring frame " + frame->toString());
        }
        return;
    }
    resetFrameCounts();
    for (VideoSourceClient* session : m_captureSessions)
    {
        const auto waiting = m_awaitingKeyFrame.find(session);
        if (session->getVideoPaused())
        {
            // Keeps the newest start frame with the paused session, although no picture is queued
            // for it.
            if (start)
                session->addSPSFrame(frame);
            // After the pause it needs a picture that depends on nothing before.
            m_awaitingKeyFrame[session] = false;
        }
        else if (waiting == m_awaitingKeyFrame.end())
        {
            // A key frame made for another session leaves this one's queue
            // alone. A frame its full queue refuses would leave a hole the
            // frames after it refer across: it skips to a key frame, asked
            // for once its queue has drained.
            if (!session->addVideoFrame(frame, 0, this, false) && session->connectedToClient())
            {
                KIV_COMP_DEBUG(VS, id() + ": " + session->id() + " fell behind, waiting for a key frame");
                // Noted as waiting without a request, because its queue is still full. If frame 50
                // is refused, the frames after it are skipped; the first ordinary frame that finds
                // the queue drained turns the entry to true and asks for a key frame, and the next
                // start frame lets the session back in.
                awaitKeyFrameLocked(session, false);
            }
        }
        else if (start)
        {
            m_awaitingKeyFrame.erase(waiting);
            session->addVideoFrame(frame, 0, this, true);
        }
        else if (!waiting->second && session->sendQueueDrained())
        {
            awaitKeyFrameLocked(session, true);
        }
    }
}

void VideoSource::distributeErrorMessage(int userMessageCode)
{
    distributeWarning(userMessageCode, true);
}

void VideoSource::distributeWarning(int userMessageCode, bool set)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    for (VideoSourceClient* session : m_captureSessions)
    {
        // A clear reaches a paused session too: it may have been warned
        // before its pause.
        if (!set || !session->getVideoPaused())
            session->addCaptureSessionWarning(userMessageCode, set, m_displayIndex, std::string());
    }
}

// Returns true only for the call that gives the warning. Other source types, a pending change of
// parameters and an unfinished setup are not judged, because a gap in the frames means nothing
// there.
bool VideoSource::warnIfEncoderSilent(uint64_t now)
{
    if (m_type != VideoSourceTypes::StreamVideoSource || m_vqsChangePending || !m_setupDone)
        return false;
    // Under the lock the source's thread clears under, so that a frame that
    // comes meanwhile clears after this warning, never before it.
    std::lock_guard<std::mutex> lock(m_silenceMutex);
    const uint64_t last = m_lastFrameTick.load();
    // A tick of 0 stands for a fresh setup or an idle source and is not measured. Counting the
    // sessions takes the session lock inside m_silenceMutex; frameTaken uses the same order, and
    // addCaptureSession reads only the atomic flag, so the two locks are never taken the other way
    // round.
    if (m_silenceWarned || last == 0 || now <= last + kEncoderSilentMS || activeConnectedClients() == 0)
        return false;
    m_silenceWarned = true;
    KivLogger::warning(id() + ": No frame from the encoder for " + std::to_string(now - last) + " ms");
    distributeWarning(kEncoderSilentMessage, true);
    return true;
}

void VideoSource::frameTaken(int64_t captureTick)
{
    // Stored before the flag is looked at, so a check that starts afterwards already finds the new
    // tick. A frame without a positive capture tick counts as taken now.
    m_lastFrameTick = captureTick > 0 ? static_cast<uint64_t>(captureTick) : getTickCount();
    // The usual case, decided without the lock. The flag is tested again under the lock, so that
    // the warning is cleared once.
    if (!m_silenceWarned.load())
        return;
    std::lock_guard<std::mutex> lock(m_silenceMutex);
    if (!m_silenceWarned.exchange(false))
        return;
    KivLogger::information(id() + ": Frames from the encoder again");
    distributeWarning(kEncoderSilentMessage, false);
}

void VideoSource::distributeEvent(KivEvent::KivEventType type)
{
    postToSessions(type);
}

void VideoSource::cleanFrameQueues()
{
    KivScopedLock lock(&m_captureSessionsMutex);
    for (VideoSourceClient* session : m_captureSessions)
        session->flushVideoFrameQueue();
}

// Returns false for a spec that changes nothing. True means that the shared spec was replaced;
// getting it to the running encoder is left to the caller.
bool VideoSource::updateVSCaptureQualityData(VideoQualitySpec& spec)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    if (spec.isIdentical(m_vqs))
        return false;
    KIV_COMP_DEBUG(VS, id() + ": VS parameter change: old spec " + m_vqs.toString() + ", new " + spec.toString());
    // Only the output size and the stream spec count as new output. A changed frame rate, quality
    // or bit rate leaves the frames of running encoders valid.
    const bool newOutput = spec.m_outputWidth != m_vqs.m_outputWidth || spec.m_outputHeight != m_vqs.m_outputHeight ||
                           !(spec.m_streamSpec == m_vqs.m_streamSpec);
    m_vqs = spec;
    if (newOutput && newOutputNeedsNewEncoder())
    {
        // The caller announces the new output next: what the running
        // encoders made, queued or not, must not follow that announcement.
        m_firstValidGeneration = s_encoderGenerations.load() + 1;
        for (VideoSourceClient* session : m_captureSessions)
            session->acceptFramesFrom(m_firstValidGeneration, true);
        KIV_COMP_DEBUG(VS, id() + ": New output, frames of encoders before generation " +
                               std::to_string(m_firstValidGeneration) + " dropped");
    }
    return true;
}

bool VideoSource::allowedVQSChange()
{
    // With the last setup at interval 100 and a stable interval of 5, changes are allowed from
    // interval 106 on.
    return m_lastSetupInterval.load() + static_cast<uint64_t>(QoS::g_qosVideoSourceStableInterval.get()) <
           getGlobalIntervalCount();
}

// Compares the rate the source really delivers with the rate its encoder was set up for, and
// requests a restart where another rate would fit better. It runs on the source's thread and does
// no more than raise the flag; work() carries the restart out.
void VideoSource::serverFrameRateCheck(uint64_t interval, unsigned int& maxServerFrameRate, bool& ringResetPending,
                                       ValueContainer<long long>& intervals)
{
    if (ringResetPending)
    {
        // A new ring of the same capacity is empty, so this call ends at the count test below and
        // measuring starts afresh.
        intervals = ValueContainer<long long>(intervals.getCapacity());
        ringResetPending = false;
        m_encoderRateKeptIntervals = 0;
    }
    const VideoQualitySpec spec = getVQS();
    // A second of frames at least, and as many as the ring holds at the
    // encoder's rate: the ring was sized for the rate at the start.
    const unsigned int encoderRate = getImplementedMaxFrameRate();
    // A ring made at 30 fps holds 60 intervals, so min(60, 90) = 60 are needed. If the encoder
    // runs at only 10 fps, 30 are enough.
    const int needed = std::min(intervals.getCapacity(), static_cast<int>(3 * std::max(1u, encoderRate)));
    if (intervals.getCount() < std::max(1, needed))
        return;
    const double average = intervals.getAvgDbl(-1, false);
    if (average <= 0.0)
        return;
    // The fraction is cut off: an average of 33.4 ms gives 29, not 30. For that reason a rate one
    // below the encoder's still counts as delivered further down.
    const auto measured = static_cast<unsigned int>(1000.0 / average);
    // The known maximum is only raised here. Noting the interval also puts off the restarts at the
    // end of this method.
    if (measured > maxServerFrameRate)
    {
        setMaxSvrFrameRate(measured);
        m_maxServerFrameRateSet = interval;
        maxServerFrameRate = measured;
    }
    if (QoS::isLosslessFamily(spec.m_streamSpec))
        return;
    const unsigned int n = getMaxSvrFrameRate(false);
    // A rate learned while the machine was busy is no limit for good: an
    // encoder that delivers its whole rate for a while, below the rate asked,
    // is tried one step higher, and the maximum rises with what it then
    // delivers. A step it could not deliver is not tried again for a while.
    const bool delivering = encoderRate > 0 && measured + 1 >= encoderRate;
    // Reading and clearing in one step has each trial judged once, at the first check with enough
    // intervals after its restart.
    const unsigned int trial = m_encoderTrialRate.exchange(0);
    if (trial != 0 && !delivering)
    {
        m_failedTrialRate = trial;
        m_failedTrialInterval = interval;
    }
    const bool failedLately = m_failedTrialRate != 0 && interval < m_failedTrialInterval + kFailedTrialIntervals;
    // After a failed trial at 24, an encoder rate of 22 or more does not count towards another
    // attempt while the failure is recent; a rate of 20 does. An interval that does not qualify
    // starts the count again.
    if (delivering && spec.m_frameRate > encoderRate && !(failedLately && encoderRate + 2 >= m_failedTrialRate))
        ++m_encoderRateKeptIntervals;
    else
        m_encoderRateKeptIntervals = 0;
    if (m_encoderRateKeptIntervals >= QoS::g_qosMultiUserStableInterval.get())
    {
        // With a factor of 1.1, a rate of 40 gives 44, and 20 gives 22. The step is at least 2 and
        // does not go past the rate asked for.
        const auto stepped = static_cast<unsigned int>(encoderRate * QoS::g_qosFrameRateImprove.get() + 0.5);
        unsigned int next = std::min(spec.m_frameRate, std::max(encoderRate + 2, stepped));
        // Stays just below the rate that failed lately, so the step can still use what lies
        // between.
        if (failedLately && next >= m_failedTrialRate)
            next = m_failedTrialRate - 1;
        m_encoderRateKeptIntervals = 0;
        if (next > encoderRate)
        {
            KIV_COMP_DEBUG(VS, id() + ": (SVR_FR) Restarting to try a higher encoder FR, current encoder FR=" +
                                   std::to_string(encoderRate) + ", delivered " + std::to_string(measured) +
                                   ", trying " + std::to_string(next));
            m_encoderTrialRate = next;
            m_restartRequested = true;
            return;
        }
    }
    // Waits until more than eight intervals have passed since the maximum was last raised, so that
    // a figure still climbing does not cause one restart after another.
    if (n == 0 || !(m_maxServerFrameRateSet.load() + 8 < interval))
        return;
    const unsigned int f = encoderRate;
    // The margins keep small differences from causing restarts: with a maximum of 27 an encoder at
    // 30 is restarted, with 28 it is not. Upwards, the rate asked for has to be at least 2 above
    // the encoder's, and the maximum above it too.
    if (f > n + 2)
    {
        KIV_COMP_DEBUG(VS, id() + ": (SVR_FR) Restarting to reduce encoder FR, current encoder FR=" +
                               std::to_string(f) + ", max server FR=" + std::to_string(n));
        m_restartRequested = true;
    }
    else if (spec.m_frameRate > f + 1 && n > f)
    {
        KIV_COMP_DEBUG(VS, id() + ": (SVR_FR) Restarting to increase encoder FR, current encoder FR=" +
                               std::to_string(f) + ", max server FR=" + std::to_string(n));
        m_restartRequested = true;
    }
}

// Adjusts the one stream that all sessions share by the slowest of them, and returns true when a
// new spec was applied. A page limit or a chosen ceiling is handled first, then the queues decide
// whether the stream may be lowered or raised. Steps wait until the settling period after the last
// setup is over.
bool VideoSource::applyMultiUserQoS()
{
    const VideoQualitySpec spec = getVQS();
    unsigned int minFR = m_minSessionFrameRate;
    if (minFR > QoS::maxFrameRate(spec.m_streamSpec))
        minFR = QoS::maxFrameRate(spec.m_streamSpec);
    else if (minFR < QoS::minFrameRate(spec.m_streamSpec))
        minFR = QoS::minFrameRate(spec.m_streamSpec);
    if (static_cast<int32_t>(minFR) < 0)
        return false;
    const long long minBR = m_minSessionBitRate;
    if (minBR < 0)
        return false;
    const long long backlog = m_maxQueueBacklog;
    const unsigned int fr = spec.m_frameRate;
    const long long br = spec.m_avgBitRate;
    const uint64_t now = getGlobalIntervalCount();
    const uint64_t settle = static_cast<uint64_t>(QoS::g_qosVideoSourceStableInterval.get());
    // A browser page that falls behind offers the rate it can take (its
    // session already waited for two short intervals), and a client that
    // asked for a rate keeps it as its ceiling: the shared stream follows
    // the lowest at once, and raises stop there.
    const unsigned int ceiling = lowestSessionCeiling();
    // The lower of the two wins: a ceiling of 30 and a page that can take 24 give 24. Without a
    // ceiling the page's figure stands alone.
    const unsigned int offered =
        ceiling != 0 ? std::min<unsigned int>(ceiling, m_minPageFrameRate) : m_minPageFrameRate;
    if (offered < kNoPageLimit)
    {
        const unsigned int pageFR = std::max(QoS::minFrameRate(spec.m_streamSpec), offered);
        if (pageFR < fr)
        {
            // Only the settling period is waited for; the count of bad intervals plays no part in
            // this case.
            if (!(m_lastSetupInterval.load() + settle < now))
                return false;
            return lowerForPage(pageFR, fr);
        }
        // The stream is already slow enough, so the limit only caps what a raise further down may
        // aim for.
        minFR = std::min(minFR, pageFR);
    }
    // A backlog larger than the frame rate is more than the stream produces in one second.
    if (backlog > static_cast<long long>(fr))
    {
        m_muQoSGoodIntervals = 0;
        ++m_muQoSBadIntervals;
        // The count has to exceed the hold-down: with a setting of 2, the third bad interval acts.
        // It goes on counting during the settling period, so the step can follow as soon as that
        // is over.
        if (!(m_lastSetupInterval.load() + settle < now) ||
            m_muQoSBadIntervals <= QoS::g_qosMultiUserHoldDownInterval.get())
            return false;
        return lowerMultiUserStream(minFR, minBR, fr, br);
    }
    // The middle range is no reason to lower the stream but stops a raise: the good count starts
    // again while the bad count is kept.
    if (backlog >= 2)
    {
        m_muQoSGoodIntervals = 0;
        return false;
    }
    m_muQoSBadIntervals = 0;
    // An interval is good only if the sessions' minimum lies above the stream in rate or bit rate,
    // and every served session is stable. One that is not sets the count back to 0.
    if ((minFR > fr || minBR > br) && m_stableSessions == m_servedSessions)
        ++m_muQoSGoodIntervals;
    else
        m_muQoSGoodIntervals = 0;
    if (!(m_lastSetupInterval.load() + settle < now) || m_muQoSGoodIntervals < QoS::g_qosMultiUserStableInterval.get())
        return false;
    m_muQoSGoodIntervals = 0;
    return raiseMultiUserStream(minFR, minBR, fr, br);
}

// Acts only if the limited rate is really below the current one. Both counters start again,
// because what they counted belongs to the old rate.
bool VideoSource::lowerForPage(unsigned int pageFR, unsigned int fr)
{
    const unsigned int r = setVQSFrameRate(pageFR);
    if (!(r < fr))
        return false;
    KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Reduced framerate " + std::to_string(fr) + " to " + std::to_string(r) +
                           " for a page that falls behind");
    applyVQSToVS();
    m_muQoSGoodIntervals = 0;
    m_muQoSBadIntervals = 0;
    return true;
}

// Goes down to the sessions' minimum where that is below the stream, and otherwise takes one step
// down by the configured factor or by QoS::getReducedBitRate. Lossless streams have only their
// frame rate to give.
bool VideoSource::lowerMultiUserStream(unsigned int minFR, long long minBR, unsigned int fr, long long br)
{
    VideoQualitySpec spec = getVQS();
    const std::string FR = std::to_string(fr);
    if (QoS::isLosslessFamily(spec.m_streamSpec))
    {
        unsigned int wanted = minFR;
        if (!(minFR < fr))
        {
            // With a factor of 0.9, 30 becomes 27. At 4 the rounding gives 4 again, so one is
            // taken off to make sure that the step goes down.
            wanted = static_cast<unsigned int>(fr * QoS::g_qosFrameRateReduce.get() + 0.5);
            if (wanted == fr)
                --wanted;
        }
        const unsigned int r = setVQSFrameRate(wanted);
        if (!(r < fr))
        {
            KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Couldn't reduce framerate " + FR +
                                   " anymore (lossless encoding), please disconnect client");
            return false;
        }
        KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Reduced framerate " + FR + " -> " + std::to_string(r) +
                               " (lossless encoding)");
    }
    else
    {
        bool reducedByQoS = false;
        bool nothing = false;
        {
            // The branch is chosen by the caller's figures, but the change is made to the shared
            // spec itself, so fields that another thread changed meanwhile are kept.
            KivScopedLock lock(&m_captureSessionsMutex);
            if (minFR < fr)
            {
                m_vqs.setFrameRate(minFR);
                if (minBR < br)
                    m_vqs.setAvgBitRate(minBR);
            }
            else if (minBR < br)
            {
                m_vqs.setAvgBitRate(minBR);
            }
            else
            {
                reducedByQoS = true;
                const long long reduced = QoS::getReducedBitRate(br, m_vqs);
                if (reduced < br)
                    m_vqs.setAvgBitRate(reduced);
                else
                    nothing = true;
            }
            spec = m_vqs;
        }
        const std::string BR = bitrateToString(br, false);
        const std::string FR2 = std::to_string(spec.m_frameRate);
        const std::string BR2 = bitrateToString(spec.m_avgBitRate, false);
        // Compares what was stored, not what was wanted, because setFrameRate holds the rate
        // within its limits.
        const bool frLower = spec.m_frameRate < fr;
        const bool brLower = spec.m_avgBitRate < br;
        if (frLower && brLower)
            KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Reduced bitrate " + BR + " to " + BR2 +
                                   ", adjusted framerate from " + FR + " to " + FR2);
        else if (frLower)
            KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Reduced framerate " + FR + " to " + FR2);
        else if (brLower)
            KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Reduced bitrate " + BR + " to " + BR2);
        else
            KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Couldn't adjust QoS parameter (BR " + BR + "/FR " + FR +
                                   ")  anymore, please disconnect client");
        // Leaves the bad count as it is, so the next bad interval tries again.
        if (reducedByQoS && nothing)
            return false;
    }
    applyVQSToVS();
    m_muQoSBadIntervals = 0;
    return true;
}

// Lossless streams may climb by a step of their own, as long as no ceiling stops them. Other
// streams rise only to the sessions' minimum, which the caller has already capped by page limits
// and ceilings.
bool VideoSource::raiseMultiUserStream(unsigned int minFR, long long minBR, unsigned int fr, long long br)
{
    VideoQualitySpec spec = getVQS();
    const std::string FR = std::to_string(fr);
    if (QoS::isLosslessFamily(spec.m_streamSpec))
    {
        unsigned int wanted = minFR;
        if (!(minFR > fr))
        {
            // With a factor of 1.1, 30 becomes 33. At 4 the rounding gives 4 again, so one is
            // added to make sure that the step goes up.
            wanted = static_cast<unsigned int>(fr * QoS::g_qosFrameRateImprove.get() + 0.5);
            if (wanted == fr)
                ++wanted;
        }
        // Never past the rate a client asked for.
        const unsigned int ceiling = lowestSessionCeiling();
        if (ceiling != 0)
            wanted = std::min(wanted, ceiling);
        // The ceiling may have brought the wanted rate down to the current one or below it. The
        // shared spec is then left alone, as a raise must not lower the stream.
        const unsigned int r = wanted > fr ? setVQSFrameRate(wanted) : fr;
        if (!(r > fr))
        {
            KIV_COMP_DEBUG(VS, id() + "(Mu-QoS): Couldn't improve framerate " + FR + " (lossless encoding)");
            return false;
        }
        KIV_COMP_DEBUG(VS, id() + "(Mu-QoS): Improved framerate " + FR + " to " + std::to_string(r) +
                               " (lossless encoding)");
        applyVQSToVS();
        return true;
    }
    {
        KivScopedLock lock(&m_captureSessionsMutex);
        if (minBR > br)
            m_vqs.setAvgBitRate(minBR);
        if (minFR > fr)
            m_vqs.setFrameRate(minFR);
        spec = m_vqs;
    }
    const std::string BR = bitrateToString(br, false);
    const std::string FR2 = std::to_string(spec.m_frameRate);
    const std::string BR2 = bitrateToString(spec.m_avgBitRate, false);
    const bool frHigher = spec.m_frameRate > fr;
    const bool brHigher = spec.m_avgBitRate > br;
    if (frHigher && brHigher)
        KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Increased bitrate " + BR + " to " + BR2 + ", adjusted framerate from " +
                               FR + " to " + FR2);
    else if (frHigher)
        KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Increased framerate " + FR + " to " + FR2);
    else if (brHigher)
        KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Increased bitrate " + BR + " to " + BR2);
    else
    {
        // Reached when the setters' limits left both values where they were; there is nothing to
        // apply.
        KIV_COMP_DEBUG(VS, id() + ": (Mu-QoS): Couldn't improve QoS parameter (BR " + BR + "/FR " + FR + ")  anymore");
        return false;
    }
    applyVQSToVS();
    return true;
}

// Returns the rate after limiting, which callers compare with the old one to see whether anything
// was gained. Only the shared spec changes here; the callers follow with applyVQSToVS().
unsigned int VideoSource::setVQSFrameRate(unsigned int rate)
{
    KivScopedLock lock(&m_captureSessionsMutex);
    return m_vqs.setFrameRate(rate);
}

} // namespace kiv
