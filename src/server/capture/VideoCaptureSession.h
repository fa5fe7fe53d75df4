#pragma once
// One client's video stream of one display: the session thread with its
// control dialogue and pause state, its binding to a shared video source,
// the frame intake that source threads call, and its sender thread.

#include "CaptureSession.h"
#include "KivEventThread.h"
#include "KivMessage.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "VideoCaptureSessionQoSControl.h"
#include "VideoSourceClient.h"
#include "VideoSourceEvent.h"

#include <Poco/AutoPtr.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace kiv {

class ClientStatMessageEvent;
class KivUserMessage;
class KivWebSocket;
class VideoCaptureSessionSenderThread;
class VideoFrame;
class VideoSource;
class VideoSourceInterface;
class VideoSourceStats;

/// The pause state of a client's stream: two independent reasons folded into four values.
enum VCSStreamStatus : int
{
    STREAM_ACTIVE = 0,
    CLIENT_HIDDEN = 1,
    CLIENT_SLOW = 2,
    CLIENT_HIDDEN_AND_SLOW = 3,
};

std::string VCSStreamStatusToString(VCSStreamStatus status);

/// Streams one display to one client. Its own thread runs the event loop and
/// every handler; the client proxy, the receive thread and the video source
/// only post events, except for the frame intake (addVideoFrame, addSPSFrame,
/// getVideoPaused, addCaptureSessionVideoEvent, flushVideoFrameQueue), which
/// the source's thread calls and which touches only the sender's queue.
class VideoCaptureSession : public KivEventThread, public CaptureSession, public VideoSourceClient
{
public:
    VideoCaptureSession(CaptureSessionProxy* proxy, int displayIndex, KivVideoStreamSpec spec);
    ~VideoCaptureSession() override;

    std::string id() override;
    void work() override;

    /// Takes the display's video socket; false (the socket stays the
    /// caller's) when the session already has one.
    bool addVideoSocket(KivWebSocket* socket);

    // Pause state and stream life (session thread).
    void unpauseVSStream(VCSStreamStatus reason);
    void pauseVSStream(VCSStreamStatus reason);
    void reinitializeVideoStream();
    bool adjustVideoSourceScreenSizeUpdate();
    /// Ends a pause for slowness and reconnects an active stream; whether it was paused so.
    bool resumeAfterSlowClient();
    void processStatsAndHandleQoSChanges(ClientStatMessageEvent* event);
    bool requestVideoSourceRestart(VideoSourceEvent event);
    void adjustToVideoSource();
    bool startingUp();
    void markStatsReceived(int requestNumber);
    VCSStreamStatus streamStatus() const { return m_streamStatus.load(); }

    /// This session's figures in its client's entry of the multi-user status
    /// list; read on the server's thread from values the session publishes.
    struct StatusFigures
    {
        int effectiveFrameRate = 0;          ///< what the client reports it shows
        unsigned int supportedFrameRate = 0; ///< the rate the source's encoder runs at
        int serverFrameRate = 0;             ///< the most the source can deliver
        int32_t lastIntervalBytes = 0;       ///< bytes sent in the last statistics interval
        long long targetAvgBitRate = 0;
    };
    StatusFigures statusFigures();

    // Source binding.
    VideoSource* vsPtr();
    bool acquireVideoSource(int& status);
    bool connectToVideoSource();
    bool disconnectFromVideoSource();
    void releaseVideoSource(bool enforce);
    unsigned regulateFrameRateChange(unsigned requested);
    /// Applies m_vqs to a source of its own; with stepped, a raise of the
    /// frame rate goes one step of the increase matrix at a time.
    void adjustVideoSource(bool stepped = true);
    bool changeVQS(unsigned frameRate, long long avgBitRate, bool stepped = true);
    void checkQOSChanges();
    bool encodingSupportedbyCurrentVS(KivVideoStreamSpec spec);
    bool shutdownVideoCaptureSessionInternal(bool closeSocket);
    bool shutdownVideoCaptureSession();

    // Frame intake and source callbacks (source thread).
    bool addVideoFrame(Poco::AutoPtr<VideoFrame> frame, int unused, VideoSourceStats* stats, bool flush) override;
    void addSPSFrame(Poco::AutoPtr<VideoFrame> frame) override;
    bool connectedToClient() override;
    bool sendQueueDrained() override;
    void acceptFramesFrom(uint32_t generation, bool flush) override;
    unsigned int frameRateCeiling() override { return m_qosControl.clientFrameRateCeiling(); }
    void addCaptureSessionVideoEvent(KivEvent::KivEventType type) override;
    void addCaptureSessionWarning(int userMessageCode, bool set, int display, const std::string& text) override;
    bool getVideoPaused() override;
    void flushVideoFrameQueue() override;

    // Control messages (session thread).
    bool processStartMessage();
    bool processStopMessage();
    bool sendVSParameter();
    bool sendStatRequest();
    /// Announces the rate the source's encoder runs at (new parameters,
    /// 102) when it differs from the rate announced last; that rate.
    unsigned int announceEncoderRate(VideoSource* source);
    bool processQualityChangeMessage(KivMessage& message);

    /// The QoS decision after a parsed statistics message: true when a new
    /// frame rate and bit rate were applied to the source.
    bool doQoSChanges(double unused, bool delayedResponse);
    /// One debug line of the quantities the decision works with.
    void logNetworkState();
    /// Default average bit rate of the stream at the display's output size; 0 without the display.
    long long getTargetAvgBitRate();
    /// Frames waiting at the sender; 0 without one.
    int getCurrentVideoFrameBacklog();
    /// The source's frame rate and average bit rate (0 without a source), without logging.
    void sourceRates(unsigned int& frameRate, long long& avgBitRate);

    const int m_displayIndex;
    Poco::AutoPtr<VideoSourceInterface> m_VideoSourceInterface;
    std::atomic<bool> m_terminated{false};
    /// The client's decode capabilities, copied at construction and read
    /// again at the set-up when the session was made before they were known
    /// (the proxy ends sessions outside the lock that guards them, so the
    /// session thread may take it). Session thread only.
    std::list<KivVideoStreamSpec> m_decodeCaps;
    std::atomic<VCSStreamStatus> m_streamStatus{STREAM_ACTIVE};
    KivMutex m_vsMutex;
    KivWebSocket* m_videoSocket = nullptr;
    std::atomic<bool> m_connectedToVS{false};
    std::atomic<int32_t> m_frameNumber{1};
    std::atomic<bool> m_clientUnreachable{false};
    VideoCaptureSessionQoSControl m_qosControl;
    KivMutex m_streamMutex;
    /// Frames of encoders started before this generation are not sent;
    /// guarded by m_streamMutex, where the sender numbers its frames.
    uint32_t m_firstValidGeneration = 0;
    std::atomic<int32_t> m_qosBadCycles{0};
    std::atomic<int32_t> m_qosGoodCycles{0};
    int32_t m_vsParamConfigNo = 0;
    int64_t m_vsParamSentTick = 0;
    int64_t m_clientInitTime = 0;
    std::atomic<bool> m_startingUp{true};
    std::atomic<int32_t> m_maxSvrFrameRate{0};
    /// The rate the source's encoder ran at when the client was last told
    /// (102, 122); 0 before the first. The client list reads it too.
    std::atomic<unsigned int> m_announcedFrameRate{0};
    /// Cycles the stream ran at or below the warning threshold.
    int32_t m_networkWarningThreshold = 0;
    bool m_networkWarningSet = false;
    bool m_noClientStats = true;
    /// Frames counted as on their way to the client; nothing maintains them yet.
    unsigned int m_framesInTransit = 0;
    /// The bandwidth warnings (codes 21 and 20) once the decision found them.
    static std::atomic<KivUserMessage*> s_networkWarningLow;
    static std::atomic<KivUserMessage*> s_networkWarningLossless;

private:
    void dispatch(BaseEvent* event, bool& keepSocket);
    void handleParameterChange(ClientInternalEvent* event);
    void handleLayoutUpdate();
    void handleWarningUpdate(BaseEvent* event);
    void handleSetup(ClientInternalEvent* event);
    void handlePlay();
    void handleStop();
    void cleanUpAfterLoop(bool keepSocket);
    /// The newest statistics request when it is unanswered: its age in ms and
    /// whether it was sent under the current parameter set. False otherwise.
    bool outstandingStatRequest(int64_t& elapsed, bool& currentConfig);
    /// Ends the whole client as unreachable and this session's loop with it.
    void dropUnreachableClient(int deadInterval);
    /// Before the loop's next take while the stream is paused as slow: waits
    /// for an event at most until the unanswered request's dead interval runs
    /// out, and drops the client once it has. True when an event is waiting.
    bool awaitEventWhilePausedAsSlow();
    /// The debug line after a bind or unbind; passes the result on.
    bool logBindingResult(bool done, const char* failure);
    VideoCaptureSessionSenderThread* videoSender();
    /// The decision's reducing and improving halves.
    bool reduceQoS(unsigned int vsFrameRate, unsigned int clntFrameRate, long long vsBitRate, int qb, int tolerated,
                   bool lossless, VideoSource* source);
    bool improveQoS(unsigned int vsFrameRate, long long vsBitRate, bool lossless);
    /// Lowers the rate of a page that fell behind to what it painted.
    bool reduceForPage(unsigned int vsFrameRate, long long vsBitRate, VideoSource* source);
    /// On a shared source: moves the frame rate the page offers to the
    /// source's multi-user control, down when it falls behind, back up when
    /// it keeps up. Never changes the source itself.
    void adjustSharedPageLimit(unsigned int vsFrameRate);
    /// Starts the counts and the statistics afresh after a reduction reached the source.
    void reductionApplied();
    /// Clamps to the encoding limits of the session's requested quality.
    unsigned int clampFrameRate(unsigned int frameRate);
    /// Keeps a start frame that found no socket, so it goes first once the socket is attached.
    void keepStartFrame(Poco::AutoPtr<VideoFrame> frame);

    /// Guards m_pendingStartFrame against the socket hand-over.
    KivMutex m_startFrameMutex;
    Poco::AutoPtr<VideoFrame> m_pendingStartFrame;
};

} // namespace kiv
