// Odd, tiny and huge output sizes and frame rates, as a client may ask for
// them: VideoQualitySpec makes every output size even, every 4:2:0 plane is
// laid out with rounded-up halves, and both source kinds keep delivering
// decodable pictures of the size VideoQualitySpec settles on. Run under ASan, a plane
// written past its frame ends the test.

#include "KivLibAv.h"
#include "KivServerGlobals.h"
#include "NativeVideoSource.h"
#include "QoS.h"
#include "StreamVideoSourceH264.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"

#include "ConversionJob.h"
#include "RecordingVideoSourceClient.h"
#include "SourceFixtures.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <Poco/Process.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace kiv;
using namespace std::chrono_literals;
using tessel_test::RecordingVideoSourceClient;

namespace {

struct Size
{
    int width, height;
};

// Display sizes: odd, tiny and beyond the configured maximum.
const Size kDisplays[] = {{640, 481}, {641, 481}, {1279, 719}, {1, 1}, {3, 3}, {15, 3}, {16384, 9001}};
// Requested output sizes: odd, tiny, zero, negative and huge.
const Size kRequests[] = {{640, 481}, {641, 481}, {1279, 719}, {1, 1}, {3, 3}, {0, 0}, {-5, -7}, {100000, 100000}};

void expectEvenWithin(const VideoQualitySpec& spec, const MacOSDisplayEntry* display, const std::string& what)
{
    SCOPED_TRACE(what + " " + std::to_string(spec.m_outputWidth) + "x" + std::to_string(spec.m_outputHeight));
    EXPECT_EQ(0, spec.m_outputWidth % 2);
    EXPECT_EQ(0, spec.m_outputHeight % 2);
    EXPECT_GE(spec.m_outputWidth, 2);
    EXPECT_GE(spec.m_outputHeight, 2);
    if (display == nullptr)
        return;
    EXPECT_LE(spec.m_outputWidth, std::max(2, display->m_streamWidth.load()));
    EXPECT_LE(spec.m_outputHeight, std::max(2, display->m_streamHeight.load()));
}

} // namespace

TEST(OddOutputSize, EverySetterOfTheQualitySpecGivesEvenOutputSizes)
{
    tessel_test::videoConfiguration();
    for (const Size& shown : kDisplays)
    {
        const std::string name = "display " + std::to_string(shown.width) + "x" + std::to_string(shown.height);
        SCOPED_TRACE(name);
        tessel_test::TestDisplay display(0, shown.width, shown.height);
        EXPECT_EQ(0, display.get()->m_streamWidth % 2);
        EXPECT_EQ(0, display.get()->m_streamHeight % 2);
        EXPECT_GE(display.get()->m_streamWidth, 2);
        EXPECT_GE(display.get()->m_streamHeight, 2);

        VideoQualitySpec atServer(KivVideoStreamSpec(3, 0, 8));
        atServer.setToServerResolution(display.get());
        expectEvenWithin(atServer, display.get(), "setToServerResolution");
        // The server size stays the display's own, odd or not.
        EXPECT_EQ(shown.width, atServer.m_serverWidth);
        EXPECT_FALSE(atServer.setToServerResolution(display.get())) << "an unchanged display changes nothing";

        const VideoQualitySpec current = VideoQualitySpec::getCurrent(0, KivVideoStreamSpec(3, 0, 8), true);
        expectEvenWithin(current, display.get(), "getCurrent");

        for (const Size& asked : kRequests)
        {
            const std::string request = "request " + std::to_string(asked.width) + "x" + std::to_string(asked.height);
            VideoQualitySpec spec = current;
            spec.setOutputStreamSize(asked.width, asked.height, display.get());
            expectEvenWithin(spec, display.get(), request + " setOutputStreamSize");

            VideoQualitySpec sent = current;
            sent.m_outputWidth = asked.width;
            sent.m_outputHeight = asked.height;
            sent.m_frameRate = static_cast<unsigned>(asked.width);
            sent.limitRequest(display.get());
            expectEvenWithin(sent, display.get(), request + " limitRequest");
            EXPECT_GE(sent.m_frameRate, 1u);

            VideoQualitySpec free = current;
            free.limitRequest(nullptr);
            expectEvenWithin(free, nullptr, request + " limitRequest without display");
            VideoQualitySpec bare = current;
            bare.setOutputStreamSize(asked.width, asked.height, nullptr);
            expectEvenWithin(bare, nullptr, request + " setOutputStreamSize without display");
            EXPECT_EQ(asked.width, bare.m_serverWidth);
        }
    }
}

// Every conversion path over odd, tiny and large pictures into frames laid
// out by initPacket: a white picture, so that every byte of every plane is
// written with a value that is not the frame's filler 0, and nothing behind
// the frame is touched.
constexpr size_t kGuard = 1 << 16;
constexpr unsigned char kGuardByte = 0xA5;

struct ConversionPath
{
    const char* name;
    KivRGBConvType type;
    KivSimd simd;
};

// One test per path, so that the paths run side by side: all of them in one
// test outlasted its time limit under the thread sanitizer on a busy machine.
class EveryConversionPath : public ::testing::TestWithParam<ConversionPath>
{
};

TEST_P(EveryConversionPath, FillsExactlyTheFramesPlanes)
{
    const bool library = initLibAv();
    const ConversionPath& path = GetParam();
    struct Pictures
    {
        Size in, out;
    };
    const Pictures sizes[] = {{{640, 481}, {640, 481}},   {{641, 481}, {641, 481}},
                              {{1279, 719}, {1279, 719}}, {{1, 1}, {1, 1}},
                              {{3, 3}, {3, 3}},           {{2, 2}, {2, 2}},
                              {{33, 17}, {33, 17}},       {{1280, 720}, {641, 481}},
                              {{640, 480}, {1279, 719}},  {{3840, 2160}, {3840, 2160}},
                              {{7, 5}, {1, 1}},           {{6, 6}, {6, 6}},
                              {{10, 4}, {10, 4}},         {{18, 2}, {18, 2}},
                              {{5, 7}, {5, 7}},           {{66, 2}, {66, 2}},
                              {{640, 480}, {6, 2}},       {{640, 480}, {3, 3}},
                              {{11, 9}, {11, 9}}};
    if (path.type == 0 && !library)
    {
        if (tessel_test::requireAll())
            ADD_FAILURE() << "libswscale is not loadable here";
        return;
    }
    kivLimitSimd(path.simd);
    for (KivColorFormat format : {KIV_COLOR_YUV420P, KIV_COLOR_YUV444P, KIV_COLOR_RGB24})
    {
        for (const Pictures& size : sizes)
        {
            const bool scaled = size.in.width != size.out.width || size.in.height != size.out.height;
            if (scaled && path.type != 0)
                continue; // the own converters do not scale
            for (int tasks : {1, 4, 32})
            {
                SCOPED_TRACE(std::string(path.name) + ", format " + std::to_string(format) + ", " +
                             std::to_string(size.in.width) + "x" + std::to_string(size.in.height) + " => " +
                             std::to_string(size.out.width) + "x" + std::to_string(size.out.height) + ", " +
                             std::to_string(tasks) + " tasks");
                const unsigned long inW = static_cast<unsigned long>(size.in.width);
                const unsigned long inH = static_cast<unsigned long>(size.in.height);
                const unsigned long w = static_cast<unsigned long>(size.out.width);
                const unsigned long h = static_cast<unsigned long>(size.out.height);
                // A captured picture has the slack behind it too: libswscale reads into it.
                std::vector<unsigned char> src(4 * inW * inH + VideoFrame::kConversionSlack, 255);
                KivConvertContext context;
                ASSERT_TRUE(context.initConversion(tasks, path.type, KIV_COLOR_BGRA, format, inW, inH, w, h));
                // The layout of the frame the colour-conversion thread
                // makes, copied into a buffer with a guard behind the
                // frame's slack: libswscale is not instrumented, so its
                // writes past the frame show only in the guard.
                Poco::AutoPtr<VideoFrame> frame(new VideoFrame(size.out.width, size.out.height));
                ASSERT_TRUE(frame->initPacket(w, h, format, 0));
                const size_t used = frame->m_imageDataSize;
                const size_t allocated = used + VideoFrame::kConversionSlack;
                std::vector<unsigned char> buffer(allocated + kGuard, kGuardByte);
                std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(allocated), 0);
                KivConvertParam param = tessel_test::conversionJob(src.data(), inW, inH, *frame, buffer.data(), format);
                ASSERT_TRUE(context.convert(&param));
                const auto frameEnd = buffer.begin() + static_cast<std::ptrdiff_t>(used);
                const auto unwritten = std::find(buffer.begin(), frameEnd, static_cast<unsigned char>(0));
                EXPECT_TRUE(unwritten == frameEnd)
                    << "first unwritten byte at " << (unwritten - buffer.begin()) << " of " << used;
                const auto touched = [](unsigned char b) { return b != kGuardByte; };
                const auto guard = buffer.begin() + static_cast<std::ptrdiff_t>(allocated);
                const auto overrun = std::find_if(guard, buffer.end(), touched);
                const auto lastTouched = std::find_if(buffer.rbegin(), buffer.rend(), touched);
                EXPECT_TRUE(overrun == buffer.end())
                    << "written past the frame: up to byte "
                    << (buffer.rend() - lastTouched - 1 - static_cast<std::ptrdiff_t>(used)) << " behind its " << used;
            }
        }
    }
    kivLimitSimd(kivSimdAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    OddOutputSize, EveryConversionPath,
    ::testing::Values(ConversionPath{"library", 0, KivSimd::AVX2}, ConversionPath{"own AVX2", 1, KivSimd::AVX2},
                      ConversionPath{"own SSE2", 1, KivSimd::SSE2}, ConversionPath{"own scalar", 1, KivSimd::Scalar},
                      ConversionPath{"own plain", 2, KivSimd::AVX2}),
    [](const ::testing::TestParamInfo<ConversionPath>& info) { return tessel_test::testNameOf(info.param.name); });

// ---------------------------------------------------------------------------
// Both source kinds on a display with odd sides, asked for odd, tiny and huge
// sizes at odd rates, the way a client's stream change reaches them.

namespace {

struct Change
{
    Size asked;
    unsigned rate;
};

const Change kChanges[] = {{{640, 481}, 0}, {{641, 481}, 1000}, {{1279, 719}, 15},
                           {{1, 1}, 1},     {{3, 3}, 30},       {{100000, 100000}, 12}};

/// The pictures of width x height the frames decode to with ffmpeg; 0 when
/// they do not decode or give pictures of another size.
size_t decodedPictures(const std::vector<RecordingVideoSourceClient::Handed>& frames, int width, int height)
{
    const std::vector<unsigned char> all = tessel_test::decodeToRgb(frames);
    const size_t picture = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    return all.size() % picture == 0 ? all.size() / picture : 0;
}

/// Applies each change to the running source as a client's stream change
/// does, then waits for decodable pictures of the size VideoQualitySpec
/// settles on.
void driveChanges(Poco::AutoPtr<VideoSourceInterface>& handle, RecordingVideoSourceClient& client,
                  MacOSDisplayEntry* display, bool sizeInFrames)
{
    for (const Change& change : kChanges)
    {
        SCOPED_TRACE("request " + std::to_string(change.asked.width) + "x" + std::to_string(change.asked.height) +
                     " at " + std::to_string(change.rate));
        VideoQualitySpec next = handle->getVQS();
        next.setFrameRate(change.rate);
        next.setOutputStreamSize(change.asked.width, change.asked.height, display);
        client.clear();
        if (handle->updateVQS(&next))
            handle->applyVQS();
        const VideoQualitySpec running = handle->getVQS();
        expectEvenWithin(running, display, "running");
        const int w = running.m_outputWidth;
        const int h = running.m_outputHeight;
        // Pictures of the new size: from the first start frame after the change on.
        std::vector<RecordingVideoSourceClient::Handed> fresh;
        const bool arrived = tessel_test::waitUntil(
            [&] {
                fresh.clear();
                for (const auto& handed : client.frames())
                {
                    // Native frames carry the encoded size; a stream source's
                    // frames the server size, and its new encoder starts
                    // again at sequence 1.
                    const bool begins = handed.frame->isStartFrame() &&
                                        (sizeInFrames ? handed.frame->m_width == w && handed.frame->m_height == h
                                                      : handed.frame->m_sequence == 1);
                    if (fresh.empty() && !begins)
                        continue;
                    fresh.push_back(handed);
                }
                return fresh.size() >= 3;
            },
            90s);
        ASSERT_TRUE(arrived) << fresh.size() << " frames of " << w << "x" << h << ", " << client.frameCount()
                             << " in all";
        for (auto event : client.events())
            EXPECT_NE(KivEvent::VS_ErrorCrashed, event);
        const size_t decoded = decodedPictures(fresh, w, h);
        EXPECT_GE(decoded, 1u) << w << "x" << h;
        EXPECT_LE(decoded, fresh.size()) << w << "x" << h;
    }
}

} // namespace

class OddOutputSizeNativeIntegration : public tessel_test::NativeSourceFixture
{
protected:
    OddOutputSizeNativeIntegration() : NativeSourceFixture(641, 481) {}
};

TEST_F(OddOutputSizeNativeIntegration, EveryStreamFormatKeepsDeliveringPicturesOfTheEvenSize)
{
    for (const KivVideoStreamSpec& format :
         {KivVideoStreamSpec(3, 0, 8), KivVideoStreamSpec(6, 6, 8), KivVideoStreamSpec(9, 125, 8)})
    {
        SCOPED_TRACE("stream spec " + format.toString(false));
        RecordingVideoSourceClient client("session A");
        VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, format, false);
        spec.setFrameRate(15);
        Poco::AutoPtr<VideoSourceInterface> handle = tessel_test::startVideoSource(spec, m_display->get(), client);
        ASSERT_FALSE(handle.isNull());
        ASSERT_EQ(VideoSourceTypes::OSXQuartzVideoSource, handle->videoSource()->m_type);
        ASSERT_TRUE(client.waitForFrames(2, 60s));
        driveChanges(handle, client, m_display->get(), true);
        tessel_test::stopVideoSource(client, handle);
        EXPECT_TRUE(handle.isNull());
        EXPECT_TRUE(tessel_test::videoSourcesDeleted());
    }
}

class OddOutputSizeStreamIntegration : public tessel_test::StreamSourceFixture
{
protected:
    OddOutputSizeStreamIntegration() : StreamSourceFixture(641, 481) {}
};

TEST_F(OddOutputSizeStreamIntegration, TheEncoderIsRestartedWithTheEvenSizeAndPicturesGoOn)
{
    RecordingVideoSourceClient client("session A");
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, KivVideoStreamSpec(3, 0, 8), false);
    spec.setFrameRate(10);
    Poco::AutoPtr<VideoSourceInterface> handle = tessel_test::startVideoSource(spec, m_display->get(), client);
    ASSERT_FALSE(handle.isNull());
    ASSERT_EQ(VideoSourceTypes::StreamVideoSource, handle->videoSource()->m_type);
    ASSERT_TRUE(client.waitForFrames(2, 90s));
    driveChanges(handle, client, m_display->get(), false);
    tessel_test::stopVideoSource(client, handle);
}
