// A display's video set-up and the quality changes that follow it, as a client
// sends them on the control socket, through VideoQualitySpec into the native
// pipeline: the colour-conversion stage (its own context and frame layout) on
// a captured picture of the display's size, then the x264 encoder's open and
// one encode at the size and rate the quality settles on. In process, no X
// server.
//
// Input: the first line is the display's size "WIDTHxHEIGHT"; each side is
// held to 1..640 x 1..480 so that one input (several encoder opens) stays well
// under 100 ms. Every further line (at most kMaxMessages) is one control
// message text:
//   {"type":12,"session":0,"VConf":"3,0,8"}        video set-up
//   {"type":88,"session":0,"ChWdh":..,"ChHgt":..,"ChFr":..,"ChBr":..,"ChQt":..,"VConf":..}
//                                                   quality change
//   {"type":15,"session":0}                          video stop
// Any other text is read as quality settings in their message form ("VQSFr",
// "VQSEncW", ...) and held within the display's limits. After every message
// the running stream (if any) is reconfigured as a source takes new settings.
//
// libswscale and libx264 are not instrumented, so beyond ASan on our own code
// the pictures lie in buffers followed by an inaccessible page: a captured
// picture (at the display's stream size) and a converted one each with the
// slack their frames have. Every read or write past them faults. A
// second conversion runs each method (libswscale, our vector and plain
// converters) into such a copy of the frame's layout.

#include "FuzzSupport.h"

#include "ConversionJob.h"

#include "ConfigIntValue.h"
#include "DisplayConfig.h"
#include "EncodeVideoFrameEvent.h"
#include "KivLibAv.h"
#include "KivMessage.h"
#include "KivMutex.h"
#include "KvlCSCom.h"
#include "Libx264VideoEncoder.h"
#include "MacOSDisplayEntry.h"
#include "NativeVideoSourceColorConv.h"
#include "QoS.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"

#include <Poco/NumberParser.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kiv;

namespace {

constexpr int kMaxDisplayWidth = 640;
constexpr int kMaxDisplayHeight = 480;
constexpr int kMaxMessages = 6;

MacOSDisplayEntry* s_display = nullptr;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_video_quality: %s\n", what.c_str());
    std::abort();
}

int parseSide(const std::string& text, int maximum)
{
    int value = 1;
    if (!Poco::NumberParser::tryParse(text, value))
        return 1;
    return std::clamp(value, 1, maximum);
}

void setDisplaySize(const std::string& line)
{
    const std::size_t cross = line.find('x');
    const int width = parseSide(line.substr(0, cross), kMaxDisplayWidth);
    const int height = cross == std::string::npos ? width : parseSide(line.substr(cross + 1), kMaxDisplayHeight);
    s_display->m_screenWidth = width;
    s_display->m_screenHeight = height;
    s_display->adjustStreamParameter(true);
}

/// What every quality setting that reaches a source must hold to.
void checkLimited(const VideoQualitySpec& spec, const std::string& where)
{
    const int maxWidth = std::max(2, s_display->m_streamWidth.load());
    const int maxHeight = std::max(2, s_display->m_streamHeight.load());
    if (spec.m_outputWidth % 2 != 0 || spec.m_outputHeight % 2 != 0 || spec.m_outputWidth < 2 ||
        spec.m_outputHeight < 2 || spec.m_outputWidth > maxWidth || spec.m_outputHeight > maxHeight)
        fail(where + ": output size " + std::to_string(spec.m_outputWidth) + "x" + std::to_string(spec.m_outputHeight) +
             " outside 2.." + std::to_string(maxWidth) + "x" + std::to_string(maxHeight) + " or odd");
    if (spec.m_frameRate < 1)
        fail(where + ": frame rate 0");
}

/// The client's quality change as the capture session applies it to its settings.
void applyQualityChange(KivMessage& message, VideoQualitySpec& spec)
{
    int quality = 0;
    int frameRate = 0;
    int bitRate = 0;
    int width = 0;
    int height = 0;
    auto readInt = [&](const std::string& key, int& out) {
        if (message.isNotNull(key))
            out = message.getIntValue(key);
    };
    KivVideoStreamSpec requested = spec.m_streamSpec;
    try
    {
        readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_QTY, quality);
        readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_FR, frameRate);
        readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_BR, bitRate);
        readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_WIDTH_INC, width);
        readInt(KvlCSCom::KIV_CLNT_PARAM_CHANGE_HEIGHT_INC, height);
        if (message.isNotNull(KvlCSCom::KIV_VCONF))
            requested.fromString(message.getStringValue(KvlCSCom::KIV_VCONF));
    }
    catch (const Poco::Exception&)
    {
        return; // a protocol error: the change is refused
    }
    if (frameRate != 0)
        spec.setFrameRate(static_cast<unsigned>(frameRate));
    if (width != 0 || height != 0)
        spec.setOutputStreamSize(width != 0 ? width : spec.m_outputWidth, height != 0 ? height : spec.m_outputHeight,
                                 s_display);
    if (bitRate != 0)
        spec.setAvgBitRate(static_cast<long long>(static_cast<uint32_t>(bitRate)));
    if (quality != 0)
        spec.setQuality(
            static_cast<unsigned>(std::clamp(quality, QoS::m_maxQoSQuality.get(), QoS::m_minQoSQuality.get())));
    if (!(requested == spec.m_streamSpec) && s_display->supportsEncoding(requested))
        spec.setEncoding(requested);
}

/// Bytes that end where an inaccessible page begins: a read or write past
/// them faults at once, in our code and in the uninstrumented libraries
/// (libswscale, libx264) alike.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(std::size_t size)
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t usable = (size + page - 1) / page * page;
        m_length = usable + page;
        void* map = ::mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            fail("mmap failed");
        m_map = static_cast<unsigned char*>(map);
        if (::mprotect(m_map + usable, page, PROT_NONE) != 0)
            fail("mprotect failed");
        m_data = m_map + usable - size;
    }
    ~GuardedBuffer() { ::munmap(m_map, m_length); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    unsigned char* data() const { return m_data; }

private:
    unsigned char* m_map = nullptr;
    unsigned char* m_data = nullptr;
    std::size_t m_length = 0;
};

/// The bytes of a captured picture's buffer, as the capture thread allocates
/// it: the display at its stream size, four bytes a pixel, and the slack.
std::size_t capturedBytes()
{
    return 4UL * static_cast<unsigned long>(s_display->m_streamWidth.load()) *
               static_cast<unsigned long>(s_display->m_streamHeight.load()) +
           VideoFrame::kConversionSlack;
}

/// A captured picture as the capture stage hands it on, in a guarded buffer
/// of capturedBytes() that must outlive the frame's use.
VideoFrame* capturedPicture(int width, int height, uint8_t seed, GuardedBuffer& buffer)
{
    auto* frame = new VideoFrame(width, height, 1, VideoFrame::FS_OK, 0);
    const unsigned long size = 4UL * static_cast<unsigned long>(width) * static_cast<unsigned long>(height);
    unsigned char* data = buffer.data();
    for (unsigned long i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(seed + i * 7);
    frame->m_planes[0] = data;
    frame->m_strides[0] = 4UL * static_cast<unsigned long>(width);
    frame->m_colorFormat = KIV_COLOR_BGRA;
    return frame;
}

/// The converted frame moved into a guarded buffer of the size its own buffer
/// has (the picture and the conversion slack), for the encoder to read.
VideoFrame* guardedCopy(VideoFrame* converted, GuardedBuffer& buffer)
{
    auto* copy = new VideoFrame(static_cast<int>(converted->m_width), static_cast<int>(converted->m_height),
                                static_cast<int>(converted->m_sequence), VideoFrame::FS_OK, 0);
    std::memcpy(buffer.data(), converted->m_imageData, converted->m_imageDataSize);
    for (int i = 0; i < 4; ++i)
    {
        copy->m_planes[i] = converted->m_planes[i] == nullptr
                                ? nullptr
                                : buffer.data() + (converted->m_planes[i] - converted->m_imageData);
        copy->m_strides[i] = converted->m_strides[i];
    }
    copy->m_colorFormat = converted->m_colorFormat;
    copy->m_flags = converted->m_flags;
    converted->release();
    return copy;
}

/// Converts a display-sized picture with a given method into the layout
/// initPacket gives the output frame, both in guarded buffers: the picture
/// exactly its size, the frame with its conversion slack.
void guardedConversion(const VideoQualitySpec& spec, KivRGBConvType method, int tasks)
{
    const unsigned long inW = static_cast<unsigned long>(s_display->m_streamWidth.load());
    const unsigned long inH = static_cast<unsigned long>(s_display->m_streamHeight.load());
    const unsigned long w = static_cast<unsigned long>(spec.m_outputWidth);
    const unsigned long h = static_cast<unsigned long>(spec.m_outputHeight);
    const KivColorFormat format = spec.m_streamSpec.colorFormat;
    KivConvertContext context;
    if (!context.initConversion(tasks, method, KIV_COLOR_BGRA, format, inW, inH, w, h))
        return; // the own converters do not scale
    VideoFrame layout(static_cast<int>(w), static_cast<int>(h));
    if (!layout.initPacket(w, h, format, 0))
        return;
    GuardedBuffer src(capturedBytes());
    std::memset(src.data(), 0x80, 4 * inW * inH);
    GuardedBuffer out(layout.m_imageDataSize + VideoFrame::kConversionSlack);
    KivConvertParam param = tessel_test::conversionJob(src.data(), inW, inH, layout, out.data(), format);
    context.convert(&param);
}

/// A running native stream of one display: converter and encoder, set up
/// like a source's and reconfigured on every change of its settings.
class Stream
{
public:
    explicit Stream(VideoQualitySpec spec) : m_spec(spec)
    {
        m_spec.limitRequest(s_display);
        checkLimited(m_spec, "set-up");
        m_converter = std::make_unique<NativeVideoSourceColorConv>(nullptr, &m_spec, s_display, nullptr);
        m_encoder = std::make_unique<Libx264VideoEncoder>("fuzz");
        m_encoder->configure(&m_spec);
        m_encoder->applyVQS();
    }

    /// A quality change as the source interface passes it on.
    void update(VideoQualitySpec spec)
    {
        spec.limitRequest(s_display);
        checkLimited(spec, "quality change");
        m_spec = spec;
        m_converter->configure(&m_spec);
        m_encoder->configure(&m_spec);
    }

    /// One captured picture through the conversion stage and the encoder.
    void frame(uint8_t seed)
    {
        GuardedBuffer picture(capturedBytes());
        VideoFrame* captured =
            capturedPicture(s_display->m_streamWidth.load(), s_display->m_streamHeight.load(), seed, picture);
        m_converter->addEvent(new EncodeVideoFrameEvent(captured, m_converter->m_configVersion.load()));
        VideoFrame* converted = nullptr;
        if (!m_converter->convertFrame(converted) || converted == nullptr)
            return;
        if (converted->m_width != m_spec.m_outputWidth || converted->m_height != m_spec.m_outputHeight)
            fail("converted frame " + std::to_string(converted->m_width) + "x" + std::to_string(converted->m_height) +
                 " for a spec of " + m_spec.toString());
        GuardedBuffer planes(converted->m_imageDataSize + VideoFrame::kConversionSlack);
        VideoFrame* input = guardedCopy(converted, planes);
        VideoFrame* encoded = m_encoder->encodeVideoFrame(input);
        if (encoded != nullptr)
            encoded->release();
    }

    const VideoQualitySpec& spec() const { return m_spec; }

private:
    VideoQualitySpec m_spec;
    std::unique_ptr<NativeVideoSourceColorConv> m_converter;
    std::unique_ptr<Libx264VideoEncoder> m_encoder;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    if (!NativeVideoSourceColorConv::configureInstance() || !Libx264VideoEncoder::configureInstance())
        fail("libav or libx264 not loadable");
    // x264 on one thread: opens stay cheap and nothing runs between inputs.
    s_encodingThreadNumber.get();
    s_encodingThreadNumber.m_value.store(1);
    s_colorConvThreads.get();
    s_colorConvThreads.m_value.store(2);
    s_display = new MacOSDisplayEntry();
    s_display->setDisplayIdx(0);
    KivScopedLock lock(&DisplayConfig::m_configMutex);
    DisplayConfig::g_currentConfig.m_displays.push_back(s_display);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Fields lines(data, size);
    setDisplaySize(lines.next());
    std::optional<VideoQualitySpec> session;
    std::unique_ptr<Stream> stream;
    uint8_t seed = size > 0 ? data[0] : 0;
    for (int count = 0; count < kMaxMessages && !lines.done(); ++count)
    {
        const std::string text = lines.next();
        ++seed;
        int type = -1;
        std::unique_ptr<KivMessage> message;
        try
        {
            message = std::make_unique<KivMessage>(text);
            type = message->isNotNull(KvlCSCom::KIV_MSG_TYPE) ? message->getIntValue(KvlCSCom::KIV_MSG_TYPE) : -1;
        }
        catch (const Poco::Exception&)
        {
            if (!message)
                continue; // no JSON object: the receive thread drops it
        }
        if (type == KvlCSCom::CLNT_VIDEO_SETUP)
        {
            KivVideoStreamSpec spec;
            bool parsed = false;
            fuzz::quietly([&] { parsed = spec.fromString(message->getStringValue(KvlCSCom::KIV_VCONF)); });
            if (!parsed || !s_display->supportsEncoding(spec))
                continue; // the proxy rejects the client, the factory the stream kind
            session = VideoQualitySpec::getCurrent(s_display, spec, (seed & 1) != 0);
            stream = std::make_unique<Stream>(*session);
        }
        else if (type == KvlCSCom::CLNT_PARAM_CHANGE)
        {
            if (!session)
                continue; // no capture session yet: ignored
            applyQualityChange(*message, *session);
            if (stream)
                stream->update(*session);
        }
        else if (type == KvlCSCom::CLNT_STOP_VS)
        {
            stream.reset();
        }
        else
        {
            std::optional<VideoQualitySpec> sent;
            fuzz::quietly([&] { sent.emplace(message.get()); });
            if (!sent)
                continue;
            sent->toString();
            sent->limitRequest(s_display);
            checkLimited(*sent, "quality message");
            continue;
        }
        if (stream)
        {
            stream->frame(seed);
            guardedConversion(stream->spec(), seed % 3, 1 + seed % 4);
        }
    }
    return 0;
}
