// One pixel order through the whole native chain: what the test draws on a
// real X server is captured, converted (own converters and libswscale, every
// output format), encoded with libx264 and decoded by ffmpeg, and the colours
// must come back where they were drawn.

#include "KivLibAv.h"
#include "Libx264VideoEncoder.h"
#include "X11ScreenCapture.h"

#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <Poco/Process.h>

#include <X11/Xlib.h>

#include <fstream>
#include <iterator>

using namespace kiv;

namespace {

// Draws four flat colours on a virtual X display, follows them through capture, colour conversion,
// H.264 encoding and an ffmpeg decode, and compares the decoded pixels with the drawn ones. The
// drawing happens once, before the capture object is made; each chain then takes its own capture
// and builds its own conversion context and encoder. The chain's output size and format fix the
// plane sizes, the strides and the length expected of the decoded picture.
void fill(Display* display, int x, int y, unsigned w, unsigned h, unsigned long rgb)
{
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, root, gc, x, y, w, h);
    XFreeGC(display, gc);
    // Waits until the server has carried out the requests. Without it a capture over another
    // connection could come before the rectangle is drawn.
    XSync(display, False);
}

std::vector<unsigned char> decodeToRgb(const std::vector<unsigned char>& stream)
{
    tessel_test::TempDir dir;
    {
        // The inner block closes the stream, and so flushes the file, before ffmpeg opens it.
        std::ofstream out(dir.file("in.h264"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    Poco::Process::Args args{
        "-v",       "error", "-nostdin",         "-f", "h264", "-i", dir.file("in.h264"), "-f", "rawvideo",
        "-pix_fmt", "rgb24", dir.file("out.raw")};
    // A failed decode gives an empty vector, which the caller's size check reports before any
    // pixel is indexed.
    if (Poco::Process::launch("/usr/bin/ffmpeg", args).wait() != 0)
        return {};
    std::ifstream in(dir.file("out.raw"), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One route through converter and encoder. The encoding number goes with the format: 3 with 4:2:0,
// 6 with 4:4:4 and RGB24.
struct Chain
{
    KivRGBConvType convType;
    KivColorFormat format;
    KivVideoEncoding encoding;
    bool scaled;
};

} // namespace

TEST(NativeColoursEndToEndIntegration, DrawnColoursSurviveCaptureConversionEncodingAndDecoding)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    if (!Libx264VideoEncoder::configureInstance() || !initLibAv())
        TESSEL_SKIP("libx264 164 or the FFmpeg libraries are not loadable here");
    // A null name makes Xlib read the DISPLAY variable, so the virtual server must be up by now.
    Display* painter = XOpenDisplay(nullptr);
    ASSERT_NE(painter, nullptr);
    // Red, green, blue and a mixed colour in four quarters of 256 x 192.
    fill(painter, 0, 0, 128, 96, 0xff0000);
    fill(painter, 128, 0, 128, 96, 0x00ff00);
    fill(painter, 0, 96, 128, 96, 0x0000ff);
    fill(painter, 128, 96, 128, 96, 0xc08020);
    XCloseDisplay(painter);

    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    const Chain chains[] = {{1, KIV_COLOR_YUV420P, 3, false}, {0, KIV_COLOR_YUV420P, 3, false},
                            {0, KIV_COLOR_YUV420P, 3, true},  {1, KIV_COLOR_YUV444P, 6, false},
                            {0, KIV_COLOR_YUV444P, 6, true},  {2, KIV_COLOR_RGB24, 6, false},
                            {0, KIV_COLOR_RGB24, 6, true}};
    for (const Chain& chain : chains)
    {
        SCOPED_TRACE("method " + std::to_string(chain.convType) + " format " + std::to_string(chain.format) +
                     (chain.scaled ? " scaled" : ""));
        // A scaled chain captures at 256 x 192 and lets libswscale halve it.
        const unsigned long inW = 256, inH = 192;
        const unsigned long outW = chain.scaled ? 128 : 256, outH = chain.scaled ? 96 : 192;
        std::vector<unsigned char> captured(4 * inW * inH);
        ASSERT_TRUE(capture.capture(ScreenRect{0, 0, 256, 192}, captured.data(), inW, inH));

        KivConvertContext context;
        ASSERT_TRUE(context.initConversion(3, chain.convType, KIV_COLOR_BGRA, chain.format, inW, inH, outW, outH));
        const bool rgb = chain.format == KIV_COLOR_RGB24;
        // 4:2:0 keeps one chroma sample per 2 x 2 block: 256 x 192 gives 12288 bytes a plane,
        // against 49152 in 4:4:4.
        const unsigned long chroma = chain.format == KIV_COLOR_YUV444P ? outW * outH : outW * outH / 4;
        // RGB24 uses a single plane of three bytes per pixel. Its other two pointers are set to
        // null by hand below, since data() of an empty vector need not be null.
        std::vector<unsigned char> p0(rgb ? 3 * outW * outH : outW * outH), p1(rgb ? 0 : chroma), p2(rgb ? 0 : chroma);
        KivConvertParam param{inW,
                              inH,
                              captured.data(),
                              4 * inW,
                              outW,
                              outH,
                              p0.data(),
                              rgb ? 3 * outW : outW,
                              rgb ? nullptr : p1.data(),
                              rgb ? nullptr : p2.data(),
                              rgb ? 0 : (chain.format == KIV_COLOR_YUV444P ? outW : outW / 4),
                              0,
                              0,
                              0,
                              0};
        ASSERT_TRUE(context.convert(&param));

        Libx264EncoderConfig config;
        config.streamSpec = KivVideoStreamSpec(chain.encoding, chain.format, 8);
        config.frameRate = 30;
        config.quality = 10;
        config.avgBitRate = 8 * 1048576;
        config.outputWidth = static_cast<long>(outW);
        config.outputHeight = static_cast<long>(outH);
        // A fresh encoder makes this picture the first of its stream, so it can be decoded alone.
        Libx264VideoEncoder encoder("chain");
        encoder.configureValues(config);
        unsigned char* planes[3] = {p0.data(), rgb ? nullptr : p1.data(), rgb ? nullptr : p2.data()};
        Libx264EncodedPicture picture;
        ASSERT_EQ(
            encoder.encodePicture(planes, static_cast<long>(outW), static_cast<long>(outH), chain.format, picture),
            Libx264VideoEncoder::EncodeResult::Picture);
        const std::vector<unsigned char> decoded = decodeToRgb(picture.data);
        // One rgb24 frame is 147456 bytes at 256 x 192 and 36864 when halved. With any other
        // length the offsets below would not fit.
        ASSERT_EQ(decoded.size(), 3 * outW * outH);
        struct Probe
        {
            double fx, fy;
            unsigned char r, g, b;
        };
        // The probes sit in the centre of each quarter, away from edges blurred by scaling and
        // chroma subsampling. In the mixed colour, swapping any two channels moves a value by at
        // least 64, far beyond the 12 levels allowed for lossy steps.
        for (const Probe& p : {Probe{0.25, 0.25, 255, 0, 0}, Probe{0.75, 0.25, 0, 255, 0}, Probe{0.25, 0.75, 0, 0, 255},
                               Probe{0.75, 0.75, 0xc0, 0x80, 0x20}})
        {
            const unsigned long x = static_cast<unsigned long>(p.fx * outW);
            const unsigned long y = static_cast<unsigned long>(p.fy * outH);
            const unsigned char* px = &decoded[3 * (y * outW + x)];
            EXPECT_NEAR(px[0], p.r, 12) << x << "," << y;
            EXPECT_NEAR(px[1], p.g, 12) << x << "," << y;
            EXPECT_NEAR(px[2], p.b, 12) << x << "," << y;
        }
    }
}
