#pragma once
// The abstract video source: a thread that captures and encodes one display
// and hands every frame, by reference, to the capture sessions bound to it.

#include "ConfigBitRateValue.h"
#include "ConfigBoolValue.h"
#include "ConfigIntValue.h"
#include "KivEvent.h"
#include "KivMutex.h"
#include "KivThread.h"
#include "KivVideoStreamSpec.h"
#include "ValueContainer.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"
#include "VideoSourceEvent.h"
#include "VideoSourceStats.h"
#include "VideoSourceTypes.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kiv {

class DisplayEntry;
class MacOSDisplayEntry;
class VideoSourceClient;

/// One thread per source runs work(): set up, pull frames with
/// getNextVideoFrame, distribute them, restart on request. The factory thread
/// calls play and teardown (serialised by m_controlMutex); session threads bind
/// and unbind under m_captureSessionsMutex and set the request flags, which the
/// loop polls. A source is deleted only after teardown has joined its thread.
class VideoSource : public VideoSourceStats, public KivThread
{
public:
    VideoSource(VideoSourceTypes::VSType type, VideoQualitySpec& spec, KivVideoStreamSpec streamSpec,
                MacOSDisplayEntry* display);
    ~VideoSource() override;

    // Thread.
    void work() override;
    std::string id() override;

    // Events.
    virtual bool heEventActive(VideoSourceEvent event, long long tick);
    virtual bool heProcessEvent(VideoSourceEvent event) = 0;
    virtual bool doSetup() = 0;
    virtual void doCleanup() = 0;
    virtual bool doTeardown() = 0;
    virtual Poco::AutoPtr<VideoFrame> getNextVideoFrame() = 0;
    virtual int frameTimeMS();
    virtual bool isAvailable() = 0;
    virtual bool doRestart() = 0;
    virtual bool applyVQSToVS() = 0;
    virtual bool vsSupportsEncoding(KivVideoStreamSpec spec) = 0;
    virtual unsigned int getMaxSvrFrameRate(bool fallback);
    virtual void setMaxSvrFrameRate(unsigned int rate);
    virtual unsigned int getImplementedMaxFrameRate();
    /// The rate the running encoder codes at: what the clients are told.
    virtual unsigned int encoderFrameRate();
    /// The lowest frame rate a bound session's client asked for, 0 for none.
    unsigned int lowestSessionCeiling();
    /// User message: another viewer's frame-rate choice holds the shared stream.
    static constexpr int kFrameRateChosenByOtherViewer = 32;
    /// Tells each bound session whose shared stream runs at the rate another
    /// viewer's client asked for (its ceiling, below the encoding's most and
    /// below what this session's client asked), once, with the warning set,
    /// and again, cleared, when that no longer holds: the ceiling went up or
    /// away, or the stream above it. A paused session is
    /// told when its video runs again. The source's loop calls it once per
    /// global interval, after the multi-user quality control.
    void tellFrameRateChoices();

    bool heRequiresExternalRestart(VideoSourceEvent event);
    bool sendRestartRequest();
    bool checkScreenSizeChanged();
    bool checkScreenPositionChanged();

    bool setup();
    bool cleanup();
    bool play();
    bool teardown();

    std::string vsIdAndState(bool withSpec);
    static void configureInstance();
    static bool getSupportedEncodings(std::list<KivVideoStreamSpecDescription>& list, DisplayEntry* display);
    static bool doLogAdapters();

    // Sessions and sharing.
    int acquire();
    int release();
    unsigned int addCaptureSession(VideoSourceClient* session);
    bool removeCaptureSession(VideoSourceClient* session);
    int activeConnectedClients();
    void distributeVideoFrame(Poco::AutoPtr<VideoFrame> frame);
    void distributeErrorMessage(int userMessageCode);
    /// An outside encoder writes frames at its rate whether or not the
    /// screen changes: one silent for longer than this counts as slow capture.
    static constexpr uint64_t kEncoderSilentMS = 2000;
    /// The user message of a silent encoder: not one-shot and shown until
    /// cleared, so that every stall is told for as long as it lasts.
    static constexpr int kEncoderSilentMessage = 22;
    /// Called by the factory's monitor once a second: a stream source whose
    /// encoder has delivered frames since its set-up but none for more than
    /// kEncoderSilentMS before now (reckoned from the newest frame's capture
    /// tick) gets its viewers warned (kEncoderSilentMessage) once per
    /// silence, until frames come again, which clears the warning. True when
    /// it warned now. A source that captures in process sends nothing while
    /// the screen stays still and is never judged so.
    bool warnIfEncoderSilent(uint64_t now);
    void distributeEvent(KivEvent::KivEventType type);
    void cleanFrameQueues();
    bool updateVSCaptureQualityData(VideoQualitySpec& spec);
    bool allowedVQSChange();
    bool applyMultiUserQoS();
    /// Asks the encoder for a key frame on the source's thread; the native
    /// encoder codes its next picture as one.
    virtual bool forceKeyFrame() { return doRestart(); }
    /// False while the encoder may not be asked for another key frame yet;
    /// the request then waits in the loop.
    virtual bool keyFrameRequestAllowed() { return true; }
    /// True for a source that starts a new encoder for a new output size or
    /// stream spec: from the moment the new spec is stored, no frame of the
    /// encoders started before reaches a session.
    virtual bool newOutputNeedsNewEncoder() const { return false; }
    /// Successful setups since the source was created: each one starts the encoder.
    int setupCount() const { return m_setupCount.load(); }
    /// A bound session that lost frames gets nothing more until the next key
    /// frame, which is asked for. False when the session is not bound.
    bool resyncAtKeyFrame(VideoSourceClient* session);
    /// Sessions that still wait for a key frame before they get frames.
    int sessionsAwaitingKeyFrame();
    /// True while a key frame is asked for or on its way.
    bool keyFrameOutstanding();

    /// A copy of the current quality spec, under the session lock.
    VideoQualitySpec getVQS();
    /// The quality settings' server width and height, under the session lock.
    std::pair<int, int> serverSize();
    int users();
    int displayIndex() const { return m_displayIndex; }
    MacOSDisplayEntry* display() const { return m_display; }
    const std::string& vsNumber() const { return m_vsNumber; }
    int startCount() const { return m_startCount.load(); }
    uint64_t framesDistributed() const { return m_framesDistributed.load(); }
    KivMutex& controlMutex() { return m_controlMutex; }

    // Settings.
    static ConfigBoolValue m_iIntraRefresh;
    static ConfigIntValue m_iIFrameRate;
    static ConfigBitRateValue m_iBufferSize;
    static ConfigIntValue m_videoErrorReCheckInterval;
    static ConfigBoolValue m_bLowLatency;
    /// Interval count at which any source last raised its maximum server frame rate.
    static std::atomic<uint64_t> m_maxServerFrameRateSet;

    VideoSourceTypes::VSType m_type;
    bool m_restartOnSizeChange = true;
    bool m_restartOnPositionChange = false;
    bool m_restartOnCursorChange = false;
    bool m_restartOnIdFrame = false;
    bool m_restartOnStreamReset = false;
    std::atomic<int64_t> m_startTick{0};
    int m_displayCount = 0;
    MacOSDisplayEntry* m_display;
    int m_displayIndex;
    std::atomic<int> m_startCount{0};
    std::atomic<bool> m_vqsChangePending{false};
    std::atomic<bool> m_restartRequested{false};
    std::atomic<bool> m_locked{false};
    std::atomic<uint64_t> m_framesDistributed{0};
    int m_xOffset;
    int m_yOffset;
    std::string m_typeName;
    /// Kept by the factory's monitor.
    std::atomic<int> m_stallCount{0};
    /// Checkpoint count the factory's monitor saw last.
    std::atomic<uint64_t> m_cpLastSeen{0};

protected:
    void setIDString();
    /// Under m_captureSessionsMutex: the session gets no frame before the next
    /// key frame; with request one is asked for unless one is due anyway.
    void awaitKeyFrameLocked(VideoSourceClient* session, bool request);
    /// The spec for an encoder about to start, with the generation its frames
    /// carry, both under the session lock so that a spec change falls either
    /// before the copy or after the generation.
    VideoQualitySpec specForNewEncoder(uint32_t& generation);
    /// Frames of a generation below this are not distributed.
    uint32_t firstValidGeneration();
    /// Takes a pending key-frame request for the loop to force; from then
    /// on the key frame is due and later requests share it.
    bool takeKeyFrameRequest();
    /// One outer pass of the loop; false when the thread is to end.
    bool runInnerLoop(bool& screenChanged, bool& invalidFrame);
    void serverFrameRateCheck(uint64_t interval, unsigned int& maxServerFrameRate, bool& ringResetPending,
                              ValueContainer<long long>& intervals);
    /// Sets the frame rate of the quality spec (clamped); the stored value.
    unsigned int setVQSFrameRate(unsigned int rate);
    bool lowerMultiUserStream(unsigned int minFR, long long minBR, unsigned int FR, long long BR);
    /// Lowers the shared stream's frame rate from FR to the rate a page can take.
    bool lowerForPage(unsigned int pageFR, unsigned int FR);
    bool raiseMultiUserStream(unsigned int minFR, long long minBR, unsigned int FR, long long BR);
    void postToSessions(KivEvent::KivEventType type);
    /// Sets or clears a user message at the bound sessions; a set goes only
    /// to sessions whose video is not paused.
    void distributeWarning(int userMessageCode, bool set);
    /// The source's thread took a frame with data, captured at that tick
    /// (0: now): the silence ends.
    void frameTaken(int64_t captureTick);

    std::list<VideoSourceClient*> m_captureSessions;
    KivMutex m_captureSessionsMutex;
    /// A session that joins, resumes or comes back from a pause would get
    /// frames that depend on pictures it never saw: it waits here for the next
    /// key frame (true once one was asked for). Guarded by m_captureSessionsMutex.
    std::map<VideoSourceClient*, bool> m_awaitingKeyFrame;
    /// Sessions told that another viewer's choice holds the stream. Guarded
    /// by m_captureSessionsMutex.
    std::map<VideoSourceClient*, bool> m_toldRateChosenElsewhere;
    /// The newest encoder's next picture is a key frame: it is yet to start,
    /// was just set up or was asked for one. Requests meanwhile share that
    /// key frame. Guarded by m_captureSessionsMutex.
    bool m_keyFrameDue = true;
    /// The generation of the newest encoder (0 for sources that do not
    /// number them), and the first generation whose frames are distributed.
    /// Guarded by m_captureSessionsMutex.
    uint32_t m_latestGeneration = 0;
    uint32_t m_firstValidGeneration = 0;
    /// Numbers encoder starts across all sources, so that a generation is
    /// never reused.
    static std::atomic<uint32_t> s_encoderGenerations;
    std::atomic<int> m_setupCount{0};
    /// Set by session threads, taken by the source's loop.
    std::atomic<bool> m_keyFrameRequested{false};
    std::atomic<bool> m_setupDone{false};
    int m_muQoSGoodIntervals = 0;
    int m_muQoSBadIntervals = 0;
    /// Intervals in a row in which the source delivered its encoder's rate
    /// while the quality settings asked more; the source's thread only.
    int m_encoderRateKeptIntervals = 0;
    /// The rate an encoder restarted above the learned maximum is tried
    /// at, 0 for none; until it is measured, the maximum does not hold it
    /// down. Set on the source's thread, read by its encoder set-up.
    std::atomic<unsigned int> m_encoderTrialRate{0};
    /// A tried rate the encoder did not deliver, and when; the source's thread only.
    unsigned int m_failedTrialRate = 0;
    uint64_t m_failedTrialInterval = 0;
    static constexpr uint64_t kFailedTrialIntervals = 60;
    /// Written by session threads (under the session lock) and read by the
    /// loop while it distributes, so guarded by m_captureSessionsMutex.
    VideoQualitySpec m_vqs;
    std::atomic<uint64_t> m_lastSetupInterval{0};
    /// Written by the source's thread, read by the factory's monitor.
    std::atomic<uint64_t> m_lastFrameTick{0};
    /// The viewers were told that the encoder went silent; the source's
    /// thread clears it (and the warning) at the next frame. Set and cleared
    /// under m_silenceMutex.
    std::atomic<bool> m_silenceWarned{false};
    std::mutex m_silenceMutex;
    int m_users = 0;
    KivMutex m_controlMutex;
    std::string m_vsNumber;
    mutable KivMutex m_idMutex;
    std::string m_vsId;
};

/// Kept for the log lines: the kind most recently created.
extern std::atomic<int> g_currentVideoSourceType;

} // namespace kiv
