#pragma once
// One client's end of the shared audio source: play and stop requests,
// attaching to the source, queueing its frames at the client's sender.

#include "AudioFrame.h"
#include "AudioFrameReceiver.h"
#include "CaptureSession.h"
#include "KivEvent.h"
#include "KivEventThread.h"
#include "KivMutex.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <string>

namespace kiv {

class AudioSource;
class AudioCaptureSessionSenderThread;
class CaptureSessionProxy;

/// Event thread of one client's audio (session number 0). Its loop handles
/// play, stop, warnings and shutdown; the audio source thread calls
/// addAudioFrame, addAudioEvent and getAudioPaused; the proxy's thread
/// creates, feeds, stops and deletes it. m_audioSource is written only by
/// the loop (and the destructor once the loop has ended); atomic, since
/// audioSource() may be asked from any thread.
class AudioCaptureSession : public KivEventThread, public CaptureSession, public AudioFrameReceiver
{
public:
    /// paused is the client's audio-paused flag, owned by the proxy.
    AudioCaptureSession(CaptureSessionProxy* proxy, const std::atomic<bool>* paused);
    ~AudioCaptureSession() override;

    std::string id() override;
    void work() override;
    /// Hands the socket to the sender; always true.
    bool addAudioSocket(KivWebSocket* socket);

    bool connectToAudioSource();
    void disconnectFromAudioSource();
    bool processStartMessage();
    bool processStopMessage();
    bool addAudioFrame(Poco::AutoPtr<AudioFrame> frame) override;
    bool addAudioEvent(KivEvent::KivEventType type) override;
    bool getAudioPaused() override;
    bool shutdownAudioCaptureSession();

    std::string getOutputFormat();
    int getSamplesPerFrame();
    int getSampleRate();
    int getChannels();
    int getBitsPerSamplePerChannel();
    double getStartDelay();
    double getBufferTime();
    double getSampleRateAdjust();
    double getThreshold();

    AudioCaptureSessionSenderThread* audioSender();
    AudioSource* audioSource() const { return m_audioSource.load(); }

    /// Seconds of sound a client's sender queue may hold before its oldest
    /// frames go.
    static constexpr double MAX_QUEUED_SECONDS = 2.0;

private:
    void handleWarningUpdate(BaseEvent* event);
    bool isActiveSession() const;

    std::atomic<AudioSource*> m_audioSource{nullptr};
    std::atomic<bool> m_shutdownComplete{false};
    KivMutex m_senderMutex;
    const std::atomic<bool>* m_paused;
    /// Byte bound of the sender queue, from the settings at construction.
    std::size_t m_queueLimitBytes;
};

} // namespace kiv
