#pragma once
// The stream video source: runs the outside program "ffmpeg" from the
// application folder and cuts the H.264 it writes to its standard output into
// one frame per encoded picture.

#include "AccessUnitSplitter.h"
#include "ConfigBoolValue.h"
#include "ConfigFrameRateMap.h"
#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "VideoSource.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace kiv {

/// A VideoSource of type 1. Its own thread builds the command, starts and
/// reads the encoder and cleans up; other threads may only kill the encoder
/// (prepareStopThread, shutdown at teardown), never close its stream, so a
/// blocked read ends with end of file and the stream is closed where it is read.
/// Static settings are registered on the main thread at start-up.
class StreamVideoSourceH264 : public VideoSource
{
public:
    StreamVideoSourceH264(VideoQualitySpec& spec, KivVideoStreamSpec streamSpec, MacOSDisplayEntry* display);
    ~StreamVideoSourceH264() override;

    // Thread hooks.
    void prepareStopThread() override;
    bool doSetup() override;
    void doCleanup() override;
    bool doTeardown() override;

    // Events and quality changes.
    bool heEventActive(VideoSourceEvent event, long long tick) override;
    bool heProcessEvent(VideoSourceEvent event) override;
    Poco::AutoPtr<VideoFrame> getNextVideoFrame() override;
    bool isAvailable() override { return true; }
    bool doRestart() override;
    /// The outside encoder can't be asked for a key frame: a new encoder is
    /// started, and the running one delivers until its successor's first
    /// picture (a key frame) is there.
    bool forceKeyFrame() override;
    /// At most one such restart a second per display.
    bool keyFrameRequestAllowed() override;
    static constexpr uint64_t KEY_FRAME_RESTART_INTERVAL_MS = 1000;
    bool newOutputNeedsNewEncoder() const override { return true; }
    bool applyVQSToVS() override;
    bool vsSupportsEncoding(KivVideoStreamSpec spec) override;
    unsigned int getMaxSvrFrameRate(bool fallback) override;
    void setMaxSvrFrameRate(unsigned int rate) override;
    unsigned int getImplementedMaxFrameRate() override;
    unsigned int encoderFrameRate() override;
    /// The rate an encoder started now with these settings would run at.
    unsigned int encoderRateFor(const VideoQualitySpec& spec, uint64_t interval);

    virtual bool doCommonSetup();
    virtual Poco::AutoPtr<VideoFrame> getNextVideoFrameTrad();
    virtual Poco::AutoPtr<VideoFrame> getNextVideoFrameOpt();

    void shutdownEncoder();

    // Start-up.
    static bool configureInstance();
    static bool configureEncoderParameter();
    /// Runs a one-frame screen capture through the outside encoder; true when it works.
    static bool testStreamEncoder(bool verbose);
    static bool checkToolVersion();
    static void validateFeatures(const char* versionLine);
    static std::string encoderPath();
    static bool supportsEncoding(KivVideoStreamSpec spec, int bits);

    /// Splits the filled argument string at blanks and checks every option
    /// and value against what the encoder templates may ask for; false (with
    /// the offending token in rejected) for anything else: other outputs,
    /// protocols, filters other than scaling, unknown options.
    static bool checkEncoderArguments(const std::string& arguments, std::vector<std::string>& argv,
                                      std::string& rejected);
    /// Frame buffer capacity for a stream spec.
    static size_t frameCapacity(const KivVideoStreamSpec& spec);

    // Settings.
    static ConfigStringValue m_streamEncoderOptions;
    static ConfigBoolValue m_optimizedStreamParsing;
    static ConfigStringValue m_encodingLosslessTune;
    static ConfigIntValue m_encodingLosslessAutoTuneLowerThreshold;
    static ConfigIntValue m_encodingLosslessAutoTuneUpperThreshold;
    static ConfigStringValue m_encoderDefault;
    static ConfigStringValue m_encoderLibH264Options;
    static ConfigStringValue m_encoderLibH264LosslessRGBOptions;
    static ConfigStringValue m_encoderLibH264LosslessYUV444Options;
    static ConfigStringValue m_encoderLibH264VisuallyLosslessOptions;
    static ConfigStringValue m_scrapeDevice;
    static ConfigStringValue m_scrapeGDIOptions;
    static ConfigStringValue m_scrapeScreenCaptureOptions;
    static ConfigStringValue m_scrapeAVFoundationOptions;
    static ConfigStringValue m_scrapeX11GrabOptions;
    static ConfigStringValue m_scrapeCustomOptions;
    static ConfigStringValue m_encoderCustomOptions;
    static ConfigFrameRateMap m_maxSvrFrameRateH264Lossy;
    static ConfigFrameRateMap m_maxSvrFrameRateH264VisuallyLossless;
    static ConfigFrameRateMap m_maxSvrFrameRateH264TrulyLossless;

    /// The input template chosen at start-up.
    static std::string m_scrapeDeviceOptions;
    static std::atomic<bool> m_streamVideoSourceAvailable;
    /// Set once any stream source has delivered a frame.
    static std::atomic<bool> m_bValidFrameCaptured;

    std::string m_encoderOptions;
    std::string m_commandOptions;
    std::atomic<bool> m_capturingCursor{true};
    int m_avIndex = -1;
    /// The current encoder's device index came from memory, not from a
    /// lookup at its set-up.
    bool m_avIndexRemembered = false;
    std::atomic<unsigned int> m_implementedFrameRate{0};
    bool m_isHEVCStream = false;
    bool m_losslessFastDecode = false;

protected:
    /// Starts the encoder with the checked argument vector; the read end of
    /// its output pipe, or -1.
    int startEncoder(const std::vector<std::string>& argv);
    /// The encoder's stream ended or broke while the source runs: restart it
    /// when it had delivered frames.
    void encoderStreamBroken(const char* what);
    Poco::AutoPtr<VideoFrame> dataFrame(unsigned char* buffer, size_t size);
    /// A data frame of the given sequence number and encoder generation owning buffer.
    Poco::AutoPtr<VideoFrame> makeFrame(unsigned char* buffer, size_t size, int32_t sequence, uint32_t generation);
    /// True when the running encoder was started before the quality settings' output
    /// size or stream spec changed: its frames are no longer distributed.
    bool encoderOutdated();
    /// At a restart while the source runs: the running encoder goes on as the
    /// retiring one, read until its successor has written.
    void retireEncoder();
    /// The retiring encoder's next picture while its successor has written
    /// nothing; null (the retiring encoder then ended) once it has.
    Poco::AutoPtr<VideoFrame> retiringFrame();
    /// Kills and reaps the retiring encoder and closes its stream; source thread.
    void endRetiring();
    /// Kills the process in pid and reaps it; pid -1 after.
    void killProcess(std::atomic<int>& pid);
    bool sizeMatchesDisplay();
    /// Kills the encoder and reaps it; any thread.
    void killEncoder();
    /// Closes the encoder's stream; only on the source's own thread.
    void closeStream();
    /// The marker frame after a read that brought no data.
    Poco::AutoPtr<VideoFrame> noFrame(bool readAttempted);
    /// The encoder's output ended: logged, restart asked for, no frame.
    Poco::AutoPtr<VideoFrame> encoderEnded();
    /// The marker frame when no read may be tried now (size changed, no
    /// encoder stream); null when the stream can be read.
    Poco::AutoPtr<VideoFrame> notReadable();
    /// Reads up to size bytes; fewer only at end of stream or on an error.
    size_t readFully(unsigned char* target, size_t size);
    size_t readFully(FILE* stream, unsigned char* target, size_t size);
    /// Reads and drops size bytes; the count dropped, fewer only at end of
    /// stream or on an error.
    size_t skipBytes(size_t size);
    /// The most a frame of the current stream spec may hold.
    virtual size_t frameBufferCapacity();
    static ConfigFrameRateMap& frameRateMapOf(const KivVideoStreamSpec& spec);

    FILE* m_encoderStream = nullptr;
    std::atomic<int> m_encoderPid{-1};
    Poco::Mutex m_encoderMutex;
    bool m_firstRead = true;
    AccessUnitSplitter m_splitter;
    /// Bytes read that begin the next access unit.
    std::vector<unsigned char> m_carry;
    /// Frames read from the current encoder process.
    uint64_t m_framesSinceSetup = 0;
    /// The generation of the current encoder's frames (VideoSource::specForNewEncoder).
    uint32_t m_encoderGeneration = 0;
    /// The encoder a restart replaces, its stream, the sequence number of
    /// its last frame and when it was replaced (tick).
    FILE* m_retiringStream = nullptr;
    std::atomic<int> m_retiringPid{-1};
    int32_t m_retiringSequence = 0;
    uint32_t m_retiringGeneration = 0;
    uint64_t m_retiringSince = 0;
};

} // namespace kiv
