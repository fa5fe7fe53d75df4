/*
 * Compresses raw pictures to H.264 in this process through libx264 functions held in g_x264_
 * pointers. configureInstance has to run first, since applyVQS refuses to open an encoder before
 * it. Quality values are stored by configureValues and reach x264 when applyVQS builds the
 * parameter block and opens a new encoder. encodePicture feeds that encoder, takeOutput copies
 * what comes out into the queue m_output, and encodePicture hands out the oldest entry. A change
 * of size or colour format reopens the encoder, and pictures drained from the old one go through
 * the same queue. m_mutex is taken again by applyVQS while configureValues or encodePicture holds
 * it, so it has to stay re-entrant.
 */
#include "Libx264VideoEncoder.h"

#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "NativeVideoSource.h"
#include "QoS.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"
#include "VideoSource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sched.h>
#endif
#include <unistd.h>

namespace kiv {

// setYUV444Parameters and setOtherParameters compare against these preset names, so a name added
// here gets no tuning of its own until they have a branch for it.
ConfigStringValue s_encodingPreset("Server.Video.H264.Encoder.Preset", "ultrafast",
                                   {"ultrafast", "superfast", "veryfast", "faster", "fast"}, 6, KIV_COMP_VS);
ConfigStringValue s_encodingTune("Server.Video.H264.Encoder.Tune", "zerolatency", {"zerolatency", "fastdecode"}, 6,
                                 KIV_COMP_VS);
// The default of -1 becomes one thread per usable processor in threadsFor.
ConfigIntValue s_encodingThreadNumber("Server.Video.H264.Encoder.Threads", -1, -1, 32, 6, KIV_COMP_VS);

namespace {

// Set once and not cleared again; it says that configureInstance was called, not that the library
// was loaded, which applyVQS checks separately.
std::atomic<bool> s_initLibX264LibraryCalled{false};

// Profile names by encoding number; none for 1, 4, 5 and above 6.
const char* const gX264ProfileNames[] = {"baseline", nullptr, "main", "high", nullptr, nullptr, "high444"};

// 2, 3 and 6 are also indexes into gX264ProfileNames. The lossless numbers 9 and 24 lie beyond
// that table, so those encodings run without a named profile.
constexpr int ENCODING_H264_MAIN = 2;
constexpr int ENCODING_H264_HIGH = 3;
constexpr int ENCODING_H264_HIGH_YUV444 = 6;
constexpr int ENCODING_H264_LOSSLESS = 9;
constexpr int ENCODING_HEVC_LOSSLESS = 24;
// applyVQS maps these four to x264 colour spaces; another number leaves the colour space that
// x264's defaults chose.
constexpr int COLOR_YUV420P = 0;
constexpr int COLOR_YUV444P = 6;
constexpr int COLOR_NV12 = 30;
constexpr int COLOR_RGB24 = 125;

// Row order matters, because getTab picks rows by index. A factor is the stride in 256ths of the
// picture width: BGRA's 1024 gives four bytes per pixel, so 1920 pixels need 7680 bytes.
const X264CspTab kCspTabs[] = {
    {3, {256, 128, 128}}, // I420, YV12, I422, YV16
    {2, {256, 256, 0}},   // NV12, NV21, NV16
    {3, {256, 256, 256}}, // I444, YV24
    {1, {1024, 0, 0}},    // BGRA
    {1, {768, 0, 0}},     // BGR, RGB
};

} // namespace

// Expects the bare colour space without flag bits such as high depth, which x264EncoderFrameAlloc
// masks off. A format without a row is logged and gets the packed three-byte row, so the returned
// reference is valid in that case too.
const X264CspTab& getTab(int csp)
{
    switch (csp)
    {
    case X264_CSP_I420:
    case X264_CSP_YV12:
    case X264_CSP_I422:
    case X264_CSP_YV16:
        return kCspTabs[0];
    case X264_CSP_NV12:
    case X264_CSP_NV21:
    case X264_CSP_NV16:
        return kCspTabs[1];
    case X264_CSP_I444:
    case X264_CSP_YV24:
        return kCspTabs[2];
    case X264_CSP_BGRA:
        return kCspTabs[3];
    case X264_CSP_BGR:
    case X264_CSP_RGB:
        return kCspTabs[4];
    default:
        KivLogger::critical("Unsupported color format in libx264 encoder " + std::to_string(csp));
        return kCspTabs[4];
    }
}

// The flag is raised before the library is loaded, so after a failed load applyVQS returns false
// at its libX264Loaded test instead of logging that this call was forgotten.
bool Libx264VideoEncoder::configureInstance()
{
    s_initLibX264LibraryCalled.store(true);
    // A change takes effect for new client sessions, without a restart.
    s_encodingPreset.registerValue(2, false, true, nullptr);
    s_encodingTune.registerValue(2, false, true, nullptr);
    s_encodingThreadNumber.registerValue(2, false, true, nullptr);
    return initLibX264Library();
}

// spec must not be null, as configure reads it straight away; source may be null and then just
// gives a shorter name. The parameter block is allocated before configure, because a non-zero
// output size already makes configureValues open the encoder and write to the block. The applyVQS
// after it also covers a spec whose size left the encoder unopened.
Libx264VideoEncoder::Libx264VideoEncoder(NativeVideoSource* source, std::string name, VideoQualitySpec* spec)
    : NativeVideoEncoder(source, std::move(name), spec)
{
    m_name = source != nullptr ? "VS:" + source->vsNumber() + " (LibX264 Encoder)" : std::string("LibX264 Encoder");
    m_x264Param = static_cast<x264_param_t*>(std::calloc(1, sizeof(x264_param_t)));
    configure(spec);
    applyVQS();
    KIV_TRACE(m_name + ": Created");
}

// Opens nothing: the parameter block stays all zero until configureValues or encodePicture brings
// a new size, or applyVQS is called.
Libx264VideoEncoder::Libx264VideoEncoder(std::string name) : NativeVideoEncoder(nullptr, std::string(), nullptr)
{
    m_name = std::move(name);
    m_x264Param = static_cast<x264_param_t*>(std::calloc(1, sizeof(x264_param_t)));
    KIV_TRACE(m_name + ": Created");
}

// Fractions of the frame rate and quality are cut off by the casts, so 29.97 becomes 29. Unless
// the output size changed, the open encoder keeps its old parameters until applyVQS is called.
bool Libx264VideoEncoder::configure(VideoQualitySpec* spec)
{
    KIV_TRACE(m_name + ": Configure: " + spec->toString());
    Libx264EncoderConfig config;
    config.streamSpec = spec->m_streamSpec;
    config.frameRate = static_cast<int>(spec->m_frameRate);
    config.quality = static_cast<int>(spec->m_quality);
    config.avgBitRate = spec->m_avgBitRate;
    config.outputWidth = spec->m_outputWidth;
    config.outputHeight = spec->m_outputHeight;
    config.visuallyLosslessCRF = QoS::getVisuallyLosslessCRF(spec->m_streamSpec);
    config.intraRefresh = VideoSource::m_iIntraRefresh.get();
    config.iFrameRate = VideoSource::m_iIFrameRate.get();
    config.bufferSize = VideoSource::m_iBufferSize.get();
    return configureValues(config);
}

// Takes over the frame: the caller's pointer is cleared at once, and the frame is either returned
// or released here. The returned picture may stem from an earlier frame when x264 delays its
// output, so its sequence number comes from the encoder's output count and not from the input
// frame.
VideoFrame* Libx264VideoEncoder::encodeVideoFrame(VideoFrame*& frame)
{
    VideoFrame* in = frame;
    frame = nullptr;
    m_heldBack = false;
    if (in->m_status != VideoFrame::FS_OK)
        return in;
    unsigned char* const planes[3] = {in->m_planes[0], in->m_planes[1], in->m_planes[2]};
    Libx264EncodedPicture picture;
    const EncodeResult result = encodePicture(planes, static_cast<long>(in->m_width), static_cast<long>(in->m_height),
                                              in->m_colorFormat, picture);
    // x264 has copied the pixels by the time encodePicture returns, and that call clears its plane
    // pointers, so the frame can go before the result is looked at.
    in->release();
    if (result != EncodeResult::Picture)
    {
        // Lets the caller tell a delayed picture from a failure, as both return null.
        m_heldBack = result == EncodeResult::NoPictureYet;
        return nullptr;
    }
    long width = 0;
    long height = 0;
    {
        // A quality change from a session's thread sets the size meanwhile.
        KivScopedLock lock(&m_mutex);
        width = m_inWidth;
        height = m_inHeight;
    }
    VideoFrame* out = new VideoFrame(static_cast<int>(width), static_cast<int>(height), picture.sequence);
    if (picture.keyPicture)
        out->m_flags |= VideoFrame::FLAG_ID_FRAME | VideoFrame::FLAG_START;
    unsigned char* data = out->allocateImageDataBuffer(picture.data.size());
    std::memcpy(data, picture.data.data(), picture.data.size());
    return out;
}

// Pictures still inside x264 are drained and thrown away, while those already in m_output are
// counted in the log. The lock ends before the blocks are freed. A plain free is enough for the
// picture record, since its planes were borrowed from callers.
Libx264VideoEncoder::~Libx264VideoEncoder()
{
    {
        KivScopedLock lock(&m_mutex);
        closeEncoder(false);
        if (!m_output.empty())
            KIV_DEBUG(m_name + ": " + std::to_string(m_output.size()) + " encoded frames dropped at close");
    }
    std::free(m_x264Picture);
    std::free(m_x264Param);
    KIV_TRACE(m_name + ": Deleted");
}

int Libx264VideoEncoder::usableProcessors()
{
    // The processors this thread may run on: a server held to a few of the
    // machine's processors (taskset, a container's cpuset) would otherwise
    // start a slice thread per processor of the machine, and a picture
    // waits for its slowest slice.
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The call fails when the kernel's processor mask does not fit in cpu_set_t; the count of
    // online processors is used then, or 1 if that is unknown too.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

// With 8 processors, -1 gives 8 threads, -2 gives 4 and -16 gives 0, which leaves the choice to
// x264. Zero and positive settings pass through unchanged.
int Libx264VideoEncoder::threadsFor(int setting, int processors)
{
    return setting < 0 ? processors / -setting : setting;
}

// Needs no lock, as encodePicture takes the request with an atomic exchange. Several requests
// before the next picture merge into one key picture.
bool Libx264VideoEncoder::cmdGenerateIDF()
{
    m_generateIDF.store(true);
    return true;
}

// Stores the values for the next applyVQS and reopens by itself just for a new size. The
// comparison is with the size last in use, which encodePicture may have set from a picture.
bool Libx264VideoEncoder::configureValues(const Libx264EncoderConfig& config)
{
    KivScopedLock lock(&m_mutex);
    m_config = config;
    const KivVideoEncoding encoding = config.streamSpec.encoding;
    if (encoding != m_encoding)
    {
        m_encoding = encoding;
        // The range test comes before the index, so 9 gives no profile instead of a read past the
        // seven entries.
        m_profile = (encoding >= 0 && encoding <= 6) ? gX264ProfileNames[encoding] : nullptr;
        KIV_TRACE(m_name + ": Profile " + std::to_string(encoding));
    }
    const KivColorFormat color = config.streamSpec.colorFormat;
    m_trulyLossless = encoding == ENCODING_H264_LOSSLESS || encoding == ENCODING_HEVC_LOSSLESS;
    // True lossless sets both flags, so setModeParameters has to test m_trulyLossless first.
    // Encoding 6 counts as visually lossless just with 4:4:4 input; with 4:2:0 it uses the
    // ordinary quality value.
    m_visuallyLossless = m_trulyLossless || (encoding == ENCODING_H264_HIGH_YUV444 && color == COLOR_YUV444P);
    m_frameRate = config.frameRate;
    m_crf = m_trulyLossless ? 0 : (m_visuallyLossless ? config.visuallyLosslessCRF : config.quality);
    m_avgBitRate = config.avgBitRate;
    m_colorFormat = color;
    if (config.outputWidth != m_inWidth || config.outputHeight != m_inHeight)
    {
        m_inWidth = config.outputWidth;
        m_inHeight = config.outputHeight;
        reopenForNewSize();
    }
    return true;
}

// The record is kept and reused across reopens, and is there for the destructor to free even when
// -1 is returned. param must already hold the final colour space and width, because the strides
// are computed from them. No pixel memory is allocated: encodePicture lends the planes for one
// call at a time.
int Libx264VideoEncoder::x264EncoderFrameAlloc(x264_picture_t*& picture, x264_param_t* param)
{
    if (picture == nullptr)
        picture = static_cast<x264_picture_t*>(std::calloc(1, sizeof(x264_picture_t)));
    const int csp = param->i_csp;
    const int base = csp & X264_CSP_MASK;
    if (base == X264_CSP_V210 || base < 1 || base > 16)
        return -1;
    g_x264_picture_init(picture);
    picture->img.i_csp = csp;
    const X264CspTab& tab = getTab(base);
    picture->img.i_plane = tab.planes;
    const int depth = (csp & X264_CSP_HIGH_DEPTH) ? 2 : 1;
    // For I420 at width 1920 this gives 1920, then (1920 * 128) >> 8 = 960 for both chroma planes.
    // The depth factor doubles it for two-byte samples.
    for (int i = 0; i < tab.planes; ++i)
        picture->img.i_stride[i] = ((param->i_width * tab.widthFactor[i]) >> 8) * depth;
    for (int i = 0; i < 4; ++i)
        picture->img.plane[i] = nullptr;
    return 0;
}

// Later steps overwrite earlier ones: x264 defaults, preset and tune, profile, then this class's
// common, mode and colour-format values. A failure before closeEncoder leaves the previous encoder
// open although m_x264Param has already been rewritten, so params() may then not describe the
// running encoder.
bool Libx264VideoEncoder::applyVQS()
{
    KivScopedLock lock(&m_mutex);
    if (!s_initLibX264LibraryCalled.load())
    {
        KivLogger::critical("Libx264VideoEncoder: configureInstance() not called !!!");
        return false;
    }
    if (!libX264Loaded())
        return false;
    // A frame rate of 0 (a client's unclamped quality spec) would divide by
    // zero below and is no rate x264 can run at.
    if (m_frameRate <= 0)
    {
        KivLogger::error(m_name + ": Invalid frame rate " + std::to_string(m_frameRate));
        return false;
    }
    x264_param_t* p = m_x264Param;
    // Starting from defaults keeps values of the previous mode, such as the lossless quantiser
    // limits, from leaking into the new one.
    g_x264_param_default(p);
    const std::string preset = s_encodingPreset.get();
    const std::string tune = s_encodingTune.get();
    if (g_x264_param_default_preset(p, preset.c_str(), tune.c_str()) < 0)
    {
        KivLogger::critical(m_name + ": Can't set cpu encoder presets");
        return false;
    }
    if (m_profile != nullptr && g_x264_param_apply_profile(p, m_profile) < 0)
    {
        KivLogger::critical(m_name + ": Can't set cpu encoder profile to " + m_profile);
        return false;
    }
    switch (m_colorFormat)
    {
    case COLOR_YUV420P:
        p->i_csp = X264_CSP_I420;
        KIV_DEBUG("Using YUV420p as input format");
        break;
    case COLOR_YUV444P:
        p->i_csp = X264_CSP_I444;
        break;
    case COLOR_NV12:
        p->i_csp = X264_CSP_NV12;
        KIV_DEBUG("Using NV12 as input format");
        break;
    case COLOR_RGB24:
        p->i_csp = X264_CSP_RGB;
        break;
    default:
        break;
    }
    // Holds for all modes but true lossless, which setModeParameters switches to a constant
    // quantiser.
    p->rc.i_rc_method = X264_RC_CRF;
    p->i_width = static_cast<int>(m_inWidth);
    p->i_height = static_cast<int>(m_inHeight);
    if (x264EncoderFrameAlloc(m_x264Picture, p) != 0)
    {
        KivLogger::critical(m_name + ": Can't allocate input frame for cpu encoder");
        return false;
    }
    // Has to come before the colour-format step, which copies i_threads into the slice and
    // lookahead thread counts.
    buildParameters(threadsFor(s_encodingThreadNumber.get(), usableProcessors()));
    setModeParameters();
    const bool fastDecode = tune == "fastdecode";
    if (m_colorFormat == COLOR_YUV444P)
        setYUV444Parameters(preset, fastDecode);
    else
        setOtherParameters(preset, tune, fastDecode);

    // The old encoder is closed just before the new one is opened; what it still held moves to
    // m_output under its old sequence numbers.
    closeEncoder(true);
    // Counted from here, so that pictures drained at the close keep their numbers.
    m_frameCount = 0;
    // Back at zero, this also makes the next picture a key picture, through the test for 1 in
    // encodePicture.
    m_picturesIn = 0;
    m_x264Encoder = g_x264_encoder_open(p);
    if (m_x264Encoder == nullptr)
    {
        KivLogger::critical(m_name + ": Can't create libx264 cpu encoder");
        return false;
    }
    // Remembered separately because configureValues can change m_colorFormat while the encoder
    // still runs with the old format; encodePicture compares against this one.
    m_openColorFormat = m_colorFormat;
    return true;
}

// Values common to all modes. applyVQS has made sure that m_frameRate is above zero, which the
// time base needs.
void Libx264VideoEncoder::buildParameters(int threads)
{
    x264_param_t* p = m_x264Param;
    p->i_threads = threads;
    p->b_intra_refresh = m_config.intraRefresh ? 1 : 0;
    p->i_fps_num = static_cast<uint32_t>(m_frameRate);
    p->i_timebase_num = 1;
    // One time stamp tick is one picture, matching the count that encodePicture uses as i_pts: at
    // 30 pictures per second, stamp 30 is one second.
    p->i_timebase_den = static_cast<uint32_t>(m_frameRate);
    p->i_log_level = X264_LOG_ERROR;
    p->i_bframe_pyramid = 0;
    p->analyse.i_direct_mv_pred = 0;
    p->analyse.i_mv_range = 512;
    // x264 takes the level times ten: up to 31 pictures per second get level 4.0, from 32 on level
    // 4.2.
    p->i_level_idc = m_frameRate < 32 ? 40 : 42;
    p->vui.b_fullrange = 0;
    p->i_dpb_size = 1;
    p->i_keyint_max = 250;
    // 15 pictures per second give 15, while 60 give 25.
    p->i_keyint_min = std::min(m_frameRate, 25);
    p->rc.i_qp_max = 69;
}

// Overrides part of buildParameters and is itself partly overridden by the colour-format step that
// follows, so a value set here is not final.
void Libx264VideoEncoder::setModeParameters()
{
    x264_param_t* p = m_x264Param;
    if (m_trulyLossless)
    {
        KIV_DEBUG(m_name + ": Truly lossless");
        p->b_cabac = 0;
        // x264's value for an unlimited interval: key pictures come from the first picture and
        // from cmdGenerateIDF, not from a period.
        p->i_keyint_max = 1 << 30;
        p->analyse.b_fast_pskip = 0;
        p->analyse.f_psy_rd = 0.0f;
        p->analyse.b_psy = 0;
        p->rc.i_vbv_max_bitrate = 0;
        p->rc.i_vbv_buffer_size = 0;
        // A constant quantiser of 0 is what makes x264 lossless; the factors of 1.0 keep picture
        // types from getting different quantisers.
        p->rc.i_rc_method = X264_RC_CQP;
        p->rc.i_qp_constant = 0;
        p->rc.i_qp_max = 0;
        p->rc.f_rf_constant = 0.0f;
        p->rc.f_ip_factor = 1.0f;
        p->rc.f_pb_factor = 1.0f;
        p->i_keyint_min = m_frameRate;
    }
    else if (m_visuallyLossless)
    {
        KIV_DEBUG(m_name + ": Visually lossless");
        p->b_cabac = 1;
        p->i_keyint_max = 250;
        // This mode implies 4:4:4 input, so setYUV444Parameters always runs next and writes the
        // buffer size, the rate limit and the rate factor; the last is why m_crf is just logged
        // here.
        p->rc.i_vbv_max_bitrate = 0;
        p->rc.i_vbv_buffer_size = 0;
        KIV_DEBUG(m_name + ": Visually lossless crf = " + std::to_string(m_crf));
    }
    else
    {
        // 0 keeps the interval of 250 from buildParameters.
        if (m_config.iFrameRate > 0)
            p->i_keyint_max = m_config.iFrameRate;
        p->b_cabac = 0;
        p->rc.i_vbv_buffer_size = static_cast<int>(static_cast<int32_t>(m_config.bufferSize) / 1024);
        // x264 expects kilobits: 8000000 becomes 7812. Under the rate factor method, f_rf_constant
        // below is the value that steers quality.
        p->rc.i_vbv_max_bitrate = static_cast<int>(m_avgBitRate / 1024);
        p->rc.i_qp_constant = m_crf;
        p->rc.f_rf_constant = static_cast<float>(m_crf);
    }
}

// Used for 4:4:4 input in all modes, lossless included. The common values come first and the
// preset branches then replace some of them, so the order has to stay. The division by m_frameRate
// relies on the check in applyVQS.
void Libx264VideoEncoder::setYUV444Parameters(const std::string& preset, bool fastDecode)
{
    x264_param_t* p = m_x264Param;
    const long long kbps = m_avgBitRate / 1024;
    const long long kbitsPerFrame = kbps / m_frameRate;
    p->b_cabac = 1;
    p->i_bframe_adaptive = 0;
    p->i_csp = X264_CSP_I444;
    p->i_lookahead_threads = p->i_threads;
    p->i_slice_count = p->i_threads;
    p->analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
    p->analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
    p->analyse.i_chroma_qp_offset = 6;
    p->analyse.b_weighted_bipred = 0;
    p->rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    // The quantiser of the mode: 0 stays lossless, visually lossless keeps
    // its configured rate factor.
    p->rc.i_qp_constant = m_crf;
    p->rc.f_rf_constant = static_cast<float>(m_crf);
    // The buffer holds 2048 kilobits, or one picture's share of the bit rate if that is larger.
    // 100000000 bits per second at 30 pictures make 97656 / 30 = 3255, so the buffer is 3255 and
    // starts full.
    long long buffer = 2048;
    if (kbitsPerFrame > 2048)
    {
        p->rc.f_vbv_buffer_init = 1.0f;
        buffer = kbitsPerFrame;
    }
    // The constants cancel out to the part of the buffer that one picture's share fills. 20000000
    // bits per second at 30 pictures give about 651 / 2048 = 0.32, so a larger initial fill
    // already in the block is kept. The clamp catches rounding, as 3255.2 / 3255 is slightly above
    // 1.
    const double x =
        (static_cast<double>(kbps) * 1024.0 / m_frameRate) / 1.024 / (static_cast<double>(buffer) * 1000.0);
    double fill = std::max(static_cast<double>(p->rc.f_vbv_buffer_init), x);
    fill = std::min(1.0, std::max(0.0, fill));
    p->rc.i_vbv_buffer_size = static_cast<int>(buffer);
    p->rc.f_vbv_buffer_init = static_cast<float>(fill);

    // Shared by the fastdecode cases of veryfast, faster and fast. It sets the slice count back to
    // 0, so it must run after the one slice per thread assigned above.
    auto blockB = [p]() {
        p->i_sync_lookahead = 4;
        p->i_slice_count = 0;
        p->i_bframe_adaptive = 1;
        p->i_bframe_pyramid = 2;
        p->rc.f_pb_factor = 1.0f;
        p->analyse.i_direct_mv_pred = 1;
        p->analyse.i_weighted_pred = -1;
        p->analyse.i_mv_range_thread = 72;
    };
    if (preset == "ultrafast")
    {
        // Comes after setModeParameters, so this preset runs without CABAC even in the visually
        // lossless mode.
        p->b_cabac = 0;
        p->analyse.intra = 0;
        p->analyse.inter = 0;
        if (fastDecode)
        {
            p->i_lookahead_threads = 1;
            p->i_sync_lookahead = 1;
            p->analyse.i_mv_range_thread = 72;
            p->i_slice_count = 0;
        }
    }
    else if (preset == "superfast")
    {
        // Without fastdecode, superfast keeps the common values above.
        if (fastDecode)
        {
            p->b_cabac = 0;
            p->i_lookahead_threads = 1;
            p->i_sync_lookahead = 4;
            p->i_slice_count = 0;
            p->i_bframe_adaptive = 1;
            p->i_bframe_pyramid = 2;
            p->analyse.i_direct_mv_pred = 1;
            p->analyse.i_mv_range_thread = 72;
        }
    }
    else if (preset == "veryfast" || preset == "faster")
    {
        p->analyse.inter = 275;
        if (fastDecode)
        {
            p->b_cabac = 0;
            p->i_lookahead_threads = 2;
            blockB();
        }
    }
    else if (preset == "fast")
    {
        p->analyse.inter = 275;
        p->analyse.i_chroma_qp_offset = 4;
        if (fastDecode)
        {
            p->b_cabac = 0;
            p->i_lookahead_threads = 1;
            blockB();
        }
    }
}

// Handles the formats other than 4:4:4. ultrafast has no branch and gets just the thread settings
// below. Encodings other than main and high keep each branch's base values, with b_cabac as the
// mode set it.
void Libx264VideoEncoder::setOtherParameters(const std::string& preset, const std::string& tune, bool fastDecode)
{
    x264_param_t* p = m_x264Param;
    if (fastDecode)
    {
        p->b_vfr_input = 1;
        p->i_slice_count = 0;
        p->i_lookahead_threads = 1;
        // Without sliced threads x264 works on several pictures at once and so delays its output,
        // which encodePicture reports as NoPictureYet.
        p->b_sliced_threads = 0;
        p->i_sync_lookahead = 1;
        p->analyse.i_mv_range_thread = 72;
    }
    else
    {
        p->i_lookahead_threads = p->i_threads;
        // One slice per thread lets the threads share a single picture instead of waiting for
        // further ones.
        p->i_slice_count = p->i_threads;
    }
    // Overwrites the adaptive B-frame and CABAC values, so it has to follow the base values of a
    // branch. Whatever a caller writes after it, such as f_pb_factor, stands.
    auto blockC = [p](int weightedPred) {
        p->b_cabac = 0;
        p->i_sync_lookahead = 4;
        p->i_bframe_adaptive = 1;
        p->i_bframe_pyramid = 2;
        p->analyse.i_direct_mv_pred = 1;
        p->analyse.i_weighted_pred = weightedPred;
    };
    const bool high = m_encoding == ENCODING_H264_HIGH;
    const bool main = m_encoding == ENCODING_H264_MAIN;
    if (preset == "superfast")
    {
        p->i_bframe_adaptive = 0;
        p->analyse.intra = 1;
        p->analyse.inter = 1;
        p->analyse.b_weighted_bipred = 0;
        if (high)
        {
            p->analyse.intra = 3;
            p->analyse.inter = 3;
            if (fastDecode)
                blockC(0);
            else
                p->b_cabac = 1;
        }
        else if (main)
        {
            if (fastDecode)
            {
                blockC(0);
                p->rc.f_pb_factor = 1.3f;
            }
            else
                p->b_cabac = 1;
        }
    }
    else if (preset == "veryfast" || preset == "faster")
    {
        p->i_bframe_adaptive = 0;
        p->analyse.intra = 1;
        p->analyse.inter = 273;
        // Skipped just for faster with fastdecode, where the value from x264's own preset stays.
        if (preset == "veryfast" || !fastDecode)
            p->analyse.b_weighted_bipred = 0;
        if (fastDecode)
        {
            p->i_lookahead_threads = 2;
            p->rc.f_pb_factor = 1.0f;
            p->analyse.i_weighted_pred = -1;
        }
        if (high)
        {
            p->analyse.intra = 3;
            p->analyse.inter = 275;
            if (fastDecode)
                blockC(-1);
            else
                p->b_cabac = 1;
        }
        else if (main)
        {
            if (fastDecode)
            {
                blockC(-1);
                p->rc.f_pb_factor = 1.0f;
            }
            else
                p->b_cabac = 1;
        }
    }
    else if (preset == "fast")
    {
        p->i_bframe_adaptive = 0;
        p->analyse.intra = 1;
        p->analyse.inter = 273;
        p->analyse.b_weighted_bipred = 0;
        p->analyse.i_chroma_qp_offset = -2;
        if (fastDecode)
        {
            p->analyse.i_weighted_pred = -1;
            p->rc.f_pb_factor = 1.0f;
        }
        if (high)
        {
            // Writes the same fields as blockC with values of its own; the other case is
            // fastdecode, the second tune the setting lists.
            if (tune == "zerolatency")
            {
                p->analyse.intra = 3;
                p->analyse.inter = 275;
                p->i_sync_lookahead = 0;
                p->i_bframe_adaptive = 0;
                p->i_bframe_pyramid = 0;
                p->b_cabac = 1;
                p->analyse.i_weighted_pred = 1;
                p->analyse.i_direct_mv_pred = 0;
            }
            else
            {
                blockC(-1);
                p->analyse.intra = 3;
                p->analyse.inter = 275;
            }
        }
        else if (main)
        {
            // Survives just without fastdecode, as blockC turns CABAC off again.
            p->b_cabac = 1;
            if (fastDecode)
                blockC(-1);
        }
    }
}

// Called with m_mutex held. When no encoder can be opened, encodePicture fails until applyVQS
// succeeds or another size arrives; pictures of the same size do not trigger a new attempt.
void Libx264VideoEncoder::reopenForNewSize()
{
    // An encoder left open with the old size would read the new pictures'
    // planes with the old geometry.
    if (!applyVQS())
        closeEncoder(true);
}

// Does nothing without an open encoder, so it can be called twice. The callers hold m_mutex. With
// keepDelayed false the held pictures are still drained but not stored.
void Libx264VideoEncoder::closeEncoder(bool keepDelayed)
{
    if (m_x264Encoder == nullptr)
        return;
    // Pictures x264 still holds (frame threads, lookahead) are taken out
    // before the close, so that none is lost on a reopen.
    for (;;)
    {
        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        x264_picture_t output;
        g_x264_picture_init(&output);
        // A null input picture asks x264 for one it still holds; 0 or an error ends the loop.
        const int size = g_x264_encoder_encode(m_x264Encoder, &nals, &nalCount, nullptr, &output);
        if (size <= 0)
            break;
        if (keepDelayed)
            takeOutput(size, nals, nalCount, output);
    }
    g_x264_encoder_close(m_x264Encoder);
    m_x264Encoder = nullptr;
}

// x264 owns the NAL memory and reuses it on the next encode call, so the bytes are copied here.
// Sequence numbers start at 1 after each open.
bool Libx264VideoEncoder::takeOutput(int size, x264_nal_t* nals, int nalCount, const x264_picture_t& output)
{
    Libx264EncodedPicture picture;
    picture.sequence = ++m_frameCount;
    // Goes by the type x264 reports for the output, because with delayed pictures the latest
    // input's type belongs to another picture.
    picture.keyPicture = output.i_type == X264_TYPE_IDR || output.i_type == X264_TYPE_I;
    picture.data.reserve(static_cast<size_t>(size));
    for (int i = 0; i < nalCount; ++i)
        picture.data.insert(picture.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    m_output.push_back(std::move(picture));
    return true;
}

// The planes are borrowed for the length of the call. One picture goes in and at most one comes
// out, which may be an older one, even from before a reopen. out is written just when Picture is
// returned.
Libx264VideoEncoder::EncodeResult Libx264VideoEncoder::encodePicture(unsigned char* const planes[3], long width,
                                                                     long height, KivColorFormat colorFormat,
                                                                     Libx264EncodedPicture& out)
{
    KivScopedLock lock(&m_mutex);
    // A picture of another colour format than the encoder was opened with
    // (converted before a quality change reached the converter) would be
    // read with the wrong plane sizes: it reopens the encoder like a new size.
    if (width != m_inWidth || height != m_inHeight || (m_x264Encoder != nullptr && colorFormat != m_openColorFormat))
    {
        m_inWidth = width;
        m_inHeight = height;
        m_colorFormat = colorFormat;
        reopenForNewSize();
        KIV_DEBUG(m_name + ": Updated input stream parameter");
    }
    if (m_x264Encoder == nullptr)
    {
        KivLogger::critical(m_name + ": Encoding failed");
        return EncodeResult::Failed;
    }
    x264_picture_t output;
    g_x264_picture_init(&output);
    // Never null here: applyVQS prepares the record before it opens an encoder.
    x264_picture_t* input = m_x264Picture;
    // Time stamps count the pictures put in: with pictures held back, the
    // output count would repeat them.
    input->i_pts = m_picturesIn++;
    // The exchange stands first so that the first picture also uses up a pending request; the
    // other way round, the request would stay set and turn the second picture into a key picture
    // too. m_picturesIn was already raised above, so 1 means the first picture.
    if (m_generateIDF.exchange(false) || m_picturesIn == 1)
        input->i_type = X264_TYPE_KEYFRAME;
    else
        input->i_type = X264_TYPE_P;
    // All three pointers are passed on, even for NV12; i_plane tells x264 how many to read.
    for (int i = 0; i < 3; ++i)
        input->img.plane[i] = planes[i];
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int size = g_x264_encoder_encode(m_x264Encoder, &nals, &nalCount, input, &output);
    // The planes belong to the caller and may be released after this call, so no pointer to them
    // is kept.
    for (int i = 0; i < 3; ++i)
        input->img.plane[i] = nullptr;
    if (size < 0)
    {
        KivLogger::critical(m_name + ": Encoding failed");
        return EncodeResult::Failed;
    }
    // 0 bytes: x264 keeps the picture back for now (frame threads or
    // lookahead); it comes out on a later call or when the encoder closes.
    if (size > 0)
        takeOutput(size, nals, nalCount, output);
    if (m_output.empty())
        return EncodeResult::NoPictureYet;
    // If a reopen drained two old pictures and this call added one, the first old picture is
    // returned and two wait for later calls.
    out = std::move(m_output.front());
    m_output.pop_front();
    return EncodeResult::Picture;
}

} // namespace kiv
