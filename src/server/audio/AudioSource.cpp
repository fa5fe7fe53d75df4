// The audio source thread: set-up, the frame loop that drops the start-up
// frames and hands every frame to the attached sessions, play, teardown and
// restart, the audio settings and the output sample-rate check.

#include "AudioSource.h"

#include "AudioDevices.h"
#include "AudioFrameReceiver.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "StreamAudioSource.h"

#define KIV_CP_FILE 250

namespace kiv {

ConfigBoolValue s_bConfigAudioEnabled("Server.Audio.Enabled", true, 2, KIV_COMP_AUDIO);
std::atomic<bool> s_bAudioSourceFound{false};

const std::string AudioSource::StreamAudioSource = "Stream";
ConfigIntValue AudioSource::m_samplesPerFrame("Server.Audio.Output.SamplesPerFrame", 4096, 64, 131072, 6,
                                              KIV_COMP_AUDIO);
ConfigIntValue AudioSource::m_sampleRate("Server.Audio.Output.SampleRate", 44100, 1024, 262144, 2, KIV_COMP_AUDIO);
ConfigIntValue AudioSource::m_channels("Server.Audio.Output.Channels", 2, 1, 32, 2, KIV_COMP_AUDIO);
ConfigIntValue AudioSource::m_bitsPerSample("Server.Audio.Output.BitsPerSample", 16, 4, 128, 6, KIV_COMP_AUDIO);
ConfigDoubleValue AudioSource::m_startDelay("Server.Audio.Output.StartDelay", 0.05, 0, 0.5, 2, KIV_COMP_AUDIO);
ConfigDoubleValue AudioSource::m_bufferTime("Server.Audio.Output.BufferTime", 0.02, 0, 1, 2, KIV_COMP_AUDIO);
ConfigDoubleValue AudioSource::m_sampleRateAdjust("Server.Audio.Output.SampleRateAdjust", 1.01, 0.1, 2, 2,
                                                  KIV_COMP_AUDIO);
ConfigDoubleValue AudioSource::m_threshold("Server.Audio.Output.Threshold", 0.15, 0.01, 1, 6, KIV_COMP_AUDIO);
std::atomic<bool> AudioSource::s_audioSourceRegisterCalled{false};
std::atomic<void (*)()> AudioSource::s_notifyClientsOfConfigChange{nullptr};
double AudioSource::s_currentSampleRate = 0;
bool AudioSource::s_addressErrorReported = false;
bool AudioSource::s_sampleRateErrorReported = false;
std::atomic<int> AudioSource::sAsId{0};

namespace {

// Frames of a run that reach no session: the capture's first moments.
constexpr int64_t kSkippedStartFrames = 19;

void audioDebug(const std::string& text)
{
    KIV_COMP_DEBUG(KIV_COMP_AUDIO, text);
}

void audioTrace(const std::string& text)
{
    KIV_COMP_TRACE(KIV_COMP_AUDIO, text);
}

void audioError(const std::string& text)
{
    compLog(KIV_COMP_AUDIO, 3, text);
}

} // namespace

AudioSource::AudioSource(const std::string& kind) : KivThread(true), m_sourceKind(kind)
{
    {
        KivScopedLock lock(&m_sessionMutex);
        // fetch_add returns the old value, so the first source of the process gets number 0 and
        // its id reads "AS:0/0" until a session attaches.
        m_sourceNumber = std::to_string(sAsId.fetch_add(1));
        setIDString();
    }
    audioDebug(id() + ": AudioSource created");
}

AudioSource::~AudioSource()
{
    audioDebug(id() + ": Delete AudioSource()");
    if (isActive())
    {
        // The derived part is gone by now: its teardown ran in its own destructor.
        KivLogger::warning(id() + ": Attempting to destroy a " + m_sourceKind + " AudioSource without teardown (" +
                           threadNumber() + ")");
        teardown();
    }
    KivThread::stopThread(true, false);
    audioTrace(id() + ": Done deleting");
}

std::string AudioSource::id()
{
    // This mutex is separate from m_sessionMutex, so building a log line does not have to wait
    // while a frame is being handed to the sessions.
    std::lock_guard<std::mutex> lock(m_idMutex);
    return m_idString;
}

// Reads m_sessionCount, so callers hold m_sessionMutex; the id mutex is taken second, and that
// order must stay. The second source with three sessions becomes "AS:1/3".
void AudioSource::setIDString()
{
    std::lock_guard<std::mutex> lock(m_idMutex);
    m_idString = "AS:" + m_sourceNumber + "/" + std::to_string(m_sessionCount);
}

int32_t AudioSource::sessionCount()
{
    KivScopedLock lock(&m_sessionMutex);
    return m_sessionCount;
}

bool AudioSource::setup()
{
    // Only logged. The defaults give 44100 * 16 * 2 = 1411200 bits per second.
    const uint64_t rate = static_cast<uint64_t>(m_sampleRate.get()) * static_cast<uint64_t>(m_bitsPerSample.get()) *
                          static_cast<uint64_t>(m_channels.get());
    audioDebug(id() + ": Setup: Average-Bit-Rate: " + std::to_string(rate));
    const bool done = doSetup();
    if (done)
        m_isSetup = true;
    return done;
}

// Runs on the source thread at the end of a run and also after a failed setup(), so doCleanup()
// has to cope with a set-up that stopped halfway.
bool AudioSource::cleanup()
{
    KIV_CHECKPOINT(this);
    doCleanup();
    KIV_CHECKPOINT(this);
    m_isSetup = false;
    return true;
}

// The mutex is held only while the flag changes, not while the gate is taken. The gate is not
// reentrant: a thread that already holds it and enters again would wait forever, so code inside it
// calls playGated() and teardownGated().
void AudioSource::enterStateGate()
{
    std::unique_lock<std::mutex> lock(m_stateGateMutex);
    m_stateGateFree.wait(lock, [this] { return !m_stateGateTaken; });
    m_stateGateTaken = true;
}

void AudioSource::leaveStateGate()
{
    {
        std::lock_guard<std::mutex> lock(m_stateGateMutex);
        m_stateGateTaken = false;
    }
    // Every waiter wakes, but the predicate lets one through; the others find the flag taken again
    // and go back to waiting.
    m_stateGateFree.notify_all();
}

bool AudioSource::play()
{
    StateGate gate(*this);
    return playGated();
}

// Expects the state gate to be held. A source that is already running is logged as an error but
// still returns true, because the state the caller asked for exists.
bool AudioSource::playGated()
{
    audioDebug(id() + ": Play " + m_sourceKind + " AudioSource");
    if (isActive())
    {
        audioError(id() + ": Attempted to start a " + m_sourceKind + " AudioSource that is already running (" +
                   threadNumber() + ")");
        return true;
    }
    // A run that ended by itself, for example after an error frame, has left work() without anyone
    // joining its thread. That is made up for here, before the next start.
    if (started() && state() != THREAD_JOINED)
    {
        audioTrace(id() + ": Need to join previous thread (" + threadNumber() + ")");
        joinThread(-1, false);
    }
    startThread(-1);
    // Set-up happens on the source thread, so its failure shows in the thread's state and not in a
    // return value. Sessions attached by then are told as well.
    if (!isActive())
    {
        audioError(id() + ": Failed to setup " + m_sourceKind + " AudioSource");
        updateAudioCaptureSessions(KivEvent::AS_ErrorCrashed);
        return false;
    }
    {
        KivScopedLock sessions(&m_sessionMutex);
        setIDString();
    }
    audioDebug(id() + ": Starting " + m_sourceKind + " AudioSource done");
    return true;
}

// The body of one run, on the source thread: set-up, the frame loop, cleanup, and only then the
// error report to the sessions.
void AudioSource::work()
{
    audioDebug(id() + ": AudioSource started");
    if (m_isSetup)
    {
        audioError(id() + ": Error - AudioSource is already setup");
    }
    else
    {
        audioDebug(id() + ": AudioSource starting setup");
        if (!setup())
        {
            audioDebug(id() + ": Failed to configure, shutting down");
            prepareStopThread();
            cleanup();
            // The gate is set on the failing path too, or a starter waiting for it would not go
            // on. It comes after cleanup(), so the starter does not meet a half-built set-up.
            m_startGate.set();
            return;
        }
    }
    setThreadMaxOSPriority();
    m_startGate.set();
    m_frameCount = 0;
    audioTrace(id() + ": Setup completed");

    bool failed = false;
    while ((state() & THREAD_RUNNING) != 0)
    {
        KIV_CHECKPOINT(this);
        Poco::AutoPtr<AudioFrame> frame = getNextAudioFrame();
        KIV_CHECKPOINT(this);
        // A stop may have been requested while getNextAudioFrame() was waiting. Whatever it
        // returned is then discarded unjudged; otherwise an empty frame caused by an ordinary
        // teardown would be taken for a crash and reported to the clients.
        if ((state() & THREAD_STOPPING_MASK) != 0)
            continue;
        KIV_CHECKPOINT(this);
        // An empty result while running counts as an error frame.
        const bool valid = !frame.isNull() && frame->audioDataPtr() != nullptr && frame->audioDataSize() != 0;
        if (valid)
        {
            const int64_t n = m_frameCount++;
            if (m_skipStartFrames)
            {
                // n counts from 0, so frames 0 to 18 are dropped and the one with n = 19 is the
                // first to be handed out. If a frame holds 4096 samples at 44100 Hz, that is about
                // 1.8 seconds of sound.
                if (n < kSkippedStartFrames)
                    continue;
                m_skipStartFrames = false;
            }
            KIV_CHECKPOINT(this);
            // Held through the whole loop: once removeAudioCaptureSession() has returned, this
            // thread no longer calls that session. Frames are read and counted even when no
            // session is attached.
            KivScopedLock lock(&m_sessionMutex);
            KIV_CHECKPOINT(this);
            // All sessions share the same frame, each call passing its own reference. The result
            // is ignored, so a client that drops the frame does not affect the others.
            for (AudioFrameReceiver* session : m_sessions)
                if (!session->getAudioPaused())
                    session->addAudioFrame(frame);
            continue;
        }
        KIV_CHECKPOINT(this);
        // A capture program that ended by itself (its sound server went
        // away, say) is started again before the clients are told.
        if ((state() & THREAD_RUNNING) != 0 && recoverCapture())
            continue;
        KIV_CHECKPOINT(this);
        // Only a true result marks the run as failed. When a teardown has requested the stop
        // first, the run ends without an error event.
        if (requestStopIfActive())
        {
            audioTrace(id() + ": Received invalid audio frame at #" + std::to_string(m_frameNumber.load()));
            audioError(id() + ": Received error message from decoder");
            failed = true;
        }
    }
    audioDebug(id() + ": Audio frame capture session ended");
    // Comes before the error report below, so m_isSetup is already false when a client answers the
    // event by starting audio again.
    cleanup();
    audioDebug(id() + ": AudioSource stopping");
    if (failed)
    {
        audioDebug(id() + ": AudioSource stopped, reporting error to clients");
        updateAudioCaptureSessions(KivEvent::AS_ErrorCrashed);
    }
    audioDebug(id() + ": AudioSource stopped");
}

bool AudioSource::teardown()
{
    StateGate gate(*this);
    return teardownGated();
}

// Expects the state gate to be held. The stop is requested before doTeardown(), so that a read
// which ends because of doTeardown() is dropped by the stopping check in work() instead of
// counting as an error.
bool AudioSource::teardownGated()
{
    audioDebug(id() + ": Started teardown of " + m_sourceKind + " AudioSource (" + threadNumber() + ")");
    requestStopIfActive();
    doTeardown();
    bool joined = false;
    // Up to three attempts, ending with the first that joins. The method returns true either way;
    // m_joined is what tells whether the thread is really gone.
    for (int attempt = 0; attempt < 3 && !joined; ++attempt)
        joined = stopAndJoinThread(125, false);
    m_joined = joined;
    if (!joined)
        audioDebug(id() + ": Couldn't join thread");
    m_isSetup = false;
    audioDebug(id() + ": Finished teardown of " + m_sourceKind + " AudioSource");
    return true;
}

// One gate spans both halves, so no other play or teardown can slip in between them.
bool AudioSource::Restart(bool onlyIfJoined)
{
    {
        StateGate gate(*this);
        teardownGated();
        KIV_CHECKPOINT(this);
        // With onlyIfJoined, an old thread that would not end stops the restart here, and the
        // source stays torn down. This exit logs no error, unlike a failed play.
        if (onlyIfJoined && !m_joined)
            return false;
        if (playGated())
            return true;
    }
    KivLogger::error(id() + ": Can't restart " + m_sourceKind + " AudioSource");
    return false;
}

int AudioSource::addAudioCaptureSession(AudioFrameReceiver* session)
{
    KivScopedLock lock(&m_sessionMutex);
    // Keeps the list free of duplicates; a session listed twice would get each frame twice and
    // would remain attached after one removal.
    for (AudioFrameReceiver* attached : m_sessions)
        if (attached == session)
            return -1;
    // The pointer is not owned: a session has to be removed before it is destroyed. List, count
    // and id string change together under the lock.
    m_sessions.push_back(session);
    ++m_sessionCount;
    setIDString();
    audioDebug(id() + ": Client " + session->id() + " added to AudioSource");
    return m_sessionCount;
}

bool AudioSource::removeAudioCaptureSession(AudioFrameReceiver* session)
{
    // session->id() is called for the log in both outcomes, so the pointer must be valid even when
    // the session is not attached.
    KivScopedLock lock(&m_sessionMutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
    {
        if (*it != session)
            continue;
        m_sessions.erase(it);
        --m_sessionCount;
        setIDString();
        audioDebug(id() + ": Client " + session->id() + " removed from AudioSource");
        return true;
    }
    audioDebug(id() + ": Client '" + session->id() + "' not connected");
    return false;
}

// Runs on the source thread after a failed run, but on the caller's thread when playGated() finds
// that the start failed.
void AudioSource::updateAudioCaptureSessions(KivEvent::KivEventType type)
{
    audioDebug(id() + ": Updating all attached client proxies: '" + KivEvent::toString(type) + "'");
    KivScopedLock lock(&m_sessionMutex);
    for (AudioFrameReceiver* session : m_sessions)
        session->addAudioEvent(type);
}

std::string AudioSource::asIdAndState()
{
    return id() + " " + m_sourceKind + ", " + std::to_string(sessionCount()) + " active sessions";
}

void AudioSource::registerVariables()
{
    s_bConfigAudioEnabled.registerValue(1, false, false, reregisterAudioConfigValue);
    for (ConfigIntValue* entry : {&m_samplesPerFrame, &m_sampleRate, &m_channels, &m_bitsPerSample})
        entry->registerValue(2, false, true, nullptr);
    for (ConfigDoubleValue* entry : {&m_startDelay, &m_bufferTime, &m_sampleRateAdjust, &m_threshold})
        entry->registerValue(2, false, true, nullptr);
    // With audio switched off the stream settings stay unregistered, and the sample width is not
    // derived from the stream format.
    if (s_bConfigAudioEnabled.get())
        kiv::StreamAudioSource::registerVariables();
    s_audioSourceRegisterCalled = true;
}

bool AudioSource::initInstance()
{
    if (!s_audioSourceRegisterCalled)
        registerVariables();
    return true;
}

void AudioSource::resetOutputSampleRate()
{
    s_currentSampleRate = 0;
    s_addressErrorReported = false;
    s_sampleRateErrorReported = false;
}

// Compares the default device's rate with the last reading. Readings of 44100, 44100, 48000 and
// 48000 return false, false, true and false. The state lives in plain statics, so calls must not
// overlap each other or resetOutputSampleRate().
bool AudioSource::checkForChangedOutputSampleRate()
{
    const std::unique_ptr<AudioDevices> devices = AudioDevices::create();
    std::string device;
    if (!devices->defaultOutputDevice(device))
    {
        // The latch logs a lasting failure once, not at each check; the next success clears it.
        // The stored rate survives the failure, so a change that happened meanwhile is still
        // noticed.
        if (!s_addressErrorReported)
            audioError("Can't get current audio output device");
        s_addressErrorReported = true;
        return false;
    }
    s_addressErrorReported = false;
    double rate = 0;
    if (!devices->nominalSampleRate(device, rate))
    {
        if (!s_sampleRateErrorReported)
            audioError("Can't get current output sample rate");
        s_sampleRateErrorReported = true;
        return false;
    }
    s_sampleRateErrorReported = false;
    // 0 stands for no reading yet: the first one is only stored, since there is nothing to compare
    // it with.
    if (s_currentSampleRate == 0)
    {
        s_currentSampleRate = rate;
        audioDebug("Current output sample rate: " + std::to_string(static_cast<long long>(rate)));
        return false;
    }
    if (rate != s_currentSampleRate)
    {
        audioDebug("Output sample rate changed: " + std::to_string(static_cast<long long>(s_currentSampleRate)) +
                   " => " + std::to_string(static_cast<long long>(rate)));
        s_currentSampleRate = rate;
        return true;
    }
    return false;
}

bool reregisterAudioConfigValue(const std::string& key, std::string& value, bool& requiresRestart,
                                bool& /*requiresNewSession*/)
{
    KIV_COMP_DEBUG(KIV_COMP_AUDIO | KIV_COMP_ADVSET, "Updating " + key + " to " + value);
    if (key != "Server.Audio.Enabled")
        return true;
    // The value is applied first and then read back as a bool, which decides between asking for a
    // restart and telling the clients.
    s_bConfigAudioEnabled.setString(value);
    if (s_bConfigAudioEnabled.get())
    {
        // Turning audio on takes effect with the next server start.
        requiresRestart = true;
        return true;
    }
    KIV_COMP_DEBUG(KIV_COMP_AUDIO | KIV_COMP_ADVSET, "Updating clients, value for " + key + " changed");
    // Loaded once into a local, so the pointer tested is the pointer called. It stays null until
    // the server sets it, and then nobody is notified.
    if (void (*notify)() = AudioSource::s_notifyClientsOfConfigChange.load())
        notify();
    return true;
}

} // namespace kiv
