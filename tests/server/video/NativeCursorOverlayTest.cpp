// The cursor in the native capture's pictures: the blend of a known cursor
// picture (hot spot, premultiplied alpha, scaling, clipping) from a table,
// and on Xvfb a cursor the test builds from known bitmaps, under a pointer
// it places, in the capture thread's frame while the hub asks for the
// cursor, and absent when it does not.

#include "NativeCursorOverlay.h"
#include "OSXQuartzVideoScraperThread.h"
#include "VideoFrame.h"
#include "VideoQualitySpec.h"

#include "TestCursor.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <vector>

using namespace kiv;

namespace {

using Rgb = std::array<int, 3>;

Rgb at(const unsigned char* picture, unsigned width, unsigned x, unsigned y)
{
    const unsigned char* p = picture + 4 * (static_cast<size_t>(y) * width + x);
    return {p[0], p[1], p[2]};
}

/// A 4 x 3 cursor; rows given top first, stored bottom first as the
/// platform hands them over. Pixels premultiplied B, G, R, A.
CursorPicture smallCursor()
{
    const std::array<std::array<std::array<uint8_t, 4>, 4>, 3> rows = {{
        {{{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}, {255, 0, 0, 255}}},
        {{{0, 255, 0, 255}, {0, 0, 128, 128}, {0, 0, 0, 0}, {255, 0, 0, 255}}},
        {{{0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 0}, {255, 255, 255, 255}}},
    }};
    CursorPicture shape;
    shape.width = 4;
    shape.height = 3;
    shape.hotX = 1;
    shape.hotY = 1;
    for (int row = 2; row >= 0; --row)
        for (const auto& pixel : rows[static_cast<size_t>(row)])
            shape.pixels.insert(shape.pixels.end(), pixel.begin(), pixel.end());
    return shape;
}

std::vector<unsigned char> greyPicture(unsigned width, unsigned height)
{
    std::vector<unsigned char> picture(4UL * width * height);
    for (size_t i = 0; i < picture.size(); i += 4)
    {
        picture[i] = 100;
        picture[i + 1] = 100;
        picture[i + 2] = 100;
        picture[i + 3] = 255;
    }
    return picture;
}

TEST(NativeCursorBlend, CursorPixelsLandAtThePointerLessTheHotSpot)
{
    const CursorPicture shape = smallCursor();
    std::vector<unsigned char> picture = greyPicture(20, 10);
    // The area starts at desktop (100, 50); the pointer at (105, 53) puts
    // the cursor's top-left corner at picture (4, 2).
    NativeCursorOverlay::blend(shape, 105, 53, ScreenRect{100, 50, 20, 10}, picture.data(), 20, 10);
    struct Case
    {
        unsigned x;
        unsigned y;
        Rgb expected;
        const char* what;
    };
    const Case cases[] = {
        {4, 2, {255, 0, 0}, "opaque red, top-left"},
        {5, 2, {255, 0, 0}, "opaque red"},
        {6, 2, {100, 100, 100}, "fully transparent column"},
        {7, 2, {0, 0, 255}, "opaque blue"},
        {4, 3, {0, 255, 0}, "opaque green"},
        {5, 3, {178, 50, 50}, "half-transparent red over grey: 128 + 100 * 127 / 255"},
        {4, 4, {0, 0, 0}, "opaque black"},
        {7, 4, {255, 255, 255}, "opaque white, bottom-right"},
        {3, 2, {100, 100, 100}, "left of the cursor"},
        {8, 2, {100, 100, 100}, "right of the cursor"},
        {4, 1, {100, 100, 100}, "above the cursor"},
        {4, 5, {100, 100, 100}, "below the cursor"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(at(picture.data(), 20, c.x, c.y), c.expected) << c.what << " at " << c.x << "," << c.y;
    for (size_t i = 3; i < picture.size(); i += 4)
        ASSERT_EQ(picture[i], 255) << "the picture stays opaque";
}

TEST(NativeCursorBlend, ScaledPicturesGetAScaledCursorAndEdgesClip)
{
    const CursorPicture shape = smallCursor();
    // A 40 x 20 area drawn at half size: the cursor covers 2 x 2 (rounded) pixels.
    std::vector<unsigned char> picture = greyPicture(20, 10);
    NativeCursorOverlay::blend(shape, 11, 5, ScreenRect{0, 0, 40, 20}, picture.data(), 20, 10);
    // Desktop cursor rectangle (10, 4)-(14, 7): picture pixel (5, 2) samples
    // desktop (11, 5), cursor (1, 1): the half-transparent red.
    EXPECT_EQ(at(picture.data(), 20, 5, 2), (Rgb{178, 50, 50}));
    // Pixel (6, 2) samples desktop (13, 5): cursor (3, 1), blue.
    EXPECT_EQ(at(picture.data(), 20, 6, 2), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(picture.data(), 20, 7, 2), (Rgb{100, 100, 100}));

    // Hanging over the top-left and bottom-right corners: only what lies
    // inside is drawn, nothing is written outside the buffer.
    std::vector<unsigned char> small = greyPicture(3, 2);
    NativeCursorOverlay::blend(shape, 0, 0, ScreenRect{0, 0, 3, 2}, small.data(), 3, 2);
    EXPECT_EQ(at(small.data(), 3, 0, 0), (Rgb{178, 50, 50})) << "cursor (1, 1) at the corner";
    EXPECT_EQ(at(small.data(), 3, 2, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(at(small.data(), 3, 0, 1), (Rgb{0, 0, 0}));
    std::vector<unsigned char> corner = greyPicture(3, 2);
    NativeCursorOverlay::blend(shape, 3, 2, ScreenRect{0, 0, 3, 2}, corner.data(), 3, 2);
    EXPECT_EQ(at(corner.data(), 3, 2, 1), (Rgb{255, 0, 0})) << "only the cursor's top-left pixel is inside";
    EXPECT_EQ(at(corner.data(), 3, 1, 1), (Rgb{100, 100, 100}));

    // An empty or short picture draws nothing.
    CursorPicture broken = shape;
    broken.pixels.resize(10);
    std::vector<unsigned char> untouched = greyPicture(20, 10);
    NativeCursorOverlay::blend(broken, 105, 53, ScreenRect{100, 50, 20, 10}, untouched.data(), 20, 10);
    EXPECT_EQ(untouched, greyPicture(20, 10));
}

constexpr int kWindowX = 100;
constexpr int kWindowY = 80;
constexpr unsigned kCursorSide = tessel_test::kTestCursorSide;

/// On a private Xvfb: a grey window with a cursor of the test's own (16 x
/// 16, red top half, blue bottom half, the last two columns transparent, hot
/// spot (3, 5)), the pointer placed on it.
class NativeCursorCaptureIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
        m_display = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_display, nullptr);
        const Window root = DefaultRootWindow(m_display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x808080;
        m_window = XCreateWindow(m_display, root, kWindowX, kWindowY, 200, 150, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(m_display, m_window);
        XClearWindow(m_display, m_window);
        m_cursor = tessel_test::defineTestCursor(m_display, m_window, kWindowX + 50, kWindowY + 40);

        tessel_test::videoConfiguration();
        m_screen.reset(new tessel_test::TestDisplay(0, 400, 300));
        m_screen->get()->m_streamWidth = 400;
        m_screen->get()->m_streamHeight = 300;
        m_thread = std::make_unique<OSXQuartzVideoScraperThread>(nullptr, &m_spec, m_screen->get(), nullptr);
    }

    void TearDown() override
    {
        m_thread.reset();
        m_screen.reset();
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }

    /// Captures until the frame's pixel at the cursor's red half (desktop
    /// (150, 116): the pointer less the hot spot, plus (3, 1)) is the
    /// expected colour; returns the last frame's colour there.
    Rgb captureUntil(const Rgb& expected)
    {
        Rgb seen{-1, -1, -1};
        tessel_test::waitUntil(
            [&] {
                VideoFrame* frame = nullptr;
                if (!m_thread->captureScreen(frame))
                {
                    frame->release();
                    return false;
                }
                seen = at(frame->m_imageData, 400, kWindowX + 50, kWindowY + 36);
                m_last.assign(frame->m_imageData, frame->m_imageData + 4 * 400 * 300);
                frame->release();
                return seen == expected;
            },
            std::chrono::milliseconds(5000));
        return seen;
    }

    tessel_test::XvfbDisplay m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;
    Cursor m_cursor = 0;
    VideoQualitySpec m_spec;
    std::unique_ptr<tessel_test::TestDisplay> m_screen;
    std::unique_ptr<OSXQuartzVideoScraperThread> m_thread;
    std::vector<unsigned char> m_last;
};

} // namespace

TEST_F(NativeCursorCaptureIntegration, TheCursorIsInTheFrameAtThePointerWhileTheHubAsksForIt)
{
    tessel_test::RecordingVideoHub hub;
    hub.m_cursor = true;
    ASSERT_EQ(captureUntil({255, 0, 0}), (Rgb{255, 0, 0})) << "red top half under the pointer";
    // Pointer (150, 120) less hot spot (3, 5): the cursor covers (147, 115)-(162, 130).
    EXPECT_EQ(at(m_last.data(), 400, 147, 115), (Rgb{255, 0, 0})) << "top-left cursor pixel";
    EXPECT_EQ(at(m_last.data(), 400, 147, 124), (Rgb{0, 0, 255})) << "blue bottom half";
    EXPECT_EQ(at(m_last.data(), 400, 160, 130), (Rgb{0, 0, 255})) << "bottom-right shown pixel";
    EXPECT_EQ(at(m_last.data(), 400, 161, 118), (Rgb{128, 128, 128})) << "transparent column shows the window";
    EXPECT_EQ(at(m_last.data(), 400, 146, 118), (Rgb{128, 128, 128})) << "left of the cursor";
    EXPECT_EQ(at(m_last.data(), 400, 150, 131), (Rgb{128, 128, 128})) << "below the cursor";

    // The pointer moves: the cursor follows in the next frames.
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, kWindowX + 150, kWindowY + 100);
    XSync(m_display, False);
    ASSERT_EQ(captureUntil({128, 128, 128}), (Rgb{128, 128, 128})) << "the old place shows the window again";
    EXPECT_EQ(at(m_last.data(), 400, kWindowX + 150 - 3, kWindowY + 100 - 5), (Rgb{255, 0, 0}));
}

TEST_F(NativeCursorCaptureIntegration, NoCursorIsDrawnWhileTheHubSaysTheClientShowsIt)
{
    tessel_test::RecordingVideoHub hub;
    hub.m_cursor = false;
    ASSERT_EQ(captureUntil({128, 128, 128}), (Rgb{128, 128, 128}));
    for (unsigned y = 115; y < 131; ++y)
        for (unsigned x = 147; x < 163; ++x)
            ASSERT_EQ(at(m_last.data(), 400, x, y), (Rgb{128, 128, 128})) << x << "," << y;
    // Turned on, the same thread draws it.
    hub.m_cursor = true;
    EXPECT_EQ(captureUntil({255, 0, 0}), (Rgb{255, 0, 0}));
}

// The colour conversion's library reads a few bytes past the last row of the
// captured picture it converts: the capture thread's frames have the same
// slack behind the picture as converted ones, at odd stream sizes too.
TEST_F(NativeCursorCaptureIntegration, CapturedPicturesHaveTheConversionSlackBehindThem)
{
    tessel_test::RecordingVideoHub hub;
    hub.m_cursor = false;
    for (const auto& size : std::vector<std::array<int, 2>>{{400, 300}, {1, 1}, {2, 2}, {18, 2}, {399, 3}})
    {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        m_screen->get()->m_streamWidth = size[0];
        m_screen->get()->m_streamHeight = size[1];
        VideoFrame* frame = nullptr;
        ASSERT_TRUE(m_thread->captureScreen(frame));
        const unsigned long picture = 4UL * static_cast<unsigned long>(size[0] * size[1]);
        EXPECT_EQ(picture, frame->m_imageDataSize);
        EXPECT_GE(VideoFrame::bufferCapacity(frame->m_imageData), picture + VideoFrame::kConversionSlack);
        frame->release();
    }
}
