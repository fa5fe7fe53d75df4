// The screen-capture video source end to end on a real X server: sessions
// get H.264 frames of what was drawn, the first a start frame, and a restart
// in place delivers frames again.

#include "KivServerGlobals.h"
#include "NativeVideoSource.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"
#include "VideoSource.h"
#include "VideoSourceFactory.h"
#include "VideoSourceInterface.h"

#include "RecordingVideoSourceClient.h"
#include "SourceFixtures.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <Poco/Process.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace kiv;
using tessel_test::RecordingVideoSourceClient;
using namespace std::chrono_literals;

namespace {

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
struct Rgb
{
    unsigned char r, g, b;
};
const Rgb QUADRANTS[4] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};

void paint()
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (int q = 0; q < 4; ++q)
    {
        const Rgb c = QUADRANTS[q];
        XSetForeground(display, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
        XFillRectangle(display, root, gc, (q % 2) * WIDTH / 2, (q / 2) * HEIGHT / 2, WIDTH / 2, HEIGHT / 2);
    }
    XFreeGC(display, gc);
    XSync(display, False);
    XCloseDisplay(display);
}

/// The last picture of the handed frames, decoded by ffmpeg to RGB24.
std::vector<unsigned char> decodeLast(const std::vector<RecordingVideoSourceClient::Handed>& frames)
{
    const std::vector<unsigned char> all = tessel_test::decodeToRgb(frames);
    const size_t picture = static_cast<size_t>(3 * WIDTH * HEIGHT);
    if (all.size() < picture)
        return {};
    return std::vector<unsigned char>(all.end() - static_cast<std::ptrdiff_t>(picture), all.end());
}

class NativeVideoSourceIntegration : public tessel_test::NativeSourceFixture
{
protected:
    NativeVideoSourceIntegration() : NativeSourceFixture(WIDTH, HEIGHT) {}
};

} // namespace

TEST_F(NativeVideoSourceIntegration, SessionsGetDecodableFramesOfWhatWasDrawn)
{
    paint();
    RecordingVideoSourceClient client("session A");
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, KivVideoStreamSpec(3, 0, 8), false);
    spec.setFrameRate(15);
    Poco::AutoPtr<VideoSourceInterface> handle = tessel_test::startVideoSource(spec, m_display->get(), client);
    ASSERT_FALSE(handle.isNull());
    EXPECT_EQ(VideoSourceTypes::OSXQuartzVideoSource, handle->videoSource()->m_type);
    ASSERT_TRUE(client.waitForFrames(10, 60s)) << client.frameCount() << " frames";

    const auto frames = client.frames();
    EXPECT_TRUE(frames[0].frame->isStartFrame());
    EXPECT_EQ(1u, frames[0].frame->m_sequence);
    for (size_t i = 1; i < frames.size(); ++i)
    {
        EXPECT_EQ(WIDTH, frames[i].frame->m_width);
        EXPECT_LE(frames[i - 1].frame->m_captureTick, frames[i].frame->m_captureTick);
    }
    const std::vector<unsigned char> picture = decodeLast(frames);
    ASSERT_FALSE(picture.empty());
    for (int q = 0; q < 4; ++q)
    {
        const int x = (q % 2) * WIDTH / 2 + WIDTH / 4;
        const int y = (q / 2) * HEIGHT / 2 + HEIGHT / 4;
        const unsigned char* pixel = &picture[(static_cast<size_t>(y) * WIDTH + x) * 3];
        EXPECT_NEAR(QUADRANTS[q].r, pixel[0], 16) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].g, pixel[1], 16) << "quadrant " << q;
        EXPECT_NEAR(QUADRANTS[q].b, pixel[2], 16) << "quadrant " << q;
    }

    // A restart in place (clean-up, then set-up on the same source) must
    // deliver frames again.
    client.clear();
    handle->videoSource()->sendRestartRequest();
    ASSERT_TRUE(client.waitForFrames(5, 60s)) << client.frameCount() << " frames after the restart";

    tessel_test::stopVideoSource(client, handle);
    EXPECT_TRUE(handle.isNull());
}

// The capture keeps its period: a session asking for 30 frames a second gets
// close to 30 on a small screen, where capture and coding take a fraction of
// the period. Loose (80 %): the rate of three seconds' worth of frames. A
// slowed build (ThreadSanitizer) asks for a share of 30, so that the work
// stays a fraction of its longer period.
TEST_F(NativeVideoSourceIntegration, DeliveredRateFollowsTheAskedRate)
{
    paint();
    RecordingVideoSourceClient client("session A");
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, KivVideoStreamSpec(3, 0, 8), false);
    const unsigned int ASKED = static_cast<unsigned int>(std::max(5, 30 / tessel_test::deadlineScale()));
    ASSERT_EQ(ASKED, spec.setFrameRate(ASKED));
    Poco::AutoPtr<VideoSourceInterface> handle = tessel_test::startVideoSource(spec, m_display->get(), client);
    ASSERT_FALSE(handle.isNull());
    ASSERT_TRUE(client.waitForFrames(5, 60s)) << client.frameCount() << " frames";

    const size_t counted = 3 * ASKED;
    const size_t before = client.frameCount();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitForFrames(before + counted, 60s)) << client.frameCount() - before << " frames";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(client.frameCount() - before) / seconds;
    EXPECT_GE(rate, 0.8 * ASKED) << (client.frameCount() - before) << " frames in " << seconds << " s";

    tessel_test::stopVideoSource(client, handle);
    EXPECT_TRUE(handle.isNull());
}

TEST_F(NativeVideoSourceIntegration, PictureBuffersComeFromASmallPool)
{
    // Captured pictures (300 KB here) reuse a few buffers instead of a fresh
    // allocation per frame.
    paint();
    RecordingVideoSourceClient client("session A");
    VideoQualitySpec spec = VideoQualitySpec::getCurrent(0, KivVideoStreamSpec(3, 0, 8), false);
    Poco::AutoPtr<VideoSourceInterface> handle = tessel_test::startVideoSource(spec, m_display->get(), client);
    ASSERT_FALSE(handle.isNull());
    ASSERT_TRUE(client.waitForFrames(5, 60s)) << client.frameCount() << " frames";
    const VideoFrame::PoolCounts before = VideoFrame::poolCounts();
    const size_t framesBefore = client.frameCount();
    ASSERT_TRUE(client.waitForFrames(framesBefore + 40, 60s)) << client.frameCount() - framesBefore << " frames";
    const VideoFrame::PoolCounts after = VideoFrame::poolCounts();
    tessel_test::stopVideoSource(client, handle);
    // Each frame needs a captured picture.
    EXPECT_GE(after.reused - before.reused, 40u - VideoFrame::kPooledBuffers);
    EXPECT_LE(after.allocated - before.allocated, VideoFrame::kPooledBuffers);
    EXPECT_LE(after.held, VideoFrame::kPooledBuffers);
}
