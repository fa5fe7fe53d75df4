/*
 * Builds the ffmpeg command line that captures a display and writes the encoded stream to standard
 * output, and decides when that encoder must be restarted. configureEncoderParameter has to run
 * first: it settles the shared input options and checks the tool. doCommonSetup then takes the
 * current quality settings, picks an encoder template and fills in its placeholders, while
 * checkEncoderArguments splits such a line into words and accepts only listed options. A running
 * encoder is not altered: a change of cursor, position or quality, or a wanted key frame, leads to
 * a new set-up, mostly through m_restartRequested.
 */
#include "StreamVideoSourceH264.h"

#include "CaptureDeviceLookup.h"
#include "KivBaseConfig.h"
#include "KivCompToken.h"
#include "KivConversions.h"
#include "KivExecuteCmd.h"
#include "KivFileAccess.h"
#include "KivLogger.h"
#include "KivOSCmd.h"
#include "KivServerGlobals.h"
#include "KivSystemHelpers.h"
#include "MacOSDisplayEntry.h"
#include "QoS.h"
#include "VideoHub.h"

#include <Poco/Util/LayeredConfiguration.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace kiv {

namespace {

constexpr unsigned long long VS = KIV_COMP_VS;
constexpr unsigned long long VS_LOSSLESS = KIV_COMP_VS | KIV_COMP_LOSSLESS;
// Must stay above the config entries: objects of one source file are initialised from top to
// bottom, and those entries build their names from KEY.
const std::string KEY = "Server.Video.StreamVideoSource.";

// Words in square brackets are placeholders that doCommonSetup fills in. The closing dash sends
// the stream to standard output, and checkEncoderArguments insists that it is the last word. Of
// the four encoder templates this is the one with a bit-rate limit.
const char* const TEMPLATE_E1 =
    "[SCALE] -vcodec libx264    -preset [ENC_PRESET] -tune [ENC_TUNE] [ENC_PROFILE] -threads 8 -r [ENC_FRAMERATE] "
    "-minrate [MAXRATE] -maxrate [MAXRATE] -crf [CRF] -intra-refresh [INTRAREFRESH] -g [IFRAMERATE] -bufsize "
    "[BUFSIZE] [PREPEND_FRAMESIZE] -pix_fmt [PIXFORMAT] -f h264 -an -";
// With -crf 0 libx264rgb encodes without loss, so there is no bit rate to fill in. -g counts
// frames: at 60 frames a second this value is 372 days, so in practice key frames come from a
// restarted encoder.
const char* const TEMPLATE_E2 = "[SCALE] -vcodec libx264rgb -preset [ENC_PRESET] -tune [ENC_TUNE] -threads 8 -crf 0 -g "
                                "1928448000 [PREPEND_FRAMESIZE] -f h264 -an -";
const char* const TEMPLATE_E3 =
    "[SCALE] -vcodec libx264    -preset [ENC_PRESET] -pix_fmt yuv444p -profile:v high444 -tune [ENC_TUNE] -threads 8 "
    "-crf 0     -g 1928448000 [PREPEND_FRAMESIZE] -f h264 -an -";
const char* const TEMPLATE_E4 =
    "[SCALE] -vcodec libx264    -preset [ENC_PRESET] -pix_fmt yuv444p -profile:v high444 -tune [ENC_TUNE] -threads 8 "
    "-crf [CRF] -g 1928448000 [PREPEND_FRAMESIZE] -f h264 -an -";
const char* const TEMPLATE_I1 = "-f gdigrab  [DRAW_MOUSE] -r [FRAMERATE] -offset_x [OFFSETX] -offset_y [OFFSETY] "
                                "-video_size [SCREENSIZE] -i desktop";
const char* const TEMPLATE_I2 = "-f dshow -r [FRAMERATE] -i video=screen-capture-recorder -s [RESOLUTION]";
// Despite its name, [XINPUT_MOUSE] receives the capture device, for example 1:none for device 1
// without audio. The size appears twice because -s wants the form 1920x1080 and the scale filter
// wants 1920:1080.
const char* const TEMPLATE_I3 =
    "-f avfoundation -r [FRAMERATE] [DRAW_MOUSE] -s [RESOLUTION] -i [XINPUT_MOUSE] -vf scale=[AVF_SCALE]";
const char* const TEMPLATE_I4 = "-f x11grab -r [FRAMERATE] [DRAW_MOUSE] -s [RESOLUTION] -i [XINPUT_MOUSE]";

struct SupportedEncoding
{
    int encoding;
    int colorFormat;
    int bits;
};

// The combinations of encoding, colour format and bit depth that supportsEncoding accepts. The row
// with 99999 is the end mark of the search, so new rows go before it.
const SupportedEncoding gStreamSupportedEncodings[] = {
    {0, 0, 8}, {2, 0, 8}, {3, 0, 8}, {6, 6, 8}, {9, 125, 8}, {9, 6, 8}, {99999, 0, 8},
};

// The templates and program options become the encoder's arguments: they are
// read from the configuration file only and refused at run time.
bool refuseRuntimeChange(const std::string& key, std::string&, bool&, bool&)
{
    KivBaseConfig::refuseChange("Config setting " + key + " can only be changed in the configuration file");
    return false;
}

std::string readConfigKey(const std::string& key)
{
    KivBaseConfig* base = KivBaseConfig::m_baseConfig.load();
    if (base == nullptr)
        return std::string();
    return base->m_config.getString(key, "");
}

bool isNumber(const std::string& text, bool allowSign)
{
    // Digits only, no blanks and no plus sign. A sign needs at least one digit after it: -1 passes
    // with allowSign, a lone minus or an empty text does not.
    size_t i = 0;
    if (allowSign && !text.empty() && text[0] == '-')
        i = 1;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// "1920x1080"
bool isSize(const std::string& text)
{
    const size_t x = text.find('x');
    return x != std::string::npos && isNumber(text.substr(0, x), false) && isNumber(text.substr(x + 1), false);
}

// A bit rate as bitrateToString writes it, or a plain number with a suffix.
bool isRate(const std::string& text)
{
    if (text.empty())
        return false;
    size_t end = text.size();
    const char last = text.back();
    if (last == 'k' || last == 'K' || last == 'M' || last == 'm' || last == 'G' || last == 'g')
        --end;
    // At least one digit and at most one point: 1.5M and 800k pass, while k alone, 1.2.3 and 4Mb
    // are refused.
    bool digit = false;
    bool point = false;
    for (size_t i = 0; i < end; ++i)
    {
        if (text[i] >= '0' && text[i] <= '9')
            digit = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

bool oneOf(const std::string& text, std::initializer_list<const char*> values)
{
    for (const char* value : values)
    {
        if (text == value)
            return true;
    }
    return false;
}

// The capture device argument of the input templates: "<index>:none", the
// Windows desktop names, or an X display ":n[.s][+x,y]".
bool isCaptureDevice(const std::string& text)
{
    // The index may be negative, so -1:none passes. A bare :none has no index and fails here, then
    // fails the X display test below because of its letters.
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.substr(colon) == ":none" && isNumber(text.substr(0, colon), true))
        return true;
    if (text == "desktop" || text == "video=screen-capture-recorder")
        return true;
    if (!text.empty() && text[0] == ':')
    {
        for (char c : text.substr(1))
        {
            if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == ','))
                return false;
        }
        return text.size() > 1;
    }
    return false;
}

// "scale=W:H", the only filter the templates use.
bool isScaleFilter(const std::string& text)
{
    if (text.compare(0, 6, "scale=") != 0)
        return false;
    const std::string size = text.substr(6);
    const size_t colon = size.find(':');
    return colon != std::string::npos && isNumber(size.substr(0, colon), true) &&
           isNumber(size.substr(colon + 1), true);
}

} // namespace

ConfigStringValue StreamVideoSourceH264::m_streamEncoderOptions(KEY + "Program.Options", "-v 0", {}, 6, VS);
ConfigBoolValue StreamVideoSourceH264::m_optimizedStreamParsing(KEY + "CustomH264Stream", true, 1, VS);
ConfigStringValue StreamVideoSourceH264::m_encodingLosslessTune(KEY + "Encoding.Lossless.Tune", "zerolatency",
                                                                {"auto", "zerolatency", "fastdecode"}, 6, VS);
ConfigIntValue
    StreamVideoSourceH264::m_encodingLosslessAutoTuneLowerThreshold(KEY + "Encoding.Lossless.AutoTune.LowerThreshold",
                                                                    2, 1, 60, 6, VS);
ConfigIntValue
    StreamVideoSourceH264::m_encodingLosslessAutoTuneUpperThreshold(KEY + "Encoding.Lossless.AutoTune.UpperThreshold",
                                                                    8, 1, 60, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderDefault(KEY + "Encoder.Default", "libx264", {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderLibH264Options(KEY + "Encoder.libx264", TEMPLATE_E1, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderLibH264LosslessRGBOptions(KEY + "Encoder.libx264-lossless-rgb24",
                                                                            TEMPLATE_E2, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderLibH264LosslessYUV444Options(KEY + "Encoder.libx264-lossless-yuv444",
                                                                               TEMPLATE_E3, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderLibH264VisuallyLosslessOptions(KEY +
                                                                                     "Encoder.libx264-visual-lossless",
                                                                                 TEMPLATE_E4, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeDevice(KEY + "Input.Default", "avfoundation", {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeGDIOptions(KEY + "Input.gdigrab", TEMPLATE_I1, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeScreenCaptureOptions(KEY + "Input.screencapture", TEMPLATE_I2, {}, 6,
                                                                      VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeAVFoundationOptions(KEY + "Input.avfoundation", TEMPLATE_I3, {}, 6,
                                                                     VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeX11GrabOptions(KEY + "Input.x11grab", TEMPLATE_I4, {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_scrapeCustomOptions(KEY + "Input.custom", "", {}, 6, VS);
ConfigStringValue StreamVideoSourceH264::m_encoderCustomOptions(KEY + "Encoder.custom", "", {}, 1, VS);
// A rate of 0 means that no maximum is recorded for that size; getMaxSvrFrameRate can then fall
// back to QoS::maxFrameRate. There is one table per quality class, chosen in frameRateMapOf.
ConfigFrameRateMap StreamVideoSourceH264::m_maxSvrFrameRateH264Lossy(KEY + "ServerCapabilities.Lossy.MaxFrameRate",
                                                                     "1280x720=0,1920x1080=0", 6, VS_LOSSLESS);
ConfigFrameRateMap StreamVideoSourceH264::m_maxSvrFrameRateH264VisuallyLossless(
    KEY + "ServerCapabilities.VisuallyLossless.MaxFrameRate", "1280x720=0,1920x1080=0", 6, VS_LOSSLESS);
ConfigFrameRateMap
    StreamVideoSourceH264::m_maxSvrFrameRateH264TrulyLossless(KEY + "ServerCapabilities.TruelyLossless.MaxFrameRate",
                                                              "1280x720=0,1920x1080=0", 6, VS_LOSSLESS);

// Shared by the stream sources: written by configureEncoderParameter and read without a lock in
// doCommonSetup, so it has to be settled before a source sets up its encoder.
std::string StreamVideoSourceH264::m_scrapeDeviceOptions;
std::atomic<bool> StreamVideoSourceH264::m_streamVideoSourceAvailable{false};
std::atomic<bool> StreamVideoSourceH264::m_bValidFrameCaptured{false};

bool StreamVideoSourceH264::configureInstance()
{
    // Write level 2; run-time changes of the template rows are refused.
    const auto settle = [](auto& entry, bool restart, bool newSession, bool fileOnly) {
        // The entries marked fileOnly supply or select words of the encoder's command line, hence
        // the callback that refuses a new value at run time.
        entry.registerValue(2, restart, newSession, fileOnly ? &refuseRuntimeChange : nullptr);
    };
    settle(m_streamEncoderOptions, false, true, true);
    settle(m_optimizedStreamParsing, true, true, false);
    settle(m_encodingLosslessTune, false, true, false);
    settle(m_encodingLosslessAutoTuneLowerThreshold, false, true, false);
    settle(m_encodingLosslessAutoTuneUpperThreshold, false, true, false);
    settle(m_encoderDefault, false, true, true);
    settle(m_encoderLibH264Options, false, true, true);
    settle(m_encoderLibH264LosslessRGBOptions, false, true, true);
    settle(m_encoderLibH264LosslessYUV444Options, false, true, true);
    settle(m_encoderLibH264VisuallyLosslessOptions, false, true, true);
    settle(m_scrapeDevice, false, true, true);
    settle(m_scrapeGDIOptions, false, true, true);
    settle(m_scrapeScreenCaptureOptions, false, true, true);
    settle(m_scrapeAVFoundationOptions, false, true, true);
    settle(m_scrapeX11GrabOptions, false, true, true);
    settle(m_scrapeCustomOptions, false, true, true);
    settle(m_encoderCustomOptions, false, true, true);
    settle(m_maxSvrFrameRateH264Lossy, false, false, false);
    settle(m_maxSvrFrameRateH264VisuallyLossless, false, false, false);
    settle(m_maxSvrFrameRateH264TrulyLossless, false, false, false);
    VideoSource::m_bLowLatency.registerValue(2, false, true, nullptr);
    return true;
}

bool StreamVideoSourceH264::configureEncoderParameter()
{
    // The device name picks the input template. A name outside this list is looked up as a key of
    // its own, so a device called foo takes its options from
    // Server.Video.StreamVideoSource.Input.foo.
    const std::string device = m_scrapeDevice.value();
    if (device == "gdigrab")
        m_scrapeDeviceOptions = m_scrapeGDIOptions.value();
    else if (device == "screencapture")
        m_scrapeDeviceOptions = m_scrapeScreenCaptureOptions.value();
    else if (device == "x11grab")
        m_scrapeDeviceOptions = m_scrapeX11GrabOptions.value();
    else if (device == "avfoundation")
        m_scrapeDeviceOptions = m_scrapeAVFoundationOptions.value();
    else if (device == "custom")
        m_scrapeDeviceOptions = m_scrapeCustomOptions.value();
    else
        m_scrapeDeviceOptions = readConfigKey(KEY + "Input." + device);

    // With auto the one candidate is libx264, and it is chosen only if a test capture works;
    // otherwise the value stays auto and the check below reports it.
    if (m_encoderDefault == "auto")
    {
        if (testStreamEncoder(false))
        {
            KIV_COMP_DEBUG(VS, std::string("Setting default encoder to ") + "libx264");
            m_encoderDefault.setString("libx264");
        }
        else
        {
            KivLogger::critical("No valid encoder found");
        }
    }
    if (m_encoderDefault == "auto")
        KivLogger::critical("Can't setup ffmpeg encoder at the moment.");
    // The result depends on the tool check alone; an encoder left at auto is logged but does not
    // make this method fail.
    return checkToolVersion();
}

bool StreamVideoSourceH264::testStreamEncoder(bool)
{
    const std::string input =
        updateParameter(std::string(" -v 0 ") + "-f avfoundation -r 10 -i [AVINDEX]:none", "[AVINDEX]",
                        std::to_string(CaptureDeviceLookup::getAvFoundationDeviceFFmpeg(encoderPath(), 0)));
    const std::string arguments =
        input + " -vcodec libx264   -maxrate 1M -pix_fmt yuv420p -f h264 -an " + " -frames 1 - ";
    KIV_COMP_DEBUG(VS, "Testing capture: " + encoderPath() + arguments);
    bool hasOutput = true;
    bool started = false;
    if (!encoderSupported("Video Encoder Support", encoderPath(), arguments, hasOutput, started))
    {
        KIV_COMP_DEBUG(VS, "Can't capture frame at the moment");
        return false;
    }
    return true;
}

bool StreamVideoSourceH264::checkToolVersion()
{
    // Only success is remembered. After a failure the next call looks for the tool and runs it
    // again.
    if (m_streamVideoSourceAvailable)
        return true;
    std::string line;
    if (checkFileAttributes(encoderPath(), IS_EXECUTABLE) != 0)
    {
        KivLogger::warning("Can't find executable '" + encoderPath() + "', '" + std::string(strerror(errno)) + "'");
        return false;
    }
    std::string output;
    if (!executeCmd("checkToolVersion", encoderPath(), "-version", output, true))
        return false;
    const size_t end = output.find('\n');
    if (end != std::string::npos)
        line = output.substr(0, end);
    KivLogger::information("VideoSource 'stream', tool version " + line);
    // Runs before the source is marked available, so the parsing mode is settled by the time
    // others see the flag.
    validateFeatures(line.c_str());
    m_streamVideoSourceAvailable = true;
    return true;
}

void StreamVideoSourceH264::validateFeatures(const char* versionLine)
{
    const std::string line = versionLine != nullptr ? versionLine : "";
    // The setting is left alone when the line does not mention ffmpeg or names build #2. For
    // another ffmpeg it is turned off, because doCommonSetup would otherwise pass
    // -prepend_framelen to a tool that may not know it.
    if (line.find("ffmpeg") == std::string::npos || line.find("build #2") != std::string::npos)
        return;
    if (m_optimizedStreamParsing)
    {
        KivLogger::warning("Turning off optimzed stream parsing as unknown ffmpeg version is configured");
        m_optimizedStreamParsing.set(false);
    }
}

std::string StreamVideoSourceH264::encoderPath()
{
    // Nothing is put between the two parts, so gAppPath has to end with a path separator.
    return gAppPath + "ffmpeg";
}

bool StreamVideoSourceH264::supportsEncoding(KivVideoStreamSpec spec, int)
{
    // The three fields must match within one row: encoding 9 passes with colour format 6 or 125 at
    // 8 bits, but not with 0. The loop has no count and relies on the end row.
    for (int i = 0; gStreamSupportedEncodings[i].encoding != 99999; ++i)
    {
        const SupportedEncoding& row = gStreamSupportedEncodings[i];
        if (row.encoding == spec.encoding && row.colorFormat == spec.colorFormat && row.bits == spec.bits)
            return true;
    }
    return false;
}

bool StreamVideoSourceH264::vsSupportsEncoding(KivVideoStreamSpec spec)
{
    return supportsEncoding(spec, spec.bits);
}

size_t StreamVideoSourceH264::frameCapacity(const KivVideoStreamSpec& spec)
{
    // Lossless and visually lossless frames compress far less, so they get 32 MiB instead of 16
    // MiB.
    if (spec.encoding == 9 || spec.encoding == 24 || (spec.encoding == 6 && spec.colorFormat == 6))
        return 33554432;
    return 16777216;
}

bool StreamVideoSourceH264::doCommonSetup()
{
    // Asked at every set-up, so that a restart after the displays changed
    // looks the index up again; unchanged displays cost no lookup.
    bool remembered = false;
    m_avIndex = CaptureDeviceLookup::deviceIndexOf(id(), encoderPath(), m_displayIndex, remembered);
    m_avIndexRemembered = remembered;
    const VideoQualitySpec spec = specForNewEncoder(m_encoderGeneration);
    const int e = spec.m_streamSpec.encoding;
    const int c = spec.m_streamSpec.colorFormat;
    m_isHEVCStream = e == 20 || e == 22 || e == 24;

    // Encodings 9 and 24 count as lossless. Their template depends on the colour format, 6 for YUV
    // 4:4:4 and 125 for RGB; with another format they use the default encoder below, as the lossy
    // encodings do.
    const bool lossless = e == 9 || e == 24;
    if (e == 6 && c == 6)
    {
        m_encoderOptions = m_encoderLibH264VisuallyLosslessOptions.value();
    }
    else if (lossless && c == 6)
    {
        m_encoderOptions = m_encoderLibH264LosslessYUV444Options.value();
    }
    else if (lossless && c == 125)
    {
        m_encoderOptions = m_encoderLibH264LosslessRGBOptions.value();
    }
    else
    {
        const std::string name = m_encoderDefault.value();
        if (name == "libx264")
            m_encoderOptions = m_encoderLibH264Options.value();
        else if (name == "custom")
            m_encoderOptions = m_encoderCustomOptions.value();
        else
            m_encoderOptions = readConfigKey(KEY + "Encoder." + name);
        if (m_encoderOptions.empty())
        {
            KivLogger::error("Can't find encoder definitions under '" + KEY + "Encoder." + name);
            return false;
        }
    }

    // The order matters to ffmpeg, where options apply to the file that follows them: general
    // options, then the input with its -i, then the encoding options before the output dash.
    std::string command = m_streamEncoderOptions.value() + " " + m_scrapeDeviceOptions + " " + m_encoderOptions;
    command = updateParameter(command, "[XINPUT_MOUSE]", std::to_string(m_avIndex) + ":none");
    // Remembered so that heEventActive can tell later whether the cursor setting has moved away
    // from what this encoder was started with.
    m_capturingCursor = VideoHub::capturingCursor();
    command = updateParameter(command, "[DRAW_MOUSE]", m_capturingCursor ? " -capture_cursor 1" : " -capture_cursor 0");
    if (m_optimizedStreamParsing)
    {
        command = updateParameter(command, "[PREPEND_FRAMESIZE]", "-prepend_framelen 1");
    }
    else
    {
        // The blank after the placeholder is removed with it, so a template must have one there.
        command = updateParameter(command, "[PREPEND_FRAMESIZE] ", "");
        KivLogger::information("Using custom h264 stream encoding has been turned off");
    }
    command = updateParameter(command, "[MAXRATE]", bitrateToString(spec.m_avgBitRate, false));
    const int crf =
        (e == 6 && c == 6) ? QoS::getVisuallyLosslessCRF(spec.m_streamSpec) : static_cast<int>(spec.m_quality);
    command = updateParameter(command, "[CRF]", std::to_string(crf));
    command = updateParameter(command, "[INTRAREFRESH]", m_iIntraRefresh.get() ? "1" : "0");
    command = updateParameter(command, "[ENC_PRESET]", m_bLowLatency.get() ? "ultrafast" : "superfast");

    std::string bufferSize;
    const long long buffer = m_iBufferSize.get();
    if (buffer > 0)
    {
        bufferSize = std::to_string(buffer / 1024) + "k";
    }
    else
    {
        const long long a = spec.m_avgBitRate;
        const long long r = spec.m_defaultAvgBitRate;
        // Without a configured size the buffer holds four, three or two seconds of stream, less
        // the further the bit rate a has sunk below the default r. With r at 4000000 the limits
        // are 3200000 and 2000000: a rate of 4000000 gives 16000000, 2500000 gives 7500000 and
        // 1000000 gives 2000000.
        const auto r8 = static_cast<int32_t>(static_cast<double>(r) * 0.8);
        const auto r5 = static_cast<int32_t>(static_cast<double>(r) * 0.5);
        bufferSize = bitrateToString(a >= r8 ? 4 * a : (a >= r5 ? 3 * a : 2 * a), false);
    }
    command = updateParameter(command, "[BUFSIZE]", bufferSize);
    const std::string serverSize = std::to_string(spec.m_serverWidth) + "x" + std::to_string(spec.m_serverHeight);
    command = updateParameter(command, "[AVF_SCALE]",
                              std::to_string(spec.m_serverWidth) + ":" + std::to_string(spec.m_serverHeight));
    command = updateParameter(command, "[RESOLUTION]", serverSize);
    // Capture runs at the server size; a filter is added only if the output differs in width or
    // height, and otherwise the placeholder becomes empty.
    const bool scaled = spec.m_outputWidth != spec.m_serverWidth || spec.m_outputHeight != spec.m_serverHeight;
    const std::string outputScale = std::to_string(spec.m_outputWidth) + ":" + std::to_string(spec.m_outputHeight);
    command = updateParameter(command, "[SCALE]", scaled ? "-vf scale=" + outputScale : "");
    command = updateParameter(command, "[SCALE_RESOLUTION]", scaled ? "scale=" + outputScale : "");
    if (scaled)
        KIV_COMP_DEBUG(VS, "Scaling output stream size to " + std::to_string(spec.m_outputWidth) + "x" +
                               std::to_string(spec.m_outputHeight));

    std::string profile;
    // Only the default libx264 template has a place for the profile; the other built-in ones name
    // their own or none. Encoding 9 therefore leaves it empty, and has its own case to avoid the
    // warning.
    switch (e)
    {
    case 0:
        profile = "-profile:v baseline";
        break;
    case 2:
        profile = "-profile:v main";
        break;
    case 3:
        profile = "-profile:v high";
        break;
    case 6:
        profile = "-profile:v high444";
        break;
    case 9:
        break;
    case 20:
        profile = c == 6 ? "-profile:v main444-8" : "-profile:v main";
        break;
    default:
        KivLogger::warning(id() + ": Unsupported encoding profile '" + videoEncodingToString(e, c) +
                           "', ignoring parameter");
        break;
    }
    command = updateParameter(command, "[ENC_PROFILE]", profile);
    command = updateParameter(command, "[PIXFORMAT]", c == 6 ? "yuv444p" : "yuv420p");

    const unsigned int frameRate = encoderRateFor(spec, m_intervalCount);
    m_implementedFrameRate = frameRate;
    // Key frames for joiners and clients that fell behind come from a
    // restart on request, not from the encoder's schedule.
    command = updateParameter(command, "[IFRAMERATE]",
                              m_iIFrameRate.get() > 0 ? std::to_string(m_iIFrameRate.get()) : std::string("-1"));
    command = updateParameter(command, "[FRAMERATE]", std::to_string(frameRate));
    command = updateParameter(command, "[ENC_FRAMERATE]", std::to_string(frameRate));
    command = updateParameter(command, "[OFFSETX]", std::to_string(m_display->xoffset()));
    command = updateParameter(command, "[OFFSETY]", std::to_string(m_display->yoffset()));
    command = updateParameter(command, "[SCREENSIZE]",
                              std::to_string(m_display->width()) + "x" + std::to_string(m_display->height()));

    std::string tune = "zerolatency";
    if (lossless)
    {
        const std::string configured = m_encodingLosslessTune.value();
        if (configured != "auto")
        {
            tune = configured;
        }
        else
        {
            const unsigned int s = spec.m_frameRate;
            const auto lower = static_cast<unsigned int>(m_encodingLosslessAutoTuneLowerThreshold.get());
            const auto upper = static_cast<unsigned int>(m_encodingLosslessAutoTuneUpperThreshold.get());
            // While no frame has been distributed the choice is made afresh. Later set-ups keep
            // the last choice between the thresholds, so a wavering rate does not flip the tune at
            // each restart. With 2 and 8: a rate of 2 selects fastdecode, 5 leaves it so, 8
            // changes to zerolatency, and 5 then stays at zerolatency until the rate is down to 2
            // again.
            if (framesDistributed() == 0)
                m_losslessFastDecode = s <= lower;
            if (m_losslessFastDecode)
            {
                if (s >= upper)
                    m_losslessFastDecode = false;
            }
            else if (s <= lower)
            {
                m_losslessFastDecode = true;
            }
            tune = m_losslessFastDecode ? "fastdecode" : "zerolatency";
        }
    }
    command = updateParameter(command, "[ENC_TUNE]", tune);

    m_commandOptions = command;
    KIV_COMP_DEBUG(VS, "Stream command options: " + m_commandOptions);
    m_frameCounter = 0;
    return true;
}

bool StreamVideoSourceH264::checkEncoderArguments(const std::string& arguments, std::vector<std::string>& argv,
                                                  std::string& rejected)
{
    // Splits at white space with no quoting, so no value can contain a blank. argv holds the full
    // word list even when the check fails, so callers must look at the result before using it;
    // rejected is written only on refusal.
    argv.clear();
    std::istringstream words(arguments);
    std::string word;
    while (words >> word)
        argv.push_back(word);

    // Options without a value, then options with a value and the test of
    // that value.
    static const std::set<std::string> flags = {"-an", "-nostdin", "-y", "-hide_banner"};
    auto valueAllowed = [](const std::string& option, const std::string& value) -> int {
        // -1: unknown option, 0: refused value, 1: allowed.
        if (option == "-v" || option == "-loglevel")
            return oneOf(value, {"0", "quiet", "panic", "fatal", "error", "warning", "info"}) ? 1 : 0;
        if (option == "-f")
            return oneOf(value, {"avfoundation", "x11grab", "gdigrab", "dshow", "h264", "hevc"}) ? 1 : 0;
        if (option == "-r" || option == "-framerate" || option == "-threads" || option == "-crf" ||
            option == "-capture_cursor" || option == "-draw_mouse" || option == "-intra-refresh" ||
            option == "-prepend_framelen" || option == "-frames" || option == "-frames:v" || option == "-offset_x" ||
            option == "-offset_y" || option == "-qp")
            return isNumber(value, false) ? 1 : 0;
        // A sign is allowed because doCommonSetup writes -1 when the configured key frame interval
        // is not above 0.
        if (option == "-g")
            return isNumber(value, true) ? 1 : 0;
        if (option == "-s" || option == "-video_size")
            return isSize(value) ? 1 : 0;
        if (option == "-minrate" || option == "-maxrate" || option == "-bufsize" || option == "-b:v")
            return isRate(value) ? 1 : 0;
        if (option == "-i")
            return isCaptureDevice(value) ? 1 : 0;
        if (option == "-vf")
            return isScaleFilter(value) ? 1 : 0;
        if (option == "-vcodec" || option == "-c:v")
            return oneOf(value, {"libx264", "libx264rgb", "libx265"}) ? 1 : 0;
        if (option == "-preset")
            return oneOf(value, {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"}) ? 1 : 0;
        if (option == "-tune")
            return oneOf(value, {"zerolatency", "fastdecode", "film", "animation", "stillimage"}) ? 1 : 0;
        if (option == "-profile:v")
            return oneOf(value, {"baseline", "main", "high", "high444", "main444-8"}) ? 1 : 0;
        if (option == "-pix_fmt")
            return oneOf(value, {"yuv420p", "yuv444p", "rgb24", "bgr0"}) ? 1 : 0;
        // An option outside this list is refused by the loop just like a bad value; a template
        // that uses a new option needs a rule here first.
        return -1;
    };

    bool outputSeen = false;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        const std::string& token = argv[i];
        if (token == "-")
        {
            // Standard output, the one output allowed, at the very end.
            if (outputSeen || i + 1 != argv.size())
            {
                rejected = token;
                return false;
            }
            outputSeen = true;
            continue;
        }
        // A word with no option before it would be taken by ffmpeg as an output file. For example,
        // -y out.mp4 is refused here, as -y takes no value.
        if (token.empty() || token[0] != '-')
        {
            rejected = token;
            return false;
        }
        if (flags.count(token) != 0)
            continue;
        // Covers a missing value, an unknown option and a refused value. For -crf abc, rejected
        // becomes both words; for a closing -crf without a value, just the option.
        if (i + 1 >= argv.size() || valueAllowed(token, argv[i + 1]) != 1)
        {
            rejected = i + 1 < argv.size() ? token + " " + argv[i + 1] : token;
            return false;
        }
        // Steps over the value, which was checked with its option; otherwise the -1 after -g would
        // be read as an option.
        ++i;
    }
    if (!outputSeen)
    {
        rejected = "(no output to standard output)";
        return false;
    }
    return true;
}

ConfigFrameRateMap& StreamVideoSourceH264::frameRateMapOf(const KivVideoStreamSpec& spec)
{
    // Same classes as in frameCapacity, except that the two high-quality ones have separate
    // tables. Reading and storing a maximum both go through here, so they use the same table for a
    // spec.
    ConfigFrameRateMap& map = (spec.encoding == 9 || spec.encoding == 24)     ? m_maxSvrFrameRateH264TrulyLossless
                              : (spec.encoding == 6 && spec.colorFormat == 6) ? m_maxSvrFrameRateH264VisuallyLossless
                                                                              : m_maxSvrFrameRateH264Lossy;
    // The table's points exist once its text was loaded.
    map.get();
    return map;
}

bool StreamVideoSourceH264::heEventActive(VideoSourceEvent event, long long tick)
{
    if (event == VSE_CAPTURE_CURSOR_CHANGE)
    {
        const bool current = VideoHub::capturingCursor();
        KIV_COMP_TRACE(VS, id() + ": isCapturingCursor() " + (current ? "1" : "0") + ": m_capturingCursor " +
                               (m_capturingCursor ? "1" : "0"));
        // Active while the setting differs from the one of the last set-up; the restart stores the
        // new one, which ends the event.
        return current != m_capturingCursor;
    }
    return VideoSource::heEventActive(event, tick);
}

bool StreamVideoSourceH264::heProcessEvent(VideoSourceEvent event)
{
    switch (static_cast<int>(event))
    {
    case VSE_CAPTURE_CURSOR_CHANGE:
    case VSE_SCREEN_POSITION_CHANGE:
        // Both are fixed in the command line at start, so a running encoder cannot follow them.
        doRestart();
        return true;
    case VSE_SCREEN_SIZE_CHANGE:
        KivLogger::error(id() + ": Invalid event received " + vseToString(event));
        return false;
    default:
        KIV_COMP_DEBUG(VS, id() + ": StreamVideoSource can't handle event " + vseToString(event));
        return false;
    }
}

bool StreamVideoSourceH264::doRestart()
{
    // Only sets a flag; no process is touched here. While m_locked is set no restart is requested,
    // and the result is true either way.
    KIV_COMP_DEBUG(VS, id() + ": Requesting internal restart");
    // The queued frames stay: they precede the new encoder's key frame, and
    // the old encoder's further frames depend on them.
    if (!m_locked)
        m_restartRequested = true;
    return true;
}

namespace {

// When each display's stream source last restarted its encoder for a key frame.
Poco::FastMutex sKeyFrameRestartMutex;
// Keyed by display rather than by source object, so a new source for the same display still
// observes the waiting time. The mutex guards it because sources on different threads can share
// it.
std::map<int, uint64_t> sKeyFrameRestarts;

} // namespace

bool StreamVideoSourceH264::keyFrameRequestAllowed()
{
    Poco::FastMutex::ScopedLock lock(sKeyFrameRestartMutex);
    const auto last = sKeyFrameRestarts.find(m_displayIndex);
    // A display without an entry may restart at once. Otherwise the full interval must have passed
    // since the time forceKeyFrame stored; asking does not change that time.
    return last == sKeyFrameRestarts.end() || getTickCount() - last->second >= KEY_FRAME_RESTART_INTERVAL_MS;
}

bool StreamVideoSourceH264::forceKeyFrame()
{
    {
        Poco::FastMutex::ScopedLock lock(sKeyFrameRestartMutex);
        sKeyFrameRestarts[m_displayIndex] = getTickCount();
    }
    KIV_COMP_DEBUG(VS, id() + ": Restarting the encoder for a key frame");
    // A new encoder begins its stream with a key frame, which is why a restart serves the request.
    // With a -g as long as in the lossless templates, waiting for the next scheduled one is no
    // option.
    if (!m_locked)
        m_restartRequested = true;
    return true;
}

bool StreamVideoSourceH264::applyVQSToVS()
{
    KIV_COMP_DEBUG(VS, id() + ": Changing stream specs to \"" + getVQS().toString() + "\"");
    m_vqsChangePending = false;
    // Teardown and set-up are done directly only on the source's own thread. Another thread sets
    // the flag instead and returns before the new settings are in effect.
    if (Poco::Thread::current() == &m_thread)
    {
        KIV_COMP_DEBUG(VS, id() + ": VideoSource thread is reinitializing");
        doTeardown();
        doSetup();
    }
    else
    {
        KIV_COMP_DEBUG(VS, id() + ": External restart of VideoSource");
        m_restartRequested = true;
    }
    return true;
}

unsigned int StreamVideoSourceH264::getMaxSvrFrameRate(bool fallback)
{
    const VideoQualitySpec spec = getVQS();
    // Looked up by the server size, not the scaled output size. Without fallback a stored 0 is
    // returned as it is, so a caller can tell an unrecorded maximum from an assumed one.
    const unsigned int rate = frameRateMapOf(spec.m_streamSpec)
                                  .getFrameRate(static_cast<unsigned long long>(spec.m_serverWidth),
                                                static_cast<unsigned long long>(spec.m_serverHeight));
    if (rate == 0 && fallback)
        return QoS::maxFrameRate(spec.m_streamSpec);
    return rate;
}

void StreamVideoSourceH264::setMaxSvrFrameRate(unsigned int rate)
{
    const VideoQualitySpec spec = getVQS();
    frameRateMapOf(spec.m_streamSpec)
        .setFrameRate(static_cast<unsigned long long>(spec.m_serverWidth),
                      static_cast<unsigned long long>(spec.m_serverHeight), rate);
}

unsigned int StreamVideoSourceH264::getImplementedMaxFrameRate()
{
    return m_implementedFrameRate;
}

unsigned int StreamVideoSourceH264::encoderRateFor(const VideoQualitySpec& spec, uint64_t interval)
{
    // The rate the quality settings ask, held to 2 above the measured maximum once that has
    // stood for a while, unless a higher rate is being tried.
    const unsigned int frameRate = spec.safeFrameRate();
    // A trial rate replaces the limit below but does not go above the asked rate: with a trial of
    // 40, asking for 60 gives 40 and asking for 30 gives 30.
    const unsigned int trial = m_encoderTrialRate.load();
    if (trial != 0)
        return std::min(frameRate, trial);
    const unsigned int maxRate = getMaxSvrFrameRate(true);
    // With a maximum of 30, a wish of 60 becomes 32, while 31 is left alone. The limit starts more
    // than 8 intervals after the maximum was set: set at interval 100, it holds from 109 on.
    if (maxRate != 0 && frameRate >= maxRate + 2 && m_maxServerFrameRateSet.load() + 8 < interval)
        return maxRate + 2;
    return frameRate;
}

unsigned int StreamVideoSourceH264::encoderFrameRate()
{
    // While new quality settings wait for their encoder, the rate that encoder will run at.
    const unsigned int running = m_implementedFrameRate.load();
    // A rate of 0 counts as no running encoder. In these three cases the rate is worked out from
    // the current settings by the function that doCommonSetup uses too, as the stored rate would
    // describe an encoder about to be replaced.
    if (running == 0 || m_vqsChangePending.load() || m_restartRequested.load())
        return encoderRateFor(getVQS(), getGlobalIntervalCount());
    return running;
}

Poco::AutoPtr<VideoFrame> StreamVideoSourceH264::getNextVideoFrame()
{
    // The same setting decides whether doCommonSetup adds -prepend_framelen, so the reader chosen
    // here has to go with the command line of the running encoder.
    if (m_optimizedStreamParsing)
        return getNextVideoFrameOpt();
    return getNextVideoFrameTrad();
}

} // namespace kiv
