#pragma once
// The one audio source thread that captures the sound output for every
// client that plays audio, the audio settings, the master switch and the
// check of the default output's sample rate.

#include "AudioFrame.h"
#include "AudioFrameReceiver.h"
#include "ConfigBoolValue.h"
#include "ConfigDoubleValue.h"
#include "ConfigIntValue.h"
#include "KivEvent.h"
#include "KivMutex.h"
#include "KivThread.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace kiv {

class AudioFrameReceiver;

/// "Server.Audio.Enabled": master switch of audio.
extern ConfigBoolValue s_bConfigAudioEnabled;
/// A loopback output device was found (set by the housekeeping worker).
extern std::atomic<bool> s_bAudioSourceFound;

/// Abstract capture thread shared by all audio sessions. Play, restart and
/// teardown run one at a time (a gate, not a lock: they join the thread and
/// so hold no lock while they do); sessions attach and detach under
/// m_sessionMutex, which the thread holds while it hands one frame to every
/// attached, unpaused session.
class AudioSource : public KivThread
{
public:
    explicit AudioSource(const std::string& kind);
    ~AudioSource() override;

    void work() override;
    /// "AS:" + source number + "/" + attached sessions.
    std::string id() override;

    virtual bool doSetup() = 0;
    virtual void doCleanup() = 0;
    virtual bool doTeardown() = 0;
    virtual bool doRestart() = 0;
    /// The next frame; an error frame when capture ended or failed.
    virtual Poco::AutoPtr<AudioFrame> getNextAudioFrame() = 0;
    /// After an error frame while running: true when capture runs again.
    /// Source thread. This base gives up at once.
    virtual bool recoverCapture() { return false; }
    virtual bool Restart(bool onlyIfJoined);

    bool play();
    bool teardown();
    bool setup();
    bool cleanup();
    void setIDString();

    /// The new session count, or -1 when the session was attached already.
    int addAudioCaptureSession(AudioFrameReceiver* session);
    bool removeAudioCaptureSession(AudioFrameReceiver* session);
    void updateAudioCaptureSessions(KivEvent::KivEventType type);
    /// id, kind and number of attached sessions, for log lines.
    std::string asIdAndState();
    int32_t sessionCount();
    bool isActive() const { return (state() & THREAD_ACTIVE_MASK) != 0; }

    static void registerVariables();
    static bool initInstance();
    /// True when the default output's sample rate differs from the last reading.
    static bool checkForChangedOutputSampleRate();
    /// Forgets the last reading and the failure latches (a new server run).
    static void resetOutputSampleRate();

    int64_t m_frameCount = 0;
    bool m_skipStartFrames = true;
    const std::string m_sourceKind;
    /// Kept by the derived source: 0 at set-up and teardown, +1 per frame.
    std::atomic<int32_t> m_frameNumber{0};

    static const std::string StreamAudioSource;
    static ConfigIntValue m_samplesPerFrame;
    static ConfigIntValue m_sampleRate;
    static ConfigIntValue m_channels;
    static ConfigIntValue m_bitsPerSample;
    static ConfigDoubleValue m_startDelay;
    static ConfigDoubleValue m_bufferTime;
    static ConfigDoubleValue m_sampleRateAdjust;
    static ConfigDoubleValue m_threshold;
    static std::atomic<bool> s_audioSourceRegisterCalled;
    /// Tells every connected client that the settings changed (the server
    /// sets it; audio never reaches up into the server itself).
    static std::atomic<void (*)()> s_notifyClientsOfConfigChange;
    static double s_currentSampleRate;
    static bool s_addressErrorReported;
    static bool s_sampleRateErrorReported;

protected:
    /// Whether the last teardown joined the thread.
    bool m_joined = true;

private:
    bool playGated();
    bool teardownGated();
    void enterStateGate();
    void leaveStateGate();
    // Holds the gate for one play, teardown or restart.
    class StateGate
    {
    public:
        explicit StateGate(AudioSource& source) : m_source(source) { m_source.enterStateGate(); }
        ~StateGate() { m_source.leaveStateGate(); }
        StateGate(const StateGate&) = delete;
        StateGate& operator=(const StateGate&) = delete;

    private:
        AudioSource& m_source;
    };

    std::list<AudioFrameReceiver*> m_sessions;
    KivMutex m_sessionMutex;
    std::atomic<bool> m_isSetup{false};
    int32_t m_sessionCount = 0;
    // Play, teardown and restart pass one at a time.
    std::mutex m_stateGateMutex;
    std::condition_variable m_stateGateFree;
    bool m_stateGateTaken = false;
    std::string m_sourceNumber;
    std::mutex m_idMutex;
    std::string m_idString;

    static std::atomic<int> sAsId;
};

/// Change handler of "Server.Audio.Enabled".
bool reregisterAudioConfigValue(const std::string& key, std::string& value, bool& requiresRestart,
                                bool& requiresNewSession);

} // namespace kiv
