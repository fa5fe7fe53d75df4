// The libx264 encoder: key pictures, reopening, the parameters it derives,
// pictures x264 holds back, and streams that ffmpeg decodes to the colours
// that went in.

#include "ConfigIntValue.h"
#include "ConfigStringValue.h"
#include "KivLibAv.h"
#include "Libx264VideoEncoder.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/Process.h>

#include <fstream>
#include <iterator>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

/// A picture of one colour in the encoder's input layout.
struct Picture
{
    // The parameter format hides the member of the same name here, but convertFrom reads the
    // member, which the initialiser list has already set. The buffer holds 4 bytes a pixel, 12288
    // for 64 x 48.
    Picture(long w, long h, KivColorFormat format, unsigned char r, unsigned char g, unsigned char b)
        : width(w), height(h), format(format)
    {
        std::vector<unsigned char> rgba(4 * w * h);
        for (long i = 0; i < w * h; ++i)
        {
            rgba[4 * i] = r;
            rgba[4 * i + 1] = g;
            rgba[4 * i + 2] = b;
            rgba[4 * i + 3] = 255;
        }
        convertFrom(rgba);
    }
    // Takes ready pixels, 4 * w * h bytes in R, G, B, A order. Format 0 leads convertFrom to the
    // 4:2:0 branch.
    explicit Picture(long w, long h, const std::vector<unsigned char>& rgba) : width(w), height(h), format(0)
    {
        convertFrom(rgba);
    }
    void convertFrom(const std::vector<unsigned char>& rgba)
    {
        const unsigned long w = width, h = height;
        // The packed layout puts 3 bytes a pixel into the first plane. The other two stay empty,
        // and data() turns them into null pointers.
        if (format == KIV_COLOR_RGB24)
        {
            planes[0].resize(3 * w * h);
            BGRAToRGB24Simple(rgba.data(), w * h, planes[0].data());
            return;
        }
        // For 64 x 48 a 4:4:4 chroma plane has 3072 bytes, as many as the luma plane; a 4:2:0 one
        // has a quarter, 768. The quarter is exact only for even sizes, which all pictures here
        // have.
        const unsigned long chroma = format == KIV_COLOR_YUV444P ? w * h : w * h / 4;
        planes[0].resize(w * h);
        planes[1].resize(chroma);
        planes[2].resize(chroma);
        if (format == KIV_COLOR_YUV444P)
            RGBAToYUV444(w, h, rgba.data(), 4 * w, planes[0].data(), w, planes[1].data(), planes[2].data(), w, 0, h);
        else
            RGBAToYUV420p(w, h, rgba.data(), 4 * w, planes[0].data(), w, planes[1].data(), planes[2].data(), w / 4, 0,
                          h);
    }
    // Refills the pointer table on each call. The table and the planes belong to the Picture, so
    // the result is valid only while the Picture lives.
    unsigned char* const* data()
    {
        pointers[0] = planes[0].data();
        pointers[1] = planes[1].empty() ? nullptr : planes[1].data();
        pointers[2] = planes[2].empty() ? nullptr : planes[2].data();
        return pointers;
    }
    long width, height;
    KivColorFormat format;
    std::vector<unsigned char> planes[3];
    unsigned char* pointers[3] = {};
};

// The preset, tune and thread number are not part of this; they come from the global settings that
// the fixture sets. The quality of 18 is what the parameter test looks for as the constant
// quantiser.
Libx264EncoderConfig config(long w, long h, KivVideoEncoding encoding, KivColorFormat format, int frameRate = 30)
{
    Libx264EncoderConfig c;
    c.streamSpec = KivVideoStreamSpec(encoding, format, 8);
    c.frameRate = frameRate;
    c.quality = 18;
    c.avgBitRate = 4 * 1048576;
    c.outputWidth = w;
    c.outputHeight = h;
    return c;
}

class NativeX264Encoder : public ::testing::Test
{
protected:
    // These settings are global to the process and are read when an encoder is configured, so they
    // must be in place before configureValues. With the zerolatency tune each encodePicture call
    // hands out its picture at once, which the tests that count pictures rely on.
    void SetUp() override
    {
        if (!Libx264VideoEncoder::configureInstance())
            TESSEL_SKIP("libx264 build 164 is not loadable here");
        s_encodingPreset.set("ultrafast");
        s_encodingTune.set("zerolatency");
        s_encodingThreadNumber.set(-1);
    }
    // Undoes what the test of held-back pictures changes. The integration tests at the end have no
    // SetUp of their own and would otherwise fail when the encoder returned no picture.
    void TearDown() override
    {
        s_encodingTune.set("zerolatency");
        s_encodingThreadNumber.set(-1);
    }
};

/// Decodes an H.264 stream with ffmpeg into raw pixels of pixelFormat.
std::vector<unsigned char> decode(const std::vector<unsigned char>& stream, const std::string& pixelFormat)
{
    tessel_test::TempDir dir;
    {
        // The inner block closes the file, and so writes out its buffer, before ffmpeg opens it.
        std::ofstream out(dir.file("in.h264"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    // The bare stream has no container, so the input format is named outright. With -nostdin
    // ffmpeg leaves the test's own input alone.
    Poco::Process::Args args{"-v",       "error",    "-nostdin",          "-f",
                             "h264",     "-i",       dir.file("in.h264"), "-f",
                             "rawvideo", "-pix_fmt", pixelFormat,         dir.file("out.raw")};
    Poco::ProcessHandle process = Poco::Process::launch("/usr/bin/ffmpeg", args);
    // An empty result stands for failure; the callers' size checks catch it.
    if (process.wait() != 0)
        return {};
    std::ifstream in(dir.file("out.raw"), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(NativeX264Encoder, TheFirstPictureAndARequestedOneAreKeyPictures)
{
    Libx264VideoEncoder encoder("test");
    ASSERT_TRUE(encoder.configureValues(config(64, 48, 3, 0)));
    ASSERT_TRUE(encoder.isOpen());
    Picture grey(64, 48, 0, 128, 128, 128);
    std::vector<bool> keys;
    std::vector<int> sequences;
    for (int i = 0; i < 4; ++i)
    {
        // Asked for before the third picture, so only that one becomes a key picture. The sequence
        // still runs on to 3: a requested key picture does not restart the counter, while a reopen
        // does.
        if (i == 2)
            encoder.cmdGenerateIDF();
        Libx264EncodedPicture out;
        ASSERT_EQ(encoder.encodePicture(grey.data(), 64, 48, 0, out), Libx264VideoEncoder::EncodeResult::Picture);
        keys.push_back(out.keyPicture);
        sequences.push_back(out.sequence);
        // Annex B: every picture starts with a start code.
        ASSERT_GE(out.data.size(), 4U);
        // Only two zero bytes are checked, because a start code may be 0 0 1 or 0 0 0 1.
        EXPECT_EQ(out.data[0], 0);
        EXPECT_EQ(out.data[1], 0);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(sequences, (std::vector<int>{1, 2, 3, 4}));

    // A new size reopens: the counter restarts with a key picture.
    tessel_test::LogCapture log("debug");
    Picture small(32, 32, 0, 1, 2, 3);
    Libx264EncodedPicture out;
    ASSERT_EQ(encoder.encodePicture(small.data(), 32, 32, 0, out), Libx264VideoEncoder::EncodeResult::Picture);
    EXPECT_TRUE(out.keyPicture);
    EXPECT_EQ(out.sequence, 1);
    EXPECT_TRUE(log.channel().contains("test: Updated input stream parameter"));
    EXPECT_EQ(encoder.params().i_width, 32);

    // A picture of another colour format at the same size reopens too: the
    // encoder never reads planes with another layout than it was opened for.
    Picture full(32, 32, 6, 1, 2, 3);
    ASSERT_EQ(encoder.encodePicture(full.data(), 32, 32, 6, out), Libx264VideoEncoder::EncodeResult::Picture);
    EXPECT_TRUE(out.keyPicture);
    EXPECT_EQ(encoder.params().i_csp, X264_CSP_I444);
}

TEST_F(NativeX264Encoder, ParametersFollowFrameRateModeAndThreads)
{
    // Of 8 processors, -2 takes half and -1 all. 0 is passed on as it is, which x264 reads as its
    // own automatic choice.
    EXPECT_EQ(Libx264VideoEncoder::threadsFor(-2, 8), 4);
    EXPECT_EQ(Libx264VideoEncoder::threadsFor(-1, 8), 8);
    EXPECT_EQ(Libx264VideoEncoder::threadsFor(0, 8), 0);

    struct Case
    {
        int frameRate;
        int level;
        int keyintMin;
    };
    // Levels are written times ten, so 42 is level 4.2, expected at 60 frames a second. The
    // shortest key picture distance follows the frame rate up to 25: 20 gives 20, while 30 and 60
    // both give 25.
    for (const Case& c : {Case{30, 40, 25}, Case{60, 42, 25}, Case{20, 40, 20}})
    {
        Libx264VideoEncoder encoder("test");
        encoder.configureValues(config(64, 48, 3, 0, c.frameRate));
        EXPECT_EQ(encoder.params().i_level_idc, c.level) << c.frameRate;
        EXPECT_EQ(encoder.params().i_keyint_min, c.keyintMin) << c.frameRate;
        EXPECT_EQ(encoder.params().rc.i_qp_constant, 18);
    }

    // Truly lossless is quantiser 0 in every colour format; visually
    // lossless 4:4:4 uses the configured rate factor.
    for (KivColorFormat format : {0, 6})
    {
        // The configuration still carries quality 18, so a quantiser of 0 shows that encoding 9
        // overrides it.
        Libx264VideoEncoder lossless("test");
        lossless.configureValues(config(64, 48, 9, format));
        EXPECT_EQ(lossless.params().rc.i_rc_method, X264_RC_CQP);
        EXPECT_EQ(lossless.params().rc.i_qp_constant, 0) << format;
    }
    Libx264EncoderConfig visually = config(64, 48, 6, 6);
    // Differs from the quality of 18, so the check below can tell which of the two values reached
    // x264.
    visually.visuallyLosslessCRF = 20;
    Libx264VideoEncoder encoder("test");
    encoder.configureValues(visually);
    EXPECT_EQ(encoder.params().rc.f_rf_constant, 20.0f);
    EXPECT_EQ(encoder.params().i_csp, X264_CSP_I444);

    // A frame rate of 0 opens no encoder instead of dividing by it.
    Libx264VideoEncoder zero("test");
    zero.configureValues(config(64, 48, 3, 0, 0));
    EXPECT_FALSE(zero.isOpen());
}

TEST_F(NativeX264Encoder, AutomaticThreadsFollowTheProcessorsTheEncoderMayRunOn)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Process id 0 means the calling thread. The allowed processors need not be numbered from 0
    // without gaps, so their numbers are collected and the loop below picks from that list.
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2)
        TESSEL_SKIP("one processor: nothing to hold the encoder to");
    // Held to one, then (where allowed) two of the processors, in a thread of
    // its own so that the test's own affinity stays.
    for (std::size_t held = 1; held <= std::min<std::size_t>(2, cpus.size()); ++held)
    {
        // Both stay -1 if the affinity cannot be set, and the expectations after the join then
        // fail. They are written by the thread and read only after it has ended.
        int threads = -1;
        int usable = -1;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < held; ++i)
                CPU_SET(cpus[i], &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0)
                return;
            usable = Libx264VideoEncoder::usableProcessors();
            Libx264VideoEncoder encoder("test");
            // The fixture's thread number of -1 asks for all usable processors, so held to two of
            // them the encoder should get threadsFor(-1, 2), which is 2.
            encoder.configureValues(config(64, 48, 3, 0));
            threads = encoder.params().i_threads;
        }).join();
        EXPECT_EQ(usable, static_cast<int>(held));
        EXPECT_EQ(threads, static_cast<int>(held)) << "x264 threads with the encoder held to " << held << " processors";
    }
}

TEST_F(NativeX264Encoder, PicturesHeldBackAreNoFailureAndComeOutAtTheReopen)
{
    // fastdecode turns sliced threads off: with frame threads x264 keeps the
    // first pictures back and returns 0 bytes for them.
    s_encodingTune.set("fastdecode");
    // A fixed number, so that x264 uses several frame threads whatever machine the test runs on.
    // Both settings must precede configureValues.
    s_encodingThreadNumber.set(8);
    Libx264VideoEncoder encoder("test");
    encoder.configureValues(config(64, 48, 3, 0));
    ASSERT_TRUE(encoder.isOpen());
    Picture grey(64, 48, 0, 100, 100, 100);
    int held = 0;
    int out = 0;
    for (int i = 0; i < 12; ++i)
    {
        // Each of the 12 calls counts as held or out, so the two add up to 12.
        Libx264EncodedPicture picture;
        const auto result = encoder.encodePicture(grey.data(), 64, 48, 0, picture);
        ASSERT_NE(result, Libx264VideoEncoder::EncodeResult::Failed);
        if (result == Libx264VideoEncoder::EncodeResult::NoPictureYet)
            ++held;
        else
            ++out;
    }
    EXPECT_GT(held, 0);
    // The reopen drains what x264 kept: those pictures come out first, in
    // order, so every one of the first 12 is handed out.
    Picture small(32, 32, 0, 1, 2, 3);
    std::vector<int> sequences;
    // At most 12 pictures can be waiting, so 20 calls are enough to fetch them one at a time. The
    // 32 x 32 pictures that follow may be held back in turn, which is why only results of Picture
    // are recorded.
    for (int i = 0; i < 20; ++i)
    {
        Libx264EncodedPicture picture;
        if (encoder.encodePicture(small.data(), 32, 32, 0, picture) == Libx264VideoEncoder::EncodeResult::Picture)
            sequences.push_back(picture.sequence);
    }
    ASSERT_GE(static_cast<int>(sequences.size()), held);
    // The numbering goes on where the first loop stopped. With 5 pictures out and 7 held, the
    // first 7 sequences here must be 6 to 12; anything else would mean a picture was lost or out
    // of order.
    for (int i = 0; i < held; ++i)
        EXPECT_EQ(sequences[i], out + 1 + i);
}

TEST(NativeX264EncoderIntegration, FfmpegDecodesTheStreamToTheColoursThatWentIn)
{
    if (!Libx264VideoEncoder::configureInstance())
        TESSEL_SKIP("libx264 build 164 is not loadable here");
    struct Colour
    {
        unsigned char r, g, b;
    };
    const Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {20, 140, 200}};
    struct Mode
    {
        KivVideoEncoding encoding;
        KivColorFormat format;
    };
    for (const Mode& mode : {Mode{3, 0}, Mode{6, 6}, Mode{6, 125}})
    {
        SCOPED_TRACE("encoding " + std::to_string(mode.encoding) + " format " + std::to_string(mode.format));
        const long w = 64, h = 48;
        Libx264VideoEncoder encoder("test");
        encoder.configureValues(config(w, h, mode.encoding, mode.format));
        std::vector<unsigned char> stream;
        // Five colours with three pictures each make 15 frames in one stream, so a decoded frame f
        // belongs to colour f / 3; frame 7, for example, is blue. This holds only if no call holds
        // a picture back, hence the assertion on each result.
        for (const Colour& c : colours)
        {
            Picture picture(w, h, mode.format, c.r, c.g, c.b);
            for (int i = 0; i < 3; ++i)
            {
                Libx264EncodedPicture out;
                ASSERT_EQ(encoder.encodePicture(picture.data(), w, h, mode.format, out),
                          Libx264VideoEncoder::EncodeResult::Picture);
                stream.insert(stream.end(), out.data.begin(), out.data.end());
            }
        }
        const std::vector<unsigned char> rgb = decode(stream, "rgb24");
        ASSERT_EQ(rgb.size(), static_cast<size_t>(3 * w * h * 15));
        for (int f = 0; f < 15; ++f)
        {
            const Colour& c = colours[f / 3];
            // The middle pixel of frame f. A frame has 9216 bytes, and the pixel lies 3 * (64 * 24
            // + 32) = 4704 bytes into it.
            const unsigned char* p = &rgb[static_cast<size_t>(3 * w * h * f + 3 * (w * (h / 2) + w / 2))];
            // The margin of 10 covers the rounding of the colour conversion and the loss from
            // quantising.
            EXPECT_NEAR(p[0], c.r, 10) << "frame " << f;
            EXPECT_NEAR(p[1], c.g, 10) << "frame " << f;
            EXPECT_NEAR(p[2], c.b, 10) << "frame " << f;
        }
    }
}

TEST(NativeX264EncoderIntegration, TrulyLosslessGivesBackEveryInputByte)
{
    if (!Libx264VideoEncoder::configureInstance())
        TESSEL_SKIP("libx264 build 164 is not loadable here");
    const long w = 64, h = 48;
    std::vector<unsigned char> rgba(4 * w * h);
    // The second term grows by one every 32 bytes, which keeps the pattern from simply repeating
    // along the picture. Byte 1 is 37, and byte 32 is 1184 ^ 1 = 1185, cut to 161.
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<unsigned char>((i * 37) ^ (i >> 5));
    Picture picture(w, h, rgba);
    Libx264VideoEncoder encoder("test");
    encoder.configureValues(config(w, h, 9, 0));
    Libx264EncodedPicture out;
    ASSERT_EQ(encoder.encodePicture(picture.data(), w, h, 0, out), Libx264VideoEncoder::EncodeResult::Picture);
    // Asks for the pixel format the encoder was fed, so that ffmpeg does not convert colours and
    // the bytes can be compared exactly.
    const std::vector<unsigned char> yuv = decode(out.data, "yuv420p");
    ASSERT_EQ(yuv.size(), static_cast<size_t>(w * h * 3 / 2));
    // The reference is the converted planes and not the RGBA input, since the conversion to 4:2:0
    // already drops detail before the encoder sees the picture. ffmpeg writes the planes one after
    // another, luma first, 3072 + 768 + 768 = 4608 bytes in all.
    std::vector<unsigned char> expected(picture.planes[0]);
    expected.insert(expected.end(), picture.planes[1].begin(), picture.planes[1].end());
    expected.insert(expected.end(), picture.planes[2].begin(), picture.planes[2].end());
    // Compared as a bool, so a mismatch does not print thousands of bytes.
    EXPECT_TRUE(yuv == expected);
}
