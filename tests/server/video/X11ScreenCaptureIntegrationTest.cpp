// Screen capture from a real X server: what the test draws with Xlib comes
// back in R, G, B, A order, from the requested area, scaled to the output.

#include "ScreenCapture.h"
#include "X11ScreenCapture.h"

#include "TestSupport.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <vector>

using namespace kiv;

namespace {

/// An Xlib client that fills rectangles on the root window.
class Painter
{
public:
    Painter() : m_display(XOpenDisplay(nullptr)) {}
    ~Painter()
    {
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    void fill(int x, int y, unsigned w, unsigned h, unsigned char r, unsigned char g, unsigned char b)
    {
        const Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        XSetForeground(m_display, gc, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
        XSetSubwindowMode(m_display, gc, IncludeInferiors);
        XFillRectangle(m_display, root, gc, x, y, w, h);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

const unsigned char* pixel(const std::vector<unsigned char>& picture, unsigned width, unsigned x, unsigned y)
{
    return &picture[4 * (static_cast<size_t>(y) * width + x)];
}

class X11ScreenCaptureIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_xvfb.ok())
            TESSEL_SKIP("Xvfb could not be started");
    }
    tessel_test::XvfbDisplay m_xvfb;
};

} // namespace

TEST_F(X11ScreenCaptureIntegration, CapturesWhatWasDrawnInCaptureByteOrder)
{
    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 200, 100, 255, 0, 0);
    painter.fill(100, 0, 100, 100, 0, 0, 255);
    painter.fill(50, 50, 30, 30, 10, 200, 30);

    tessel_test::LogCapture log("information");
    std::unique_ptr<ScreenCapture> capture = ScreenCapture::create();
    ASSERT_NE(capture, nullptr);
    EXPECT_NE(capture->description().find("X11 on " + m_xvfb.name()), std::string::npos);
    auto* x11 = dynamic_cast<X11ScreenCapture*>(capture.get());
    ASSERT_NE(x11, nullptr);
    EXPECT_TRUE(x11->usesSharedMemory());

    std::vector<unsigned char> out(4 * 200 * 100);
    ASSERT_TRUE(capture->capture(ScreenRect{0, 0, 200, 100}, out.data(), 200, 100));
    struct Expect
    {
        unsigned x, y;
        unsigned char r, g, b;
    };
    for (const Expect& e : {Expect{10, 10, 255, 0, 0}, Expect{150, 90, 0, 0, 255}, Expect{60, 60, 10, 200, 30},
                            Expect{99, 0, 255, 0, 0}, Expect{100, 99, 0, 0, 255}})
    {
        const unsigned char* p = pixel(out, 200, e.x, e.y);
        EXPECT_EQ(p[0], e.r) << e.x << "," << e.y;
        EXPECT_EQ(p[1], e.g) << e.x << "," << e.y;
        EXPECT_EQ(p[2], e.b) << e.x << "," << e.y;
        EXPECT_EQ(p[3], 255);
    }

    // An area of its own: the green square alone. Its rows are no multiple of
    // the vector step, so the last pixels take the general path.
    std::vector<unsigned char> square(4 * 30 * 30);
    ASSERT_TRUE(capture->capture(ScreenRect{50, 50, 30, 30}, square.data(), 30, 30));
    for (unsigned i = 0; i < 30 * 30; ++i)
    {
        ASSERT_EQ(square[4 * i], 10) << i;
        ASSERT_EQ(square[4 * i + 1], 200) << i;
        ASSERT_EQ(square[4 * i + 2], 30) << i;
        ASSERT_EQ(square[4 * i + 3], 255) << i;
    }
}

TEST_F(X11ScreenCaptureIntegration, ScalesTheAreaToTheOutputSize)
{
    Painter painter;
    ASSERT_TRUE(painter.ok());
    // Left half white, right half black over 400 x 200.
    painter.fill(0, 0, 200, 200, 255, 255, 255);
    painter.fill(200, 0, 200, 200, 0, 0, 0);
    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<unsigned char> out(4 * 100 * 50);
    ASSERT_TRUE(capture.capture(ScreenRect{0, 0, 400, 200}, out.data(), 100, 50));
    EXPECT_EQ(pixel(out, 100, 10, 25)[0], 255);
    EXPECT_EQ(pixel(out, 100, 90, 25)[0], 0);
    // Across the edge the scaled picture steps from white to black.
    EXPECT_GT(pixel(out, 100, 48, 25)[0], 200);
    EXPECT_LT(pixel(out, 100, 51, 25)[0], 55);
}

TEST_F(X11ScreenCaptureIntegration, AnUnchangedScreenIsServedWithoutANewGrabAndAChangeIsSeen)
{
    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 64, 64, 40, 50, 60);
    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    if (!capture.usesDamage())
        TESSEL_SKIP("the X server has no DAMAGE extension");
    std::vector<unsigned char> out(4 * 64 * 64);
    const ScreenRect area{0, 0, 64, 64};
    ASSERT_TRUE(capture.capture(area, out.data(), 64, 64));
    // The damage of the drawing above may still arrive; once it is taken,
    // captures of a still screen need no grab.
    ASSERT_TRUE(tessel_test::waitUntil(
        [&]() {
            const unsigned long before = capture.unchangedCaptures();
            return capture.capture(area, out.data(), 64, 64) && capture.unchangedCaptures() > before;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(pixel(out, 64, 5, 5)[0], 40);
    EXPECT_EQ(pixel(out, 64, 5, 5)[2], 60);

    painter.fill(0, 0, 64, 64, 200, 10, 20);
    ASSERT_TRUE(tessel_test::waitUntil(
        [&]() { return capture.capture(area, out.data(), 64, 64) && pixel(out, 64, 5, 5)[0] == 200; },
        std::chrono::seconds(5)));
    EXPECT_EQ(pixel(out, 64, 5, 5)[2], 20);
}

TEST_F(X11ScreenCaptureIntegration, AnAreaOffTheScreenIsAFailedCapture)
{
    X11ScreenCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<unsigned char> out(4 * 64 * 64);
    EXPECT_FALSE(capture.capture(ScreenRect{100000, 0, 64, 64}, out.data(), 64, 64));
    EXPECT_FALSE(capture.capture(ScreenRect{0, 0, 0, 64}, out.data(), 64, 64));
    // And the connection still works afterwards.
    EXPECT_TRUE(capture.capture(ScreenRect{0, 0, 64, 64}, out.data(), 64, 64));
}
