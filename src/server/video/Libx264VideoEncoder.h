#pragma once
// The in-process H.264 encoder over libx264 (bound at run time): the whole
// parameter set is rebuilt from the quality values and the settings on every
// change and the x264 encoder reopened; pictures are forced to P unless a
// key picture is due.

#include "KivLibX264.h"
#include "KivMutex.h"
#include "KivVideoStreamSpec.h"
#include "NativeVideoEncoder.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace kiv {

class ConfigStringValue;
class ConfigIntValue;
/// Server.Video.H264.Encoder.Preset, .Tune and .Threads
extern ConfigStringValue s_encodingPreset;
extern ConfigStringValue s_encodingTune;
extern ConfigIntValue s_encodingThreadNumber;

/// What the encoder takes of a quality spec and of the video source's
/// settings; filled from them on every configure.
struct Libx264EncoderConfig
{
    KivVideoStreamSpec streamSpec{0, 0, 8};
    int frameRate = 30;
    int quality = 18;
    long long avgBitRate = 0;
    long outputWidth = 0;
    long outputHeight = 0;
    /// Server.Video.Encoding.H264VisuallyLossless.CRF
    int visuallyLosslessCRF = 12;
    /// Server.Video.IntraRefresh, Server.Video.IFrameRate, Server.Video.BufferSize
    bool intraRefresh = false;
    int iFrameRate = 0;
    long long bufferSize = 0;
};

/// One encoded picture: its NAL units in Annex B form, its output sequence
/// number and whether x264 made it an IDR or I picture.
struct Libx264EncodedPicture
{
    std::vector<unsigned char> data;
    int sequence = 0;
    bool keyPicture = false;
};

/// libx264 encoder of one native video source. configureValues, applyVQS
/// and encodePicture exclude one another under m_mutex (the source thread
/// encodes while a quality change may arrive from a session's thread);
/// cmdGenerateIDF only sets a flag.
class Libx264VideoEncoder : public NativeVideoEncoder
{
public:
    enum class EncodeResult
    {
        Picture,
        NoPictureYet,
        Failed
    };

    /// Registers the three encoder settings and loads libx264; start-up.
    static bool configureInstance();

    /// The encoder of a native source: configured from spec and opened.
    Libx264VideoEncoder(NativeVideoSource* source, std::string name, VideoQualitySpec* spec);
    /// An encoder without a source, configured later with configureValues.
    explicit Libx264VideoEncoder(std::string name);
    /// Drains and closes the x264 encoder.
    ~Libx264VideoEncoder() override;

    void doShutdown() override {}
    /// Takes the requested quality and the video source's encoder settings.
    bool configure(VideoQualitySpec* spec) override;
    /// A frame that is not ok comes back itself; a picture x264 holds back
    /// gives null with pictureHeldBack() set.
    VideoFrame* encodeVideoFrame(VideoFrame*& frame) override;
    bool pictureHeldBack() const override { return m_heldBack; }
    Libx264VideoEncoder(const Libx264VideoEncoder&) = delete;
    Libx264VideoEncoder& operator=(const Libx264VideoEncoder&) = delete;

    /// Takes new quality values; a new output size reopens the encoder at once.
    bool configureValues(const Libx264EncoderConfig& config);
    /// Rebuilds the parameters and reopens the x264 encoder; true when one is open.
    bool applyVQS() override;
    /// Encodes one picture of the given planes (tight strides of colorFormat).
    /// A new size reopens the encoder first. Pictures x264 holds back come
    /// out in order on later calls; NoPictureYet is not a failure.
    EncodeResult encodePicture(unsigned char* const planes[3], long width, long height, KivColorFormat colorFormat,
                               Libx264EncodedPicture& out);
    /// The next picture is a key picture.
    bool cmdGenerateIDF() override;

    /// Prepares the input picture record (allocated on first use): colour
    /// space, plane count and strides of param's size; 0, or -1 for an
    /// unsupported colour space.
    static int x264EncoderFrameAlloc(x264_picture_t*& picture, x264_param_t* param);

    /// The parameter block as last built (for inspection).
    const x264_param_t& params() const { return *m_x264Param; }
    bool isOpen() const { return m_x264Encoder != nullptr; }

    /// x264 threads for a setting value: -n is the processor count / n, 0 lets x264 choose.
    static int threadsFor(int setting, int processors);
    /// The processors the calling thread may run on (its affinity), at least 1.
    static int usableProcessors();

private:
    void buildParameters(int threads);
    void setModeParameters();
    void setYUV444Parameters(const std::string& preset, bool fastDecode);
    void setOtherParameters(const std::string& preset, const std::string& tune, bool fastDecode);
    /// applyVQS for a new picture size; closes the encoder when that fails.
    void reopenForNewSize();
    /// Closes the open encoder after taking out what it still holds.
    void closeEncoder(bool keepDelayed);
    bool takeOutput(int size, x264_nal_t* nals, int nalCount, const x264_picture_t& output);

    x264_t* m_x264Encoder = nullptr;
    x264_param_t* m_x264Param = nullptr;
    x264_picture_t* m_x264Picture = nullptr;
    int m_frameCount = 0;
    /// Pictures put in since the encoder was opened.
    int m_picturesIn = 0;
    std::atomic<bool> m_generateIDF{false};
    long m_inWidth = 0;
    long m_inHeight = 0;
    int m_frameRate = 30;
    bool m_visuallyLossless = false;
    bool m_trulyLossless = false;
    KivColorFormat m_colorFormat = 0;
    /// The colour format the open encoder takes.
    KivColorFormat m_openColorFormat = 0;
    KivVideoEncoding m_encoding = 99999;
    int m_crf = 18;
    long long m_avgBitRate = 0;
    const char* m_profile = nullptr;
    KivMutex m_mutex;

    Libx264EncoderConfig m_config;
    /// Encoded pictures not handed out yet, oldest first.
    std::deque<Libx264EncodedPicture> m_output;
    bool m_heldBack = false;
};

/// Plane count and width factors (256 = full width) of an x264 colour space.
struct X264CspTab
{
    int planes;
    int widthFactor[3];
};
const X264CspTab& getTab(int csp);

} // namespace kiv
