// The audio session's loop (play, stop, warnings, shutdown), its link to the
// shared audio source and the frame intake for its sender.

#include "AudioCaptureSession.h"

#include "AudioCaptureSessionSender.h"
#include "AudioSource.h"
#include "AudioSourceFactory.h"
#include "CSAudioStreamFrameEvent.h"
#include "CSShutdownEvent.h"
#include "CSWarningEvent.h"
#include "CaptureSessionProxy.h"
#include "KivLogger.h"
#include "KivSystemHelpers.h"
#include "KivUserMessage.h"
#include "StreamAudioSource.h"

#include <utility>

// Runs one client's audio as an event loop: play, stop, warning and shutdown events are handled
// one after another in work(), so the link to the shared source changes on that thread while it
// runs. A play attaches the session to the source, whose frames then bypass the loop and go
// through addAudioFrame straight into the sender's queue. The sender thread is started in the
// constructor and refuses frames until addAudioSocket has given it a socket. Shutdown enters
// through the same queue: the loop drops the source link, then raises m_shutdownComplete, which
// the stopping thread polls.
#define KIV_CP_FILE 252

namespace kiv {

AudioCaptureSession::AudioCaptureSession(CaptureSessionProxy* proxy, const std::atomic<bool>* paused)
    : CaptureSession(proxy, false, 0), m_paused(paused)
{
    // Must be set before the sender is created, because the sender's base constructor calls id()
    // on this session.
    m_id = proxy->id() + " (Audio)";
    // Bytes of one sample across all channels: 2 channels of 16 bits give 2 * (16 / 8) = 4.
    const int frameSize = AudioSource::m_channels.get() * (AudioSource::m_bitsPerSample.get() / 8);
    // At 48000 Hz and 4 bytes this is 2.0 * 48000 * 4 = 384000 bytes. A sample width below 8 bits
    // divides to 0, and the fallback of 1 then keeps the limit from becoming 0.
    m_queueLimitBytes = static_cast<std::size_t>(MAX_QUEUED_SECONDS * AudioSource::m_sampleRate.get() *
                                                 (frameSize > 0 ? frameSize : 1));
    KIV_TRACE(logTag() + "Created");
    m_sender = new AudioCaptureSessionSenderThread(this);
    m_sender->startThread(-1);
}

AudioCaptureSession::~AudioCaptureSession()
{
    if (isActiveSession())
    {
        // Reached when the owner deletes the session without a completed shutdown. The attempt
        // below may time out, so the stopThread after this block runs in either case.
        KivLogger::warning(logTag() + "Deleting AudioCaptureSession while still active");
        shutdownAudioCaptureSession();
        KivLogger::warning(logTag() + "Stopped AudioCaptureSession");
    }
    // The loop has ended (or gave up): nothing else touches the source link now.
    KivEventThread::stopThread();
    if (m_audioSource != nullptr)
        disconnectFromAudioSource();
    // Taken out under the lock, stopped (a join) outside it.
    CaptureSessionSender* sender = nullptr;
    {
        KivScopedLock lock(&m_senderMutex);
        std::swap(sender, m_sender);
    }
    if (sender != nullptr)
    {
        static_cast<KivEventThread*>(sender)->stopThread();
        delete sender;
    }
}

bool AudioCaptureSession::isActiveSession() const
{
    return (state() & THREAD_ACTIVE_MASK) != 0;
}

std::string AudioCaptureSession::id()
{
    return m_id;
}

AudioCaptureSessionSenderThread* AudioCaptureSession::audioSender()
{
    // The cast holds because the constructor stores no other sender type. The result is null once
    // the destructor has swapped the sender out.
    return static_cast<AudioCaptureSessionSenderThread*>(m_sender);
}

bool AudioCaptureSession::addAudioSocket(KivWebSocket* socket)
{
    CaptureSession::addSocket(socket);
    return true;
}

void AudioCaptureSession::work()
{
    while ((state() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        BaseEvent* base = takeEvent();
        if (base == nullptr)
            break;
        auto* event = dynamic_cast<BaseInternalEvent*>(base);
        // An event that is no BaseInternalEvent has no type to read; CP_Terminated has no case
        // below, so such an event is logged by the default branch.
        const KivEvent::KivEventType type = event != nullptr ? event->m_type : KivEvent::CP_Terminated;
        switch (type)
        {
        case KivEvent::CP_SVR_WarningUpdate:
            handleWarningUpdate(base);
            break;
        case KivEvent::RC_CS_AS_Play:
            KIV_DEBUG(logTag() + "Client sent audio play, starting ...");
            if (processStartMessage())
                KIV_DEBUG(logTag() + "Started AudioSource");
            else
                KIV_DEBUG(logTag() + "Can't start AudioSource");
            break;
        case KivEvent::RC_CS_AS_Stop:
            KIV_DEBUG(logTag() + "Client sent audio stop, shutting audio down ...");
            processStopMessage();
            KIV_DEBUG(logTag() + "Stopped AudioSource");
            break;
        case KivEvent::CS_ShutdownRequest:
            KIV_TRACE(logTag() + "Shutting down request");
            // Does not leave the loop directly: the event is still released below, and the loop
            // condition decides afterwards.
            requestStopIfActive();
            break;
        default:
            KivLogger::error(logTag() + "Unhandled event in loop " + (event != nullptr ? event->toString() : ""));
            break;
        }
        // The loop owns what takeEvent returned, so every branch must reach this line; a return
        // inside the switch would leak the event.
        base->release();
    }
    KIV_TRACE(logTag() + "Starting clean-up");
    // A client may go without sending a stop, so the link is given up here, still on the loop's
    // thread.
    if (m_audioSource != nullptr)
        disconnectFromAudioSource();
    KIV_TRACE(logTag() + "Done shutting down");
    // Must stay last: the thread in shutdownAudioCaptureSession takes this flag as proof that the
    // source link has been dealt with.
    m_shutdownComplete = true;
}

// An enabled message goes to the client through the proxy, both when set and when cleared. A
// disabled one stays in the server's log, as a warning when set and as debug output when cleared.
void AudioCaptureSession::handleWarningUpdate(BaseEvent* base)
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
        m_proxy->postWarning(event->m_code, event->m_set, -1);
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

// May be called again while linked; it then keeps the present source and returns true.
bool AudioCaptureSession::connectToAudioSource()
{
    KIV_DEBUG(logTag() + "Connecting to AudioSource");
    if (m_audioSource == nullptr)
    {
        int error = 0;
        // Attached under the factory's lock: a last release elsewhere cannot
        // delete the source between the hand-out and the attach.
        m_audioSource = AudioSourceFactory::instance()->acquireAudioSource(error, this);
    }
    AudioSource* const source = m_audioSource.load();
    if (source == nullptr)
        return false;
    KIV_DEBUG(logTag() + "Connected to AudioSource \"" + source->id() + "\"");
    return true;
}

void AudioCaptureSession::disconnectFromAudioSource()
{
    if (m_audioSource == nullptr)
        return;
    KIV_DEBUG(logTag() + "Disconnecting from " + m_audioSource.load()->id());
    AudioSource* source = m_audioSource.load();
    // The release works with a plain local pointer because the member is atomic; whatever the
    // local holds afterwards becomes the new link.
    AudioSourceFactory::instance()->releaseAudioSource(source, this);
    m_audioSource.store(source);
}

bool AudioCaptureSession::processStartMessage()
{
    KIV_DEBUG(logTag() + "Start AudioSource Message");
    // A link left from an earlier play is reused, so a repeated play does not acquire the source
    // twice.
    if (m_audioSource == nullptr)
        connectToAudioSource();
    if (m_audioSource == nullptr)
    {
        KivLogger::error(logTag() + "Not connected to AudioSource");
        return false;
    }
    // A negative result merely skips the log line; the start goes on.
    if (m_audioSource.load()->addAudioCaptureSession(this) >= 0)
        KIV_DEBUG(logTag() + "Added session to AudioSource " + m_audioSource.load()->id());
    // The source is shared, so it may already be running and then needs no start.
    if (m_audioSource.load()->isActive())
    {
        KIV_DEBUG(logTag() + "AudioSource already started");
    }
    else if (!AudioSourceFactory::instance()->startAudioSource(m_audioSource.load()))
    {
        KivLogger::error(logTag() + "Can't start AudioSource");
        // The link stays in place after a failed start, so the next play skips connecting and
        // tries the start again.
        return false;
    }
    KIV_DEBUG(logTag() + "Started AudioSource \"" + m_audioSource.load()->id() + "\"");
    return true;
}

bool AudioCaptureSession::processStopMessage()
{
    KIV_DEBUG(logTag() + "Stop AudioSource Message");
    disconnectFromAudioSource();
    return true;
}

// Called on the audio source's thread. The new event holds a reference to the frame, so the
// samples are not copied here, and a refused event has already been released by queueAudioFrame.
bool AudioCaptureSession::addAudioFrame(Poco::AutoPtr<AudioFrame> frame)
{
    AudioCaptureSessionSenderThread* sender = audioSender();
    if (sender == nullptr)
        return false;
    return sender->queueAudioFrame(new CSAudioStreamFrameEvent(frame), m_queueLimitBytes);
}

bool AudioCaptureSession::addAudioEvent(KivEvent::KivEventType type)
{
    // Goes to the proxy's queue, not to this session's own; -1 because audio belongs to no
    // display.
    return m_proxy->postEvent(new ClientInternalEvent(type, -1));
}

bool AudioCaptureSession::getAudioPaused()
{
    // Without a flag the client counts as not paused.
    return m_paused != nullptr && m_paused->load();
}

// Call it from a thread other than the loop's: it sleeps until the loop sets the flag, which the
// loop could not do while sleeping here.
bool AudioCaptureSession::shutdownAudioCaptureSession()
{
    KIV_DEBUG(logTag() + "Called AudioCaptureSession shutdown");
    if (!m_shutdownComplete)
    {
        // Queued at the front so that waiting play or warning events do not delay the stop.
        addFrontEvent(new CSShutdownEvent(0, false));
        // Four steps of 25 ms give the loop about 100 ms. After that the method returns false
        // without stopping the thread, which the destructor still does.
        for (int step = 0; step < 4 && !m_shutdownComplete; ++step)
        {
            KIV_DEBUG(logTag() + "AudioCaptureSession (" + threadNumber() + ") at " + std::to_string(cpLine()) +
                      " in " + std::to_string(cpFile()) + ", cp count " + std::to_string(cpCount()));
            sleepMS(25);
        }
        if (!m_shutdownComplete)
        {
            KivLogger::warning(logTag() + "AudioCaptureSession shutdown failed");
            return false;
        }
    }
    KIV_DEBUG(logTag() + "AudioCaptureSession clean up completed");
    KIV_DEBUG(logTag() + "AudioCaptureSession completely shutdown");
    KivEventThread::stopThread();
    return true;
}

std::string AudioCaptureSession::getOutputFormat()
{
    return StreamAudioSource::m_audioOutputFormat.get();
}

int AudioCaptureSession::getSamplesPerFrame()
{
    return AudioSource::m_samplesPerFrame.get();
}

int AudioCaptureSession::getSampleRate()
{
    // Read from the settings at each call, whereas m_queueLimitBytes keeps the rate it was
    // computed with in the constructor.
    return AudioSource::m_sampleRate.get();
}

int AudioCaptureSession::getChannels()
{
    return AudioSource::m_channels.get();
}

int AudioCaptureSession::getBitsPerSamplePerChannel()
{
    return AudioSource::m_bitsPerSample.get();
}

double AudioCaptureSession::getStartDelay()
{
    return AudioSource::m_startDelay.get();
}

double AudioCaptureSession::getBufferTime()
{
    return AudioSource::m_bufferTime.get();
}

double AudioCaptureSession::getSampleRateAdjust()
{
    return AudioSource::m_sampleRateAdjust.get();
}

double AudioCaptureSession::getThreshold()
{
    return AudioSource::m_threshold.get();
}

} // namespace kiv
